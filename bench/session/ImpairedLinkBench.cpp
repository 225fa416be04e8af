// A control session's picture over impaired links, against TCP over the same
// link in the same run. The agent (namespace b, on a desktop of its own whose
// corner changes every 40 ms and whose whole picture changes every 200 ms) and
// the controller (namespace a) meet over a userspace line (TunDelayLine) that
// delays, jitters, reorders and loses packets as netem would; the direct veth
// link between them is blocked, so the line is their only direct path.
//
// Per impairment, in one session: the pictures the viewer paints per second
// on the clean line (the reference), with the impairment's delay alone (the
// host's frame interval follows the round trip), on the impaired line, and on
// the clean line again; the longest stop between two painted pictures on the
// impaired line against the longest gap between 8 KiB messages sent 25 times a
// second over TCP on the same impaired line. Needs root (namespaces).
//
// The impaired phase lasts 40 s; VEXORA_IMPAIRED_SECONDS (10..3600) sets
// another length, for runs long enough to meet rare stops.
#include "bench/core/TunDelayLine.h"
#include "bench/support/BenchSetUp.h"
#include "bench/support/BenchTable.h"
#include "core/p2p/P2PState.h"
#include "tests/session/fixtures/VideoRoadFixture.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/TestEnv.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vexora;
using namespace vexora::test;
using vexora::bench::TunDelayLine;

namespace {

constexpr int kPhaseMs = 20000;
constexpr int kPollMs = 50;
constexpr int kPaintEveryMs = 200;
constexpr int kPictures = 6;
constexpr int kTcpMessageBytes = 8192;
constexpr int kTcpEveryMs = 40;
constexpr quint16 kTcpPort = 47654;
constexpr int kLineMtu = 1500;
constexpr int kMinImpairedSeconds = 10;
constexpr int kMaxImpairedSeconds = 3600;

// The impaired phase's length in ms: 2 phases, or the environment's seconds.
int impairedPhaseMs() {
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue("VEXORA_IMPAIRED_SECONDS", &ok);
    if (!ok || seconds < kMinImpairedSeconds || seconds > kMaxImpairedSeconds)
        return 2 * kPhaseMs;
    return seconds * 1000;
}

struct Row {
    const char* name;
    TunDelayLine::Impairment impairment;
    double acceptRatio;
};

struct Phase {
    double fps = 0;
    double longestStopMs = 0;
};

// Polls the viewer's painted count for `ms` while the agent's picture changes;
// the painted pictures per second and the longest time without a new one.
Phase watch(VideoRoadFixture& f, SessionPeerProcess& agent, SessionPeerProcess& ctl,
            const QStringList& pictures, int ms) {
    auto painted = [&] {
        return f.stats(ctl).value("stats").toObject().value("painted").toInteger(-1);
    };
    Phase out;
    const qint64 first = painted();
    qint64 last = first;
    QElapsedTimer clock;
    clock.start();
    qint64 lastNewMs = 0;
    qint64 nextPaintMs = 0;
    int picture = 0;
    while (clock.elapsed() < ms) {
        if (clock.elapsed() >= nextPaintMs) {
            agent.command(peerCommand(
                "paint", {{"path", pictures.at(picture++ % pictures.size())}, {"ticker", true}}));
            nextPaintMs += kPaintEveryMs;
        }
        QTest::qWait(kPollMs);
        const qint64 now = painted();
        if (now < 0)
            return {};
        if (now != last) {
            out.longestStopMs = std::max(out.longestStopMs, double(clock.elapsed() - lastNewMs));
            lastNewMs = clock.elapsed();
            last = now;
        }
    }
    out.longestStopMs = std::max(out.longestStopMs, double(clock.elapsed() - lastNewMs));
    out.fps = double(last - first) * 1000.0 / double(clock.elapsed());
    return out;
}

int makeSocket(NetnsFixture& net, const QString& ns, bool listener) {
    int fd = -1;
    net.runIn(ns, [&] {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kTcpPort);
        ::inet_pton(AF_INET, TunDelayLine::kFarAddress, &a.sin_addr);
        const bool ok = listener ? ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                                       ::listen(fd, 1) == 0
                                 : ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (!ok) {
            ::close(fd);
            fd = -1;
            return;
        }
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    });
    return fd;
}

