// The host's memory across sessions: the resident size of an agent session
// peer process (the agent's session code on a private X desktop, with its own
// PulseAudio daemon) online and idle before its first session, and again after
// six sessions of 5 s of streaming to a controller, each ended by the
// controller's hang-up. Needs root (namespaces).
#include "bench/support/BenchSetUp.h"
#include "bench/support/BenchTable.h"
#include "core/p2p/P2PState.h"
#include "tests/session/fixtures/PeersFixture.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/PulseAudioFixture.h"
#include "tests/support/ResidentMemory.h"
#include "tests/support/TestEnv.h"

#include <QApplication>
#include <QTest>

#include <cstdio>

using namespace vexora;
using namespace vexora::test;

namespace {

// The printed row's label names six sessions, so it has to change along with this count.
constexpr int kSessions = 6;
constexpr int kStreamMs = 5000;
// Waited before each of the two readings that go into the printed row, so that neither is taken
// straight after the agent comes up or a session ends.
constexpr int kSettleMs = 3000;

// Reads VmRSS in kB for the process and converts it to MB, for example 51200 kB gives 50.0 MB; a
// failed read (negative) gives 0.
double residentMb(qint64 pid) {
    const qint64 kb = ResidentMemory::statusKb("VmRSS:", QString::number(pid));
    return kb < 0 ? 0 : kb / 1024.0;
}

// True only when the state that waitState hands back satisfies the check; a running session must
// also have its P2P link connected, while an ended one only needs in_session false.
bool inSession(SessionPeerProcess& p, bool wanted) {
    auto c = [wanted](const QJsonObject& s) {
        return s.value("in_session").toBool() == wanted &&
               (!wanted || peerWindow(s).value("p2p").toInt() == int(P2PState::Connected));
    };
    return c(p.waitState(c, kPeerWaitMs));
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
    if (!problem.isEmpty() || !hostPulse.start()) {
        std::fprintf(stderr, "session memory bench: %s%s\n", qPrintable(problem),
                     qPrintable(hostPulse.error()));
        return skip ? 0 : 1;
    }
    auto agent =
        f.startPeerWithPulse(hostPulse.server(), "agent", "b", {"--password", kPeerPassword});
    if (!agent) {
        std::fprintf(stderr, "session memory bench: the agent did not come up\n");
        return 1;
    }
    QTest::qWait(kSettleMs);
    const double before = residentMb(agent->pid());
    for (int i = 0; i < kSessions; ++i) {
        // Each pass starts a controller of its own, while the same agent process serves all
        // sessions.
        auto ctl = f.startPeer("ctl", "a", {});
        if (!ctl || !f.connectPeers(*ctl, *agent) || !inSession(*agent, true)) {
            std::fprintf(stderr, "session memory bench: session %d did not start\n", i + 1);
            return 1;
        }
        QTest::qWait(kStreamMs);
        // The hang-up comes from the controller; the agent must then report no session before the
        // next reading.
        ctl->command(peerCommand("hangup", {{"reason", "user_close"}}));
        if (!inSession(*agent, false)) {
            std::fprintf(stderr, "session memory bench: session %d did not end\n", i + 1);
            return 1;
        }
        // These per-session figures go only to stderr; the table row uses just the before and
        // after readings.
        std::fprintf(stderr, "session memory bench: after session %d: %.1f MB\n", i + 1,
                     residentMb(agent->pid()));
    }
    QTest::qWait(kSettleMs);
    const double after = residentMb(agent->pid());
    bench::printRow("agent RSS after six sessions", after, "MB", "before the first session MB",
                    before);
    agent.reset();
    f.tearDown();
    return 0;
}
