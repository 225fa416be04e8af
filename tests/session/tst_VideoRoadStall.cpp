// When pictures stop: a frozen host leaves the viewer's canvas with the stall
// band (amber with the seconds, dark red after 20 s on the window's steady
// clock), and a frozen server makes the host drop relayed frames instead of
// queueing them, with the video back once the server runs again. Pictures do
// not stop while a stranger's oversized message reaches the host and costs it
// its signalling connection.
#include "core/Signaling.h"
#include "tests/session/fixtures/TestPicture.h"
#include "tests/session/fixtures/VideoRoadFixture.h"
#include "tests/support/DesktopFixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <memory>

#include <signal.h>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr double kMatchDb = 30.0;
constexpr qint64 kBacklogLimit = 524288;
#if defined(__SANITIZE_ADDRESS__)
// The host reads an oversized message on its GUI thread, where the test's
// ticker changes the picture and relayed frames go out. Under the sanitizers
// on a loaded machine it reads a few MiB a second (each large buffer is
// mapped, faulted in and unmapped again), and both wait for it: seconds
// without a new picture that the release build does not have. Here only a
// stream that stops for good is caught.
constexpr qint64 kMaxStillMs = 8000;
#else
constexpr qint64 kMaxStillMs = 1000;
#endif

QSize hostSize() {
    return QSize(VideoRoadFixture::kWidth, VideoRoadFixture::kHeight);
}

qint64 statOf(const QJsonObject& reply, const char* name) {
    return reply.value("stats").toObject().value(QLatin1String(name)).toInteger();
}

// Near the colour within a few levels (the band is a plain fill).
bool near(QRgb pixel, QRgb colour) {
    return std::abs(qRed(pixel) - qRed(colour)) <= 6 &&
           std::abs(qGreen(pixel) - qGreen(colour)) <= 6 &&
           std::abs(qBlue(pixel) - qBlue(colour)) <= 6;
}

// Whether the program's log file has a line with `part`.
bool logShows(const SessionPeerProcess& p, const QString& part) {
    QFile log(p.logPath());
    return log.open(QIODevice::ReadOnly) && QString::fromUtf8(log.readAll()).contains(part);
}

// Sets one sysctl in the test thread's namespace (the hub, where the server runs).
bool hubSysctl(const QString& setting) {
    return QProcess::execute(QStringLiteral("sysctl"), {"-q", "-w", setting}) == 0;
}

// Lets a stopped process run again however the case ends.
struct Resume {
    qint64 pid;
    ~Resume() {
        if (pid > 0)
            ::kill(pid_t(pid), SIGCONT);
    }
};

}  // namespace

class TestVideoRoadStall : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        VEXORA_SET_UP_OR_SKIP(f_);
    }
    void cleanupTestCase() { f_.tearDown(); }
    void init() { QVERIFY(f_.peers().beforeCase()); }
    void cleanup() {
        if (f_.peers().server().paused())
            f_.peers().server().resume();
        f_.peers().afterCase();
        f_.peers().net().setUdpLoss(f_.peers().net().a(), 0);
        f_.peers().net().setUdpLoss(f_.peers().net().b(), 0);
    }
    void stoppedHostLeavesTheStallBand();
    void stoppedServerDropsFramesInsteadOfQueueing();
    void stoppedHostResetsTheDecoderEveryFiveSeconds();
    void strangersBigMessageLeavesNoSecondWithoutPictures_data();
    void strangersBigMessageLeavesNoSecondWithoutPictures();

private:
    // The band's colour left of its centred text, on the canvas as shown.
    QRgb bandPixel(SessionPeerProcess& ctl) {
        const QImage shot = f_.grab(ctl);
        return shot.isNull() ? 0 : shot.pixel(2, 15);
    }
    VideoRoadFixture f_;
};

