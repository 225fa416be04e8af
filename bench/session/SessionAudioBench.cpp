// The host's sound to the viewer over the direct link: the median delay from a
// tone burst handed to the host's sound server to its first block at the
// viewer's sink monitor, against one 20 ms block. Two session peer processes in
// network namespaces, each with its own PulseAudio daemon (null sinks), the
// host on a private X desktop. Needs root (namespaces).
#include "bench/support/BenchTable.h"
#include "core/p2p/P2PState.h"
#include "tests/session/PeersFixture.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/PulseAudioFixture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/ToneListener.h"
#include "tests/support/TonePlayer.h"

#include <QApplication>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kBursts = 15;

bool connected(SessionPeerProcess& p) {
    auto c = [](const QJsonObject& s) {
        return peerWindow(s).value("p2p").toInt() == int(P2PState::Connected);
    };
    return c(p.waitState(c, kPeerWaitMs));
}

// Onset delays (ms) of bursts of distinct pitches, each stopped once heard.
std::vector<double> measure(PulseAudioFixture& host, ToneListener& listener) {
    std::vector<double> delays;
    for (int i = 0; i < kBursts; ++i) {
        const double hz = 600.0 + 100.0 * i;  // on the 50 Hz bins of a 20 ms block
        TonePlayer tone;
        if (!tone.start(host.server(), hz))
            break;
        std::int64_t onset = -1;
        const bool heard = QTest::qWaitFor(
            [&] {
                onset = tone.startedMs() > 0 ? listener.onsetMs(hz, tone.startedMs()) : -1;
                return onset >= 0;
            },
            5000);
        if (heard)
            delays.push_back(double(onset - tone.startedMs()));
        tone.stop();
        QTest::qWait(300);  // silence between bursts
    }
    return delays;
}

}  // namespace

int main(int argc, char** argv) {
    TestEnv env;
    if (qEnvironmentVariableIsEmpty("VEXORA_TESTSERVER"))
        qputenv("VEXORA_TESTSERVER", VEXORA_TESTSERVER_PATH);
    if (qEnvironmentVariableIsEmpty("VEXORA_SESSION_PEER"))
        qputenv("VEXORA_SESSION_PEER", VEXORA_SESSION_PEER_PATH);
    DesktopFixture desktop;
    if (!desktop.start()) {
        std::fprintf(stderr, "desktop: %s\n", qPrintable(desktop.error()));
        return 1;
    }
    QApplication app(argc, argv);
    PeersFixture f;
    bool skip = false;
    const QString problem = f.setUp(&skip);
    PulseAudioFixture hostPulse;
    PulseAudioFixture viewerPulse;
    if (!problem.isEmpty() || !hostPulse.start() || !viewerPulse.start()) {
        std::fprintf(stderr, "session audio bench: %s%s%s\n", qPrintable(problem),
                     qPrintable(hostPulse.error()), qPrintable(viewerPulse.error()));
        return skip ? 0 : 1;
    }
    auto agent =
        f.startPeerWithPulse(hostPulse.server(), "agent", "b", {"--password", kPeerPassword});
    auto ctl = f.startPeerWithPulse(viewerPulse.server(), "ctl", "a", {});
    ToneListener listener;
    if (!agent || !ctl || !f.connectPeers(*ctl, *agent) || !connected(*agent) || !connected(*ctl) ||
        !listener.start(viewerPulse.server())) {
        std::fprintf(stderr, "session audio bench: the session did not start\n");
        return 1;
    }
    std::vector<double> delays = measure(hostPulse, listener);
    if (delays.size() < kBursts / 2) {
        std::fprintf(stderr, "session audio bench: %zu bursts heard\n", delays.size());
        return 1;
    }
    std::sort(delays.begin(), delays.end());
    bench::printRow("session audio, burst to viewer sink (direct)", delays[delays.size() / 2], "ms",
                    "20 ms audio block", 20.0);
    agent.reset();
    ctl.reset();
    f.tearDown();
    return 0;
}