// 8 KiB messages every 40 ms from a to b over TCP for `ms`: the longest gap
// between two whole messages at the receiver; -1 when it cannot run.
double tcpLongestGapMs(NetnsFixture& net, int ms) {
    const int listener = makeSocket(net, net.b(), true);
    const int sender = listener >= 0 ? makeSocket(net, net.a(), false) : -1;
    const int receiver = sender >= 0 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (listener >= 0)
        ::close(listener);
    if (receiver < 0) {
        if (sender >= 0)
            ::close(sender);
        std::fprintf(stderr, "impaired link bench: no TCP connection over the line\n");
        return -1;
    }
    std::thread send([&] {
        std::vector<char> message(kTcpMessageBytes, 'v');
        QElapsedTimer t;
        t.start();
        for (int i = 0; t.elapsed() < ms; ++i) {
            for (std::size_t off = 0; off < message.size();) {
                const ssize_t n = ::send(sender, message.data() + off, message.size() - off, 0);
                if (n <= 0)
                    return;
                off += std::size_t(n);
            }
            const qint64 wait = qint64(i + 1) * kTcpEveryMs - t.elapsed();
            if (wait > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        }
        ::shutdown(sender, SHUT_WR);
    });
    double longest = 0;
    QElapsedTimer t;
    t.start();
    qint64 lastMs = 0;
    std::size_t held = 0;
    std::vector<char> buf(65536);
    for (;;) {
        const ssize_t n = ::recv(receiver, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        held += std::size_t(n);
        if (held >= std::size_t(kTcpMessageBytes)) {
            held %= std::size_t(kTcpMessageBytes);
            longest = std::max(longest, double(t.elapsed() - lastMs));
            lastMs = t.elapsed();
        }
    }
    send.join();
    ::close(sender);
    ::close(receiver);
    return longest;
}

bool direct(SessionPeerProcess& ctl) {
    auto d = [](const QJsonObject& s) {
        return peerWindow(s).value("p2p").toInt() == int(P2PState::Connected) &&
               !peerWindow(s).value("relay").toBool();
    };
    return d(ctl.waitState(d, kPeerWaitMs));
}

// One row: false when it could not be measured (said on stderr).
bool run(VideoRoadFixture& f, TunDelayLine& line, const Row& row, const QStringList& pictures) {
    line.setImpairment({});
    std::unique_ptr<SessionPeerProcess> agent, ctl;
    const QSize size(VideoRoadFixture::kWidth, VideoRoadFixture::kHeight);
    if (!f.startSession(knownImage(1, size), true, &agent, &ctl) || !direct(*ctl)) {
        std::fprintf(stderr, "impaired link bench: no direct session: %s\n", qPrintable(f.error()));
        return false;
    }
    QTest::qWait(5000);  // past the start ramp
    const Phase clean = watch(f, *agent, *ctl, pictures, kPhaseMs);
    // The same delay alone: the host's frame interval follows the round trip.
    TunDelayLine::Impairment delayOnly;
    delayOnly.delayMs = row.impairment.delayMs;
    line.setImpairment(delayOnly);
    QTest::qWait(5000);
    const Phase delayed = watch(f, *agent, *ctl, pictures, kPhaseMs);
    line.setImpairment(row.impairment);
    const QJsonObject viewerBefore = f.stats(*ctl);
    const QJsonObject hostBefore = f.stats(*agent);
    const Phase impaired = watch(f, *agent, *ctl, pictures, impairedPhaseMs());
    // Where the pictures went, for the report.
    const QJsonObject viewerAfter = f.stats(*ctl);
    const QJsonObject host = f.stats(*agent);
    auto delta = [&](const char* key) {
        return viewerAfter.value("stats").toObject().value(key).toInteger() -
               viewerBefore.value("stats").toObject().value(key).toInteger();
    };
    auto hostDelta = [&](const char* key) {
        return host.value("stats").toObject().value(key).toInteger() -
               hostBefore.value("stats").toObject().value(key).toInteger();
    };
    std::fprintf(stderr,
                 "impaired link bench: %s: viewer received %lld, decoded %lld, painted %lld, "
                 "stale %lld, skipped %lld; host captured %lld, skipped %lld, encoded %lld, "
                 "sent %lld, interval %d ms, %d kbit/s\n",
                 row.name, delta("received"), delta("decoded"), delta("painted"), delta("stale"),
                 viewerAfter.value("video_skipped").toInteger() -
                     viewerBefore.value("video_skipped").toInteger(),
                 hostDelta("captured"), hostDelta("skipped"), hostDelta("encoded"),
                 hostDelta("sent"), host.value("interval_ms").toInt(),
                 host.value("target_kbps").toInt());
    // The host's choices and the viewer's gaps while impaired.
    for (SessionPeerProcess* p : {agent.get(), ctl.get()}) {
        const QList<QJsonObject> lines = p->eventsNamed(QStringLiteral("log"));
        int shown = 0;
        for (auto it = lines.rbegin(); it != lines.rend() && shown < 6; ++it) {
            const QString line = it->value(QLatin1String("line")).toString();
            if (line.contains(QStringLiteral("自适应")) || line.contains(QStringLiteral("跳号"))) {
                std::fprintf(stderr, "impaired link bench: %s\n", qPrintable(line));
                ++shown;
            }
        }
    }
    const double tcpGap = tcpLongestGapMs(f.peers().net(), kPhaseMs);
    line.setImpairment({});
    QTest::qWait(5000);
    const Phase after = watch(f, *agent, *ctl, pictures, kPhaseMs);
    const bool stillDirect = direct(*ctl);
    f.peers().keep(std::move(agent));
    f.peers().keep(std::move(ctl));
    f.peers().afterCase();
    if (clean.fps <= 0 || impaired.fps <= 0 || tcpGap < 0 || !stillDirect) {
        std::fprintf(stderr, "impaired link bench: %s: not measured (direct %d)\n", row.name,
                     int(stillDirect));
        return false;
    }
    const std::string name = row.name;
    bench::printRow(name + ": frame rate", impaired.fps, "fps", "the clean line, same session",
                    clean.fps);
    bench::printRow(name + ": frame rate", impaired.fps, "fps", "the same delay alone",
                    delayed.fps);
    bench::printRow(name + ": longest picture stop", impaired.longestStopMs, "ms",
                    "TCP on the line, longest gap", tcpGap);
    bench::printRow(name + ": frame rate once clean again", after.fps, "fps",
                    "the clean line, same session", clean.fps);
    const bool met = impaired.fps >= row.acceptRatio * clean.fps && impaired.longestStopMs <= 1000;
    std::fprintf(stderr,
                 "impaired link bench: %s: %.0f s impaired: %.1f of %.1f fps (%.2fx, wanted "
                 "%.1fx), longest stop %.0f ms (TCP %.0f ms), after %.1f fps; the delay alone "
                 "%.1f fps, longest stop %.0f ms: %s\n",
                 row.name, impairedPhaseMs() / 1000.0, impaired.fps, clean.fps,
                 impaired.fps / clean.fps, row.acceptRatio, impaired.longestStopMs, tcpGap,
                 after.fps, delayed.fps, delayed.longestStopMs, met ? "met" : "NOT met");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    TestEnv env;
    bench::useBuiltPrograms(VEXORA_TESTSERVER_PATH, VEXORA_SESSION_PEER_PATH);
    const Row rows[] = {
        {"video, 80±30 ms + 5 % reordering", {80, 30, 0, 50}, 0.8},
        {"video, 40±10 ms + 1 % loss", {40, 10, 10, 0}, 0.9},
    };
    DesktopFixture desktop;
    if (!bench::startDesktop(desktop))
        return 1;
    QApplication app(argc, argv);
    VideoRoadFixture f;
    bool skip = false;
    const QString problem = f.setUp(&skip);
    if (!problem.isEmpty()) {
        for (const Row& row : rows)
            bench::printNotRun(std::string(row.name) + ": frame rate", problem.toStdString());
        return skip ? 0 : 1;
    }
    TunDelayLine line;
    NetnsFixture& net = f.peers().net();
    QTemporaryDir scratch;
    QStringList pictures;
    for (int i = 0; i < kPictures; ++i) {
        pictures << scratch.filePath(QStringLiteral("picture-%1.png").arg(i));
        knownImage(20 + i, QSize(VideoRoadFixture::kWidth, VideoRoadFixture::kHeight))
            .save(pictures.last());
    }
    if (!line.setUpBetween(net.a(), net.b(), kLineMtu) || !net.blockDirect(true)) {
        for (const Row& row : rows)
            bench::printNotRun(std::string(row.name) + ": frame rate",
                               (line.error() + net.error()).toStdString());
        f.tearDown();
        return 1;
    }
    int failed = 0;
    // An argument picks the rows whose name holds it.
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    for (const Row& row : rows) {
        if (!only.isEmpty() && !QString::fromUtf8(row.name).contains(only))
            continue;
        if (!run(f, line, row, pictures)) {
            bench::printNotRun(std::string(row.name) + ": frame rate", "see stderr");
            ++failed;
        }
    }
    line.tearDown();
    f.tearDown();
    return failed == 0 ? 0 : 1;
}