void TestVideoRoadStall::stoppedHostLeavesTheStallBand() {
    std::unique_ptr<SessionPeerProcess> agent, ctl;
    QVERIFY2(f_.startSession(knownImage(7, hostSize()), false, &agent, &ctl),
             qPrintable(f_.error()));
    const QImage host = f_.xwd();
    QVERIFY(f_.waitPicture(*ctl, host, kPeerWaitMs) >= kMatchDb);
    const QRgb amber = qRgb(0x8A, 0x5A, 0x00);
    const QRgb red = qRgb(0x8B, 0x1A, 0x1A);
    QVERIFY(!near(bandPixel(*ctl), amber));

    QVERIFY(::kill(pid_t(agent->pid()), SIGSTOP) == 0);
    Resume resume{agent->pid()};
    // Nothing paints the canvas now but the window's 1 s tick.
    QJsonObject s;
    QVERIFY(QTest::qWaitFor(
        [&] {
            s = f_.stats(*ctl);
            return s.value("ms_since_frame").toInteger() >= 6000;
        },
        kPeerWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return near(bandPixel(*ctl), amber); }, 5000));
    const qint64 seconds = f_.stats(*ctl).value("ms_since_frame").toInteger() / 1000;
    QVERIFY2(seconds >= 5 && seconds < 20, qPrintable(QString::number(seconds)));
    f_.peers().shot(*ctl, QStringLiteral("stall-amber-%1s").arg(seconds));

    // 20 s on the window's steady clock turn the band dark red.
    ctl->command(peerCommand("clock", {{"advance_ms", 20000}}));
    QVERIFY(QTest::qWaitFor([&] { return near(bandPixel(*ctl), red); }, 5000));
    QVERIFY(f_.stats(*ctl).value("ms_since_frame").toInteger() >= 20000);
    f_.peers().shot(*ctl, "stall-red");

    // The host runs again: the picture comes back and the band goes.
    QVERIFY(::kill(pid_t(agent->pid()), SIGCONT) == 0);
    QVERIFY2(f_.paint(*agent, knownImage(8, hostSize())), qPrintable(f_.error()));
    QVERIFY(f_.waitPicture(*ctl, f_.xwd(), kPeerWaitMs) >= kMatchDb);
    QVERIFY(f_.stats(*ctl).value("ms_since_frame").toInteger() < 5000);
    const QRgb after = bandPixel(*ctl);
    QVERIFY(!near(after, amber) && !near(after, red));
    f_.peers().keep(std::move(agent));
    f_.peers().keep(std::move(ctl));
}

void TestVideoRoadStall::stoppedServerDropsFramesInsteadOfQueueing() {
    NetnsFixture& net = f_.peers().net();
    TestServerFixture& server = f_.peers().server();
    // Video only through signalling, and small socket buffers on the way, so
    // that a stopped server backs the host's socket up within a second.
    QVERIFY(net.setUdpLoss(net.a(), 1000) && net.setUdpLoss(net.b(), 1000));
    QVERIFY(net.ip(
        {"netns", "exec", net.b(), "sysctl", "-q", "-w", "net.ipv4.tcp_wmem=4096 16384 65536"}));
    QVERIFY(hubSysctl("net.ipv4.tcp_rmem=4096 65536 131072"));
    std::unique_ptr<SessionPeerProcess> agent, ctl;
    QVERIFY2(f_.startSession(knownImage(9, hostSize()), true, &agent, &ctl),
             qPrintable(f_.error()));
    const QRect ticker = VideoRoadFixture::tickerRect();
    QVERIFY(f_.waitPicture(*ctl, f_.xwd(), kPeerWaitMs, ticker) >= kMatchDb);

    const qint64 droppedBefore = statOf(f_.stats(*agent), "dropped");
    QVERIFY(server.pause());
    Resume resume{server.pid()};
    // The host goes on capturing; what the socket cannot take is dropped. New
    // noise pictures keep the frames large, so the backlog reaches its limit
    // also when a loaded machine holds the rate (and the ticker's frames) low.
    qint64 dropped = 0;
    qint64 backlog = 0;
    auto backedUp = [&] {
        dropped = statOf(f_.stats(*agent), "dropped") - droppedBefore;
        backlog = std::max(backlog, agent->state().value("sig_backlog").toInteger());
        return dropped >= 30 && backlog > kBacklogLimit / 2;
    };
    const QImage noise[2] = {noisePicture(hostSize(), 1), noisePicture(hostSize(), 2)};
    QElapsedTimer sinceStop;
    sinceStop.start();
    for (int i = 0; !backedUp() && sinceStop.elapsed() < kPeerWaitMs; ++i) {
        QVERIFY2(f_.paint(*agent, noise[i % 2], true), qPrintable(f_.error()));
        if (QTest::qWaitFor(backedUp, 1000))
            break;
    }
    QVERIFY2(dropped >= 30, qPrintable(QString::number(dropped)));
    // Frames go out while the backlog is under the limit, so it ends at most
    // one frame above it.
    qInfo("server stopped: %lld frames dropped, signalling backlog at most %lld bytes", dropped,
          backlog);
    QVERIFY2(backlog > kBacklogLimit / 2 && backlog < 2 * kBacklogLimit,
             qPrintable(QString::number(backlog)));
    const qint64 painted = statOf(f_.stats(*ctl), "painted");

    QVERIFY(server.resume());
    QVERIFY2(f_.paint(*agent, knownImage(10, hostSize())), qPrintable(f_.error()));
    QVERIFY(f_.waitPicture(*ctl, f_.xwd(), kPeerWaitMs) >= kMatchDb);
    QVERIFY(statOf(f_.stats(*ctl), "painted") > painted);
    QVERIFY(agent->state().value("sig_backlog").toInteger() < kBacklogLimit);
    QVERIFY(net.ip(
        {"netns", "exec", net.b(), "sysctl", "-q", "-w", "net.ipv4.tcp_wmem=4096 16384 4194304"}));
    QVERIFY(hubSysctl("net.ipv4.tcp_rmem=4096 131072 6291456"));
    f_.peers().keep(std::move(agent));
    f_.peers().keep(std::move(ctl));
}

