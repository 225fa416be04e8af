// The host's sound to the viewer: the median delay from a tone burst handed to
// the host's sound server to its first block at the viewer's sink monitor,
// against one 20 ms block. Over the direct link, and relayed through the
// signalling server (all UDP dropped) with video on the same connection: the
// host's screen shows a full picture of noise, replaced before each burst, and
// a ticker that changes it on every capture. On the relay also the onset of a
// new tone after the server stalled for 10 s while a tone played: the sound
// held up meanwhile must not be played first. Two session peer processes in
// network namespaces, each with its own PulseAudio daemon (null sinks), the
// host on a private X desktop. Needs root (namespaces).
#include "bench/support/BenchSetUp.h"
#include "bench/support/BenchTable.h"
#include "core/p2p/P2PState.h"
#include "tests/session/fixtures/PeersFixture.h"
#include "tests/session/fixtures/TestPicture.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/PulseAudioFixture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/ToneListener.h"
#include "tests/support/TonePlayer.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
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

// Onset delays (ms) of bursts of distinct pitches, each stopped once heard;
// `beforeBurst` runs before each.
std::vector<double> measure(PulseAudioFixture& host, ToneListener& listener,
                            const std::function<void(int burst)>& beforeBurst) {
    std::vector<double> delays;
    for (int i = 0; i < kBursts; ++i) {
        const double hz = 600.0 + 100.0 * i;  // on the 50 Hz bins of a 20 ms block
        beforeBurst(i);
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

// Noise compresses worst: each new picture is a large frame for the relay.

std::int64_t steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The onset (ms) of a new tone after the server stalled for 10 s while another
// played; -1 when not heard.
double onsetAfterStall(PeersFixture& f, SessionPeerProcess& agent, PulseAudioFixture& host,
                       ToneListener& listener) {
    TonePlayer held;
    if (!held.start(host.server(), 500.0) ||
        !QTest::qWaitFor(
            [&] { return held.startedMs() > 0 && listener.onsetMs(500.0, held.startedMs()) >= 0; },
            10000))
        return -1;
    // The host judges the way stalled only once the primary has answered its
    // latency probe.
    if (!agent.waitFor([&] { return agent.logged(QStringLiteral("中转链路 RTT 探测生效")); }) ||
        !f.server().pause())
        return -1;
    QTest::qWait(10000);
    held.stop();
    if (!f.server().resume())
        return -1;
    const std::int64_t resumedAt = steadyNowMs();
    TonePlayer fresh;
    if (!fresh.start(host.server(), 2100.0))
        return -1;
    std::int64_t onset = -1;
    (void)QTest::qWaitFor(
        [&] {
            onset = listener.onsetMs(2100.0, resumedAt);
            return onset >= 0;
        },
        30000);
    return onset >= 0 && fresh.startedMs() > 0 ? double(onset - fresh.startedMs()) : -1;
}

// One session's onsets; `relayed`: no datagram between the namespaces, and the
// host's screen keeps changing. Empty when the session did not start. With
// `afterStallMs`, also onsetAfterStall's figure.
std::vector<double> session(PeersFixture& f, PulseAudioFixture& hostPulse,
                            PulseAudioFixture& viewerPulse, bool relayed,
                            double* afterStallMs = nullptr) {
    NetnsFixture& net = f.net();
    if (relayed && !(net.setUdpLoss(net.a(), 1000) && net.setUdpLoss(net.b(), 1000))) {
        std::fprintf(stderr, "session audio bench: nft: %s\n", qPrintable(net.error()));
        return {};
    }
    auto agent =
        f.startPeerWithPulse(hostPulse.server(), "agent", "b", {"--password", kPeerPassword});
    auto ctl = f.startPeerWithPulse(viewerPulse.server(), "ctl", "a", {});
    QTemporaryDir scratch;
    QStringList pictures;
    for (int i = 0; relayed && i < 2; ++i) {
        pictures << scratch.filePath(QStringLiteral("noise-%1.png").arg(i));
        if (!noisePicture(QSize(1280, 800), quint32(i + 1)).save(pictures.last()))
            return {};
    }
    auto paint = [&](int i) {
        agent->command(
            peerCommand("paint", {{"path", pictures.at(i % pictures.size())}, {"ticker", true}}));
    };
    ToneListener listener;
    if (!agent || !ctl || !f.connectPeers(*ctl, *agent) ||
        (!relayed && (!connected(*agent) || !connected(*ctl))) ||
        !listener.start(viewerPulse.server())) {
        std::fprintf(stderr, "session audio bench: the session did not start\n");
        return {};
    }
    if (relayed)
        paint(1);
    std::vector<double> delays = measure(hostPulse, listener, [&](int burst) {
        if (!relayed)
            return;
        // The new picture's frames are on their way when the tone starts.
        paint(burst);
        QTest::qWait(100);
    });
    if (afterStallMs)
        *afterStallMs = onsetAfterStall(f, *agent, hostPulse, listener);
    agent.reset();
    ctl.reset();
    if (relayed) {
        net.setUdpLoss(net.a(), 0);
        net.setUdpLoss(net.b(), 0);
    }
    if (delays.size() < kBursts / 2) {
        std::fprintf(stderr, "session audio bench: %zu bursts heard\n", delays.size());
        return {};
    }
    std::sort(delays.begin(), delays.end());
    return delays;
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
        std::fprintf(stderr, "session audio bench: %s%s%s\n", qPrintable(problem),
                     qPrintable(hostPulse.error()), qPrintable(viewerPulse.error()));
        return skip ? 0 : 1;
    }
    const std::vector<double> direct = session(f, hostPulse, viewerPulse, false);
    if (direct.empty())
        return 1;
    bench::printRow("session audio, burst to viewer sink (direct)", direct[direct.size() / 2], "ms",
                    "20 ms audio block", 20.0);
    double afterStall = -1;
    const std::vector<double> relayed = session(f, hostPulse, viewerPulse, true, &afterStall);
    if (relayed.empty())
        return 1;
    bench::printRow("relayed audio onset, burst to viewer sink (video on the relay)",
                    relayed[relayed.size() / 2], "ms", "20 ms audio block", 20.0);
    if (afterStall < 0) {
        std::fprintf(stderr, "session audio bench: no new tone after the stall\n");
        return 1;
    }
    bench::printRow("relayed audio, new tone after a 10 s server stall", afterStall, "ms",
                    "the 10 s stall played out", 10000.0);
    f.tearDown();
    return 0;
}
