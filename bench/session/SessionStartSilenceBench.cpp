// The longest silence of each program's GUI through a session's start: both
// programs' main windows are pinged with _NET_WM_PING every 50 ms, as a window
// manager pings them, from the call until 8 s later (the picture came long
// before); the figure is the longest wait for an answer. With a PulseAudio
// daemon for each side, and with the sound server pointed at a socket that
// does not exist; the median of three sessions each, against the 1 s a window
// may go unanswered. Two session peer processes (the programs' real windows)
// in network namespaces, the agent on a private X desktop. Needs root
// (namespaces).
#include "bench/support/BenchSetUp.h"
#include "bench/support/BenchTable.h"
#include "tests/session/fixtures/PeersFixture.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/PulseAudioFixture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WindowPing.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kSessions = 3;
constexpr int kWatchMs = 8000;
constexpr double kBoundMs = 1000.0;

struct Silences {
    std::vector<double> agent;
    std::vector<double> ctl;
    std::vector<double> picture;
};

qint64 viewerDecoded(SessionPeerProcess& ctl) {
    const int from = ctl.eventCount();
    ctl.command(peerCommand("stats"));
    const QJsonObject e = ctl.waitEvent(QStringLiteral("stats"), {}, from, 5000);
    return e.isEmpty() ? -1 : e.value("stats").toObject().value("decoded").toInteger();
}

// One session's start; zeros where it could not be measured (said on stderr).
void session(PeersFixture& f, WindowPing& ping, PulseAudioFixture* hostPulse,
             PulseAudioFixture* viewerPulse, Silences* out) {
    auto agent = hostPulse ? f.startPeerWithPulse(hostPulse->server(), "agent", "b",
                                                  {"--password", kPeerPassword})
                           : f.startPeer("agent", "b", {"--password", kPeerPassword});
    auto ctl = viewerPulse ? f.startPeerWithPulse(viewerPulse->server(), "ctl", "a")
                           : f.startPeer("ctl", "a");
    double agentMs = 0, ctlMs = 0, pictureMs = 0;
    if (!agent || !ctl) {
        std::fprintf(stderr, "session start bench: a peer did not come up\n");
    } else {
        for (SessionPeerProcess* p : {agent.get(), ctl.get()}) {
            p->command(peerCommand("show"));
            ping.watch(p->pid());
        }
        const bool shown = QTest::qWaitFor(
            [&] { return ping.answers(agent->pid()) > 0 && ping.answers(ctl->pid()) > 0; },
            kPeerWaitMs);
        ping.restart(agent->pid());
        ping.restart(ctl->pid());
        QElapsedTimer clock;
        clock.start();
        if (!shown || !f.connectPeers(*ctl, *agent)) {
            std::fprintf(stderr, "session start bench: no session\n");
        } else {
            while (pictureMs <= 0 && clock.elapsed() < kPeerWaitMs) {
                if (viewerDecoded(*ctl) > 0)
                    pictureMs = double(clock.elapsed());
                else
                    QTest::qWait(50);
            }
            while (clock.elapsed() < kWatchMs)
                QTest::qWait(100);
            agentMs = double(ping.longestSilenceMs(agent->pid()));
            ctlMs = double(ping.longestSilenceMs(ctl->pid()));
            if (pictureMs <= 0)
                std::fprintf(stderr, "session start bench: no picture\n");
        }
    }
    out->agent.push_back(agentMs);
    out->ctl.push_back(ctlMs);
    out->picture.push_back(pictureMs);
    if (agent)
        f.keep(std::move(agent));
    if (ctl)
        f.keep(std::move(ctl));
    f.afterCase();
}

}  // namespace

int main(int argc, char** argv) {
    TestEnv env;
    bench::useBuiltPrograms(VEXORA_TESTSERVER_PATH, VEXORA_SESSION_PEER_PATH);
    DesktopFixture desktop;
    if (!bench::startDesktop(desktop))
        return 1;
    QApplication app(argc, argv);
    PeersFixture f;
    bool skip = false;
    const QString problem = f.setUp(&skip);
    PulseAudioFixture hostPulse;
    PulseAudioFixture viewerPulse;
    if (!problem.isEmpty() || !hostPulse.start() || !viewerPulse.start()) {
        std::fprintf(stderr, "session start bench: %s%s%s\n", qPrintable(problem),
                     qPrintable(hostPulse.error()), qPrintable(viewerPulse.error()));
        return skip ? 0 : 1;
    }
    WindowPing ping;
    if (!ping.error().isEmpty()) {
        std::fprintf(stderr, "session start bench: %s\n", qPrintable(ping.error()));
        return 1;
    }
    const std::vector<double> bound(kSessions, kBoundMs);
    for (const bool sound : {true, false}) {
        Silences s;
        for (int i = 0; i < kSessions; ++i)
            session(f, ping, sound ? &hostPulse : nullptr, sound ? &viewerPulse : nullptr, &s);
        const std::string how = sound ? " (sound server)" : " (no sound server)";
        bench::printMedianRow("start silence, agent" + how, s.agent, "ms", "1 s unanswered", bound);
        bench::printMedianRow("start silence, controller" + how, s.ctl, "ms", "1 s unanswered",
                              bound);
        bench::printMedianRow("start, call to picture" + how, s.picture, "ms", "1 s unanswered",
                              bound);
    }
    f.tearDown();
    return 0;
}