// The viewer's tick replaces the decoder at most once per 5 s of a dead
// stream, saying so in the status bar, while the picture's age keeps counting
// from the last decoded frame.
void TestVideoRoadStall::stoppedHostResetsTheDecoderEveryFiveSeconds() {
    std::unique_ptr<SessionPeerProcess> agent, ctl;
    QVERIFY2(f_.startSession(knownImage(15, hostSize()), false, &agent, &ctl),
             qPrintable(f_.error()));
    QVERIFY(f_.waitPicture(*ctl, f_.xwd(), kPeerWaitMs) >= kMatchDb);
    const QString resetText = QStringLiteral("⚠ 5 秒无新画面，重置解码器…");
    QVERIFY(::kill(pid_t(agent->pid()), SIGSTOP) == 0);
    Resume resume{agent->pid()};
    // Frames already on their way when the host stopped may still be decoded
    // (a loaded machine keeps them in the sockets a while): the dead stream
    // begins after the last of them, once a whole second brought none.
    QVERIFY(QTest::qWaitFor(
        [&] { return f_.stats(*ctl).value("ms_since_frame").toInteger() >= 1000; }, kPeerWaitMs));
    qint64 age = 0;
    qint64 resets = 0;
    bool statusSeen = false;
    QString fault;
    QVERIFY(QTest::qWaitFor(
        [&] {
            const QJsonObject s = f_.stats(*ctl);
            const qint64 nowAge = s.value("ms_since_frame").toInteger();
            const qint64 nowResets = s.value("decoder_resets").toInteger();
            // Growing, and never more than one reset per 5 s of it.
            if (nowAge < age || nowResets > nowAge / 5000 || nowResets < resets)
                fault += QStringLiteral("age %1 after %2 with %3 resets; ")
                             .arg(nowAge)
                             .arg(age)
                             .arg(nowResets);
            age = nowAge;
            resets = nowResets;
            statusSeen =
                statusSeen || peerWindow(ctl->state()).value("status").toString() == resetText;
            return age >= 16500;
        },
        kPeerWaitMs));
    qInfo("stalled %lld ms: %lld decoder resets", age, resets);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QVERIFY2(resets >= 2 && resets <= 3, qPrintable(QString::number(resets)));
    QVERIFY(statusSeen);
    f_.peers().keep(std::move(agent));
    f_.peers().keep(std::move(ctl));
}

void TestVideoRoadStall::strangersBigMessageLeavesNoSecondWithoutPictures_data() {
    // spreadMs: how long the message's frames take to come (0: as fast as the
    // server writes them); what else the server sends the host waits behind them.
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("spreadMs");
    QTest::newRow("direct, at once") << "direct" << 0;
    QTest::newRow("direct, over 2 s") << "direct" << 2000;
    QTest::newRow("UDP relay, at once") << "udp-relay" << 0;
    QTest::newRow("UDP relay, over 2 s") << "udp-relay" << 2000;
    QTest::newRow("WebSocket relay, at once") << "ws-relay" << 0;
    QTest::newRow("WebSocket relay, over 2 s") << "ws-relay" << 2000;
}

// A 17 MiB message from a stranger reaches the host during a session: the host
// drops its signalling connection for it and opens a new one, and the viewer
// paints new pictures of the changing screen in every second meanwhile, on
// every path (the WebSocket relay's frames go through that very connection).
void TestVideoRoadStall::strangersBigMessageLeavesNoSecondWithoutPictures() {
    QFETCH(QString, path);
    QFETCH(int, spreadMs);
    TestServerFixture& server = f_.peers().server();
    QVERIFY(f_.usePath(path));
    std::unique_ptr<SessionPeerProcess> agent, ctl;
    QVERIFY2(f_.startSession(knownImage(16, hostSize()), true, &agent, &ctl),
             qPrintable(f_.error()));
    QVERIFY(f_.waitPicture(*ctl, f_.xwd(), kPeerWaitMs, VideoRoadFixture::tickerRect()) >=
            kMatchDb);
    auto onPath = [&](const QJsonObject& s) { return VideoRoadFixture::onPath(path, s); };
    QVERIFY(onPath(agent->waitState(onPath, kPeerWaitMs)));
    // The stream runs: a picture within the last 200 ms.
    QVERIFY(QTest::qWaitFor(
        [&] {
            const qint64 since = f_.stats(*ctl).value("ms_since_frame").toInteger(-1);
            return since >= 0 && since < 200;
        },
        kPeerWaitMs));

    const int from = agent->eventCount();
    const qint64 bytes = 17 * 1024 * 1024;
    static_assert(17 * 1024 * 1024 > Signaling::kMaxIncomingMessage);
    QVERIFY(server
                .controlPost(QStringLiteral("/test/ws/send-big"), {{"to", agent->id()},
                                                                   {"bytes", double(bytes)},
                                                                   {"binary", false},
                                                                   {"spread_ms", spreadMs}})
                .value("ok")
                .toBool());
    // The longest time without a new picture, by the viewer's own clock at each
    // look and, between two looks, by how long "painted" stood still for
    // certain: from the answer to the one look to the asking of the next.
    qint64 longest = 0;
    qint64 painted = -1;
    qint64 stillSinceMs = 0;
    qint64 backOnlineAt = -1;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kPeerWaitMs) {
        const qint64 asked = clock.elapsed();
        const QJsonObject s = f_.stats(*ctl);
        const qint64 answered = clock.elapsed();
        const qint64 nowPainted = statOf(s, "painted");
        longest = std::max(longest, s.value("ms_since_frame").toInteger());
        if (nowPainted != painted) {
            painted = nowPainted;
            stillSinceMs = answered;
        } else {
            longest = std::max(longest, asked - stillSinceMs);
        }
        if (backOnlineAt < 0 && logShows(*agent, QStringLiteral("丢弃过大的信令消息")) &&
            !agent->waitEvent("online", {}, from, 0).isEmpty())
            backOnlineAt = answered;
        // A few seconds beyond the reconnection, as the host adapts to what it saw.
        if (backOnlineAt >= 0 && answered - backOnlineAt > 5000)
            break;
        QTest::qWait(150);
    }
    qInfo(
        "%s, message over %d ms: host back online after %lld ms; longest without a new "
        "picture %lld ms",
        qPrintable(path), spreadMs, backOnlineAt, longest);
    QVERIFY2(backOnlineAt >= 0, "the host did not drop the message and come back online");
    QVERIFY(QTest::qWaitFor([&] { return !server.wsClient(agent->id()).isEmpty(); }, kPeerWaitMs));
    if (longest >= kMaxStillMs) {
        QFile log(agent->logPath());
        if (log.open(QIODevice::ReadOnly))
            qInfo("host log, last lines:\n%s", log.readAll().right(6000).constData());
    }
    QVERIFY2(longest < kMaxStillMs, qPrintable(QString::number(longest)));
    // The session went on: both windows still open, on the same path.
    QVERIFY(ctl->eventsNamed("ended").isEmpty() && agent->eventsNamed("ended").isEmpty());
    QVERIFY(peerWindow(ctl->state()).value("visible").toBool());
    QVERIFY(onPath(agent->state()));
    QVERIFY2(f_.paint(*agent, knownImage(17, hostSize()), true), qPrintable(f_.error()));
    QVERIFY(f_.waitPicture(*ctl, f_.xwd(), kPeerWaitMs, VideoRoadFixture::tickerRect()) >=
            kMatchDb);
    f_.peers().keep(std::move(agent));
    f_.peers().keep(std::move(ctl));
}

VEXORA_TEST_DESKTOP_MAIN(TestVideoRoadStall)
#include "tst_VideoRoadStall.moc"
