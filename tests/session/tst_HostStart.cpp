// The host's start on a private X desktop: the notices in order, then real
// captured frames encoded by the pipeline and relayed by the test server to a
// viewer window that decodes them; the start's failures (a 16-bit screen, no
// OpenH264, no encoder after a size change), the pointer forwarding, and
// frames queued behind each other on a real link.
#include "core/Signaling.h"
#include "media/codec/H264Encoder.h"
#include "media/codec/LibraryResolver.h"
#include "session/ChatPanel.h"
#include "session/RemoteSessionWindow.h"
#include "session/host/HostPipeline.h"
#include "session/viewer/FrameCanvas.h"
#include "session/viewer/ViewerMedia.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/support/DesktopFixture.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QTextEdit>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <mutex>

#include <unistd.h>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = 20000;
const char kChildEnv[] = "VEXORA_HOST_START_CHILD";

QStringList startNotices(const QStringList& log) {
    return log.filter(QRegularExpression(QStringLiteral("^(🔧|    XAU|ℹ|🔬|Screen|📺|⚠|🔊)")));
}

// The host's "signal" messages of `kind` as the server got them.
QList<QJsonObject> signalsOf(TestServerFixture& server, const QString& from, const QString& kind) {
    QList<QJsonObject> out;
    for (const QJsonObject& m : serverReceived(server, from, QStringLiteral("signal"))) {
        if (m.value(QLatin1String("kind")).toString() == kind)
            out << m;
    }
    return out;
}

// Waits until the server has `mark` from `sig`: whatever `sig` sent before is there too.
bool flushed(TestServerFixture& server, SignalPeer& sig, const QString& to, const QString& mark) {
    sig.send(QStringLiteral("push_msg"), {{"to", to}, {"text", mark}});
    return QTest::qWaitFor(
        [&] {
            for (const QJsonObject& m : serverReceived(server, sig.id(), "push_msg")) {
                if (m.value("text").toString() == mark)
                    return true;
            }
            return false;
        },
        kWaitMs);
}

// The capture starts on its own thread: the rest of the host's start follows
// once it has returned.
bool startEnded(const RemoteSessionWindow& host) {
    return QTest::qWaitFor([&] { return !host.starting(); }, kWaitMs);
}

// Waits until the host has captured `frames` more frames and its queued
// signalling sends of them have gone to the server.
bool settled(TestServerFixture& server, SignalPeer& hostSig, const HostPipeline* pipeline,
             int frames) {
    const std::uint64_t from = pipeline->stats.captured.load();
    if (!QTest::qWaitFor([&] { return pipeline->stats.captured.load() >= from + frames; }, kWaitMs))
        return false;
    QCoreApplication::processEvents();
    return flushed(server, hostSig, QStringLiteral("nobody"),
                   QStringLiteral("mark-%1").arg(pipeline->stats.captured.load()));
}

// The process started by withoutOpenH264: a host online as `id` that starts
// for `viewer`, prints its log lines and ends once they are on the wire.
int hostChild(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList a = qEnvironmentVariable(kChildEnv).split(QLatin1Char(' '));
    Signaling sig;
    sig.connectTo(QUrl(a.value(0)), a.value(1), QStringLiteral("token-") + a.value(1));
    if (!QTest::qWaitFor([&] { return sig.isConnected(); }, kWaitMs))
        return 2;
    RemoteSessionWindow host(&sig, QStringLiteral("1700000000009"), a.value(2));
    host.setRole(WindowRole::Host);
    QObject::connect(&host, &RemoteSessionWindow::logLine, [](const QString& line) {
        std::printf("LOG %s\n", line.toUtf8().constData());
        std::fflush(stdout);
    });
    host.startControlled();
    (void)QTest::qWaitFor([&] { return !host.starting(); }, kWaitMs);
    (void)QTest::qWaitFor([&] { return sig.bytesToWrite() == 0; }, kWaitMs);
    // Stays online until the test has seen the push.
    QTest::qWait(kWaitMs * 3);
    return 0;
}

}  // namespace

class TestHostStart : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void noticesThenFrames();
    void relayedFramesReachTheViewer();
    void viewSizeDuringTheStartBoundsTheFrames_data();
    void viewSizeDuringTheStartBoundsTheFrames();
    void sixteenBitScreenWarnsTheViewer();
    void withoutOpenH264ItsNotice();
    void encoderFailingAfterResizeDropsFramesCaptureRuns();
    void encoderStartsOnTheCaptureThread_data();
    void encoderStartsOnTheCaptureThread();
    void pointerForwardedOnceAsked();
    void framesQueuedBehindEachOtherPaintOnlyTheNewest();
    void pointerShapeOverTheLink();
    void relayedVideoQueuedBeforeByeIsNotSent();

private:
    // A host window online as a fresh id, for a viewer online as another.
    struct Pair {
        std::unique_ptr<SignalPeer> hostSig;
        std::unique_ptr<SignalPeer> viewerSig;
        // Before the window: it may log while it goes.
        QStringList log;
        std::unique_ptr<RemoteSessionWindow> host;
    };
    bool makePair(Pair& p);
    // Routes the link's candidates as the hubs do and waits for the direct link.
    bool linkUp(Pair& p, RemoteSessionWindow& viewer);

    HubTestEnv env_;
};

bool TestHostStart::makePair(Pair& p) {
    qunsetenv("WAYLAND_DISPLAY");
    qputenv("XDG_SESSION_TYPE", "x11");
    p.hostSig = env_.peer(env_.nextId('A'));
    p.viewerSig = env_.peer(env_.nextId('C'));
    if (!p.hostSig->connectTo(env_.server()) || !p.viewerSig->connectTo(env_.server()))
        return false;
    p.host = std::make_unique<RemoteSessionWindow>(
        &p.hostSig->signaling(), QStringLiteral("1700000000003"), p.viewerSig->id());
    p.host->setRole(WindowRole::Host);
    // Bound to the window: a line queued from its threads dies with it, not
    // with a later case's pair.
    connect(p.host.get(), &RemoteSessionWindow::logLine, p.host.get(),
            [&p](const QString& line) { p.log << line; });
    return true;
}

void TestHostStart::initTestCase() {
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
}

void TestHostStart::noticesThenFrames() {
    // An X11 session: the desktop fixture's Xvfb.
    qunsetenv("WAYLAND_DISPLAY");
    qputenv("XDG_SESSION_TYPE", "x11");
    RemoteSessionWindow host(nullptr, QStringLiteral("1700000000001"), QStringLiteral("C12345678"));
    host.setRole(WindowRole::Host);
    QStringList log;
    connect(&host, &RemoteSessionWindow::logLine, this,
            [&log](const QString& line) { log << line; });
    host.startControlled();
    QVERIFY(startEnded(host));
    QVERIFY2(host.hostPipeline(), qPrintable(log.join('\n')));
    // The sound starts after the picture, on the recording thread; here
    // without a sound server.
    QTRY_VERIFY_WITH_TIMEOUT(!log.filter(QStringLiteral("系统音频采集")).isEmpty(), 10000);
    const QStringList audio = log.filter(QStringLiteral("系统音频采集"));
    QCOMPARE(audio, QStringList{QStringLiteral("⚠ 系统音频采集启动失败 — 若无声请在 pavucontrol → "
                                               "录制 → Vexora 里切到 Monitor 源")});
    QStringList notices =
        log.filter(QRegularExpression(QStringLiteral("^(🔧|    XAU|ℹ|🔬|Screen|📺|⚠)")));
    QCOMPARE(notices.takeLast(), audio.first());
    QCOMPARE(notices.size(), 4);
    QVERIFY(notices[0].startsWith(QStringLiteral(
        "🔧 startControlled v1.5.15 → C12345678 (session=x11, wayland_display=(none), DISPLAY=:")));
    QVERIFY(notices[1].startsWith(QStringLiteral("    XAUTHORITY=")));
    QCOMPARE(notices[2], QStringLiteral("ScreenCapture OK, 输出 1600×1000"));
    QCOMPARE(notices[3], QStringLiteral("📺 推送 1600×1000 (自适应帧率/码率) → C12345678"));
    QVERIFY(QTest::qWaitFor([&] { return host.hostPipeline()->encodedFrames.load() >= 2; }, 20000));
    QCOMPARE(log.filter(QStringLiteral("✅ 首帧已发")).size(), 1);
    QVERIFY(host.hostPipeline()->hasEncoder.load());
}

void TestHostStart::viewSizeDuringTheStartBoundsTheFrames_data() {
    QTest::addColumn<bool>("duringStart");
    // The controller's view size comes while the capture starts on its own
    // thread, before the pipeline exists.
    QTest::newRow("during the start") << true;
    // Control: it comes once the pipeline runs.
    QTest::newRow("after the start") << false;
}

void TestHostStart::viewSizeDuringTheStartBoundsTheFrames() {
    QFETCH(bool, duringStart);
    qunsetenv("WAYLAND_DISPLAY");
    qputenv("XDG_SESSION_TYPE", "x11");
    // The encoders' sizes, asked on the capture thread.
    std::mutex mutex;
    QList<QSize> asked;
    auto fitting = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        for (const QSize& s : asked) {
            if (s.width() <= 640 && s.height() <= 400)
                return true;
        }
        return false;
    };
    QStringList log;
    RemoteSessionWindow host(nullptr, QStringLiteral("1700000000003"), QStringLiteral("C12345678"));
    host.setRole(WindowRole::Host);
    host.setEncoderFactory([&](int w, int h, int kbps) -> std::unique_ptr<H264Encoder> {
        std::lock_guard<std::mutex> lock(mutex);
        asked << QSize(w, h);
        return H264Encoder::create(w, h, 15, kbps);
    });
    // Bound to the window: lines queued from its threads die with it.
    connect(&host, &RemoteSessionWindow::logLine, &host,
            [&log](const QString& line) { log << line; });
    host.startControlled();
    if (duringStart) {
        QVERIFY(host.starting());
        QVERIFY(!host.hostPipeline());
        host.onViewSize(640, 400);
    }
    QVERIFY(startEnded(host));
    QVERIFY2(host.hostPipeline(), qPrintable(log.join('\n')));
    if (!duringStart)
        host.onViewSize(640, 400);
    // The desktop is 1600×1000: an encoder within 640×400 comes only from the limit.
    QVERIFY2(QTest::qWaitFor(fitting, 20000), qPrintable(log.join('\n')));
    host.close();
    if (duringStart) {
        // Already the first frame was within the limit.
        std::lock_guard<std::mutex> lock(mutex);
        QVERIFY2(
            asked.first().width() <= 640 && asked.first().height() <= 400,
            qPrintable(
                QStringLiteral("%1×%2").arg(asked.first().width()).arg(asked.first().height())));
    }
}

void TestHostStart::relayedFramesReachTheViewer() {
    qunsetenv("WAYLAND_DISPLAY");
    const QString hostId = env_.nextId('A');
    const QString viewerId = env_.nextId('C');
    auto hostSig = env_.peer(hostId);
    auto viewerSig = env_.peer(viewerId);
    QVERIFY(hostSig->connectTo(env_.server()));
    QVERIFY(viewerSig->connectTo(env_.server()));
    RemoteSessionWindow viewer(&viewerSig->signaling(), QStringLiteral("1700000000002"), hostId);
    viewer.resize(640, 400);
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    RemoteSessionWindow host(&hostSig->signaling(), QStringLiteral("1700000000002"), viewerId);
    host.setRole(WindowRole::Host);
    QStringList log;
    connect(&host, &RemoteSessionWindow::logLine, this,
            [&log](const QString& line) { log << line; });
    host.startControlled();
    QVERIFY(startEnded(host));
    QVERIFY2(host.hostPipeline(), qPrintable(log.join('\n')));
    QVERIFY(QTest::qWaitFor([&] { return viewer.viewerMedia().framesDecodedTotal() >= 2; }, 20000));
    QCOMPARE(viewer.canvas()->frameSize(), QSize(1600, 1000));
    // The first relayed frame's bytes, pushed to the viewer as text: the
    // envelope marker, then the viewer's id.
    const QString idHex = QString::fromLatin1(viewerId.toUtf8().toHex(' '));
    const QJsonObject push = viewerSig->waitFor(QStringLiteral("push_msg"));
    QVERIFY(push.value(QStringLiteral("text"))
                .toString()
                .startsWith(QStringLiteral("[屏幕共享] 📦 pkt hex: fe ") + idHex));
    QCOMPARE(log.filter(QStringLiteral("📦 WS pkt 前 16B hex: fe ")).size(), 1);
    DesktopFixture::screenshot(QStringLiteral("relayed-viewer"));
    host.close();
    viewer.close();
}

bool TestHostStart::linkUp(Pair& p, RemoteSessionWindow& viewer) {
    auto route = [](RemoteSessionWindow* w) {
        return [w](const QString& type, const QJsonObject& m) {
            if (type == QLatin1String("signal") &&
                m.value("kind").toString() == QLatin1String("ice"))
                w->forwardSignal(QStringLiteral("ice"), m.value("payload").toObject());
        };
    };
    connect(&p.viewerSig->signaling(), &Signaling::messageReceived, &viewer, route(&viewer));
    connect(&p.hostSig->signaling(), &Signaling::messageReceived, p.host.get(),
            route(p.host.get()));
    return QTest::qWaitFor(
        [&] {
            return viewer.p2pState() == P2PState::Connected &&
                   p.host->p2pState() == P2PState::Connected;
        },
        kWaitMs * 2);
}

void TestHostStart::sixteenBitScreenWarnsTheViewer() {
    Pair p;
    QVERIFY(makePair(p));
    RemoteSessionWindow viewer(&p.viewerSig->signaling(), QStringLiteral("1700000000003"),
                               p.hostSig->id());
    viewer.resize(640, 400);
    viewer.show();
    // What the viewer's hub does with a push from its peer.
    connect(&p.viewerSig->signaling(), &Signaling::messageReceived, &viewer,
            [&viewer](const QString& type, const QJsonObject& m) {
                if (type == QLatin1String("push_msg"))
                    viewer.onPushMsg(m.value("from").toString(), m.value("text").toString());
            });
    bool closed = false;
    connect(p.host.get(), &RemoteSessionWindow::sessionClosed, this, [&closed] { closed = true; });
    {
        // Only the capture sees this screen: Qt stays on the test's desktop.
        XvfbFixture shallow;
        XvfbFixture::Options o;
        o.depth = 16;
        QVERIFY2(shallow.start(o), qPrintable(shallow.error()));
        p.host->startControlled();
        QVERIFY(startEnded(*p.host));
    }
    const QStringList notices = startNotices(p.log);
    QCOMPARE(notices.size(), 4);
    QVERIFY(notices[0].startsWith(QStringLiteral("🔧 startControlled v1.5.15 → ")));
    QVERIFY(notices[1].startsWith(QStringLiteral("    XAUTHORITY=")));
    QVERIFY2(
        notices[2].startsWith(QStringLiteral("🔬采集诊断: X11 capture needs 32 bits per pixel")),
        qPrintable(notices[2]));
    QCOMPARE(notices[3], QStringLiteral("⚠ ScreenCapture 初始化失败(Wayland 看上面诊断串定位)"));
    QVERIFY(!p.host->hostPipeline());
    QVERIFY(QTest::qWaitFor(
        [&] {
            return viewer.chatPanel() &&
                   viewer.chatPanel()->chatLog()->toPlainText().contains(
                       QStringLiteral("[屏幕共享] ⚠ ScreenCapture 初始化失败"));
        },
        kWaitMs));
    DesktopFixture::screenshot(QStringLiteral("sixteen-bit-chat"));
    // Only the warning went out; the session stays, without audio or a control holder.
    QVERIFY(flushed(env_.server(), *p.hostSig, p.viewerSig->id(), QStringLiteral("mark")));
    QVERIFY(!p.viewerSig
                 ->waitFor(QStringLiteral("push_msg"),
                           [](const QJsonObject& m) {
                               return m.value("text").toString() == QLatin1String("mark");
                           })
                 .isEmpty());
    QCOMPARE(p.viewerSig->receivedOf(QStringLiteral("push_msg")).size(), 2);
    QVERIFY(!closed);
    QVERIFY(p.viewerSig->receivedOf(QStringLiteral("bye")).isEmpty());
    QVERIFY(signalsOf(env_.server(), p.hostSig->id(), QStringLiteral("control_state")).isEmpty());
    QVERIFY(p.log.filter(QStringLiteral("音频")).isEmpty());
}

void TestHostStart::withoutOpenH264ItsNotice() {
    if (::geteuid() != 0)
        QSKIP("hiding the library needs a mount namespace (root)");
    const QString lib = QFileInfo(LibraryResolver().resolve(QStringLiteral("libopenh264.so.7")))
                            .canonicalFilePath();
    QVERIFY2(!lib.isEmpty(), "libopenh264.so.7 is not installed");
    const QString hostId = env_.nextId('A');
    auto viewerSig = env_.peer(env_.nextId('C'));
    QVERIFY(viewerSig->connectTo(env_.server()));
    // This test's own program, as the host, in a mount namespace where the
    // library's file is /dev/null.
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildEnv), env_.server().signalUrl().toString() +
                                                   QLatin1Char(' ') + hostId + QLatin1Char(' ') +
                                                   viewerSig->id());
    env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("x11"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    child.setProcessEnvironment(env);
    child.start(QStringLiteral("unshare"),
                {QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
                 QStringLiteral("sh"), QStringLiteral("-c"),
                 QStringLiteral("mount --bind /dev/null \"$1\" && exec \"$0\""),
                 QCoreApplication::applicationFilePath(), lib});
    QVERIFY(child.waitForStarted(kWaitMs));
    const QJsonObject push = viewerSig->waitFor(QStringLiteral("push_msg"), {}, kWaitMs * 2);
    QCOMPARE(push.value("text").toString(),
             QStringLiteral("[屏幕共享] ⚠ H.264 编码器加载失败 — libopenh264.so.7 找不到"));
    child.terminate();
    QVERIFY(child.waitForFinished(kWaitMs));
    QStringList log;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        if (line.startsWith("LOG "))
            log << QString::fromUtf8(line.mid(4));
    }
    const QStringList notices = startNotices(log);
    QCOMPARE(notices.size(), 4);
    QVERIFY(
        notices[0].startsWith(QStringLiteral("🔧 startControlled v1.5.15 → ") + viewerSig->id()));
    QVERIFY(notices[1].startsWith(QStringLiteral("    XAUTHORITY=")));
    QCOMPARE(notices[2], QStringLiteral("ScreenCapture OK, 输出 1600×1000"));
    QCOMPARE(notices[3], QStringLiteral("⚠ H.264 编码器加载失败 — libopenh264.so.7 找不到"));
    QCOMPARE(viewerSig->receivedOf(QStringLiteral("push_msg")).size(), 1);
}

void TestHostStart::encoderFailingAfterResizeDropsFramesCaptureRuns() {
    Pair p;
    QVERIFY(makePair(p));
    // OpenH264 cannot be made to fail on demand: the factory makes the first
    // encoder and fails for new sizes.
    QList<QSize> asked;
    p.host->setEncoderFactory([&asked](int w, int h, int kbps) -> std::unique_ptr<H264Encoder> {
        asked << QSize(w, h);  // capture thread; read after the capture stopped
        return asked.size() == 1 ? H264Encoder::create(w, h, 15, kbps) : nullptr;
    });
    p.host->startControlled();
    QVERIFY(startEnded(*p.host));
    HostPipeline* pipeline = p.host->hostPipeline();
    QVERIFY2(pipeline, qPrintable(p.log.join('\n')));
    QVERIFY(QTest::qWaitFor([&] { return pipeline->encodedFrames.load() >= 1; }, kWaitMs));
    // The viewer's area shrinks: a new output size needs a new encoder.
    pipeline->viewSizeLimit = (800u << 16) | 500u;
    QVERIFY(QTest::qWaitFor(
        [&] { return !p.log.filter(QStringLiteral("⚠ 分辨率变化后编码器重建失败")).isEmpty(); },
        kWaitMs));
    QVERIFY(!pipeline->hasEncoder.load());
    const std::uint64_t encoded = pipeline->encodedFrames.load();
    const std::uint64_t captured = pipeline->stats.captured.load();
    const std::uint64_t dropped = pipeline->stats.dropped.load();
    // The capture goes on; every frame is dropped.
    QVERIFY(
        QTest::qWaitFor([&] { return pipeline->stats.captured.load() >= captured + 5; }, kWaitMs));
    QVERIFY(pipeline->stats.dropped.load() >= dropped + 5);
    QCOMPARE(pipeline->encodedFrames.load(), encoded);
    p.host->close();  // stops the capture
    QCOMPARE(asked, (QList<QSize>{QSize(1600, 1000), QSize(800, 500)}));
    QCOMPARE(p.log.filter(QStringLiteral("⚠ 分辨率变化后编码器重建失败")).size(), 1);
}

// An encoder's start holds its thread for hundreds of ms, seconds on a busy
// machine: the GUI thread only checks that the library is there, and the
// capture thread makes the first encoder with its first frame. An encoder
// that cannot start there is said once, and the capture goes on.
void TestHostStart::encoderStartsOnTheCaptureThread_data() {
    QTest::addColumn<bool>("starts");
    QTest::newRow("encoder starts") << true;
    QTest::newRow("encoder fails at its start") << false;
}

void TestHostStart::encoderStartsOnTheCaptureThread() {
    QFETCH(bool, starts);
    Pair p;
    QVERIFY(makePair(p));
    QThread* const gui = QThread::currentThread();
    std::atomic<int> made{0};
    std::atomic<int> onGui{0};
    p.host->setEncoderFactory([&, starts](int w, int h, int kbps) -> std::unique_ptr<H264Encoder> {
        ++made;
        if (QThread::currentThread() == gui)
            ++onGui;
        return starts ? H264Encoder::create(w, h, 15, kbps) : nullptr;
    });
    p.host->startControlled();
    QVERIFY(startEnded(*p.host));
    HostPipeline* pipeline = p.host->hostPipeline();
    QVERIFY2(pipeline, qPrintable(p.log.join('\n')));
    if (starts) {
        QVERIFY(QTest::qWaitFor([&] { return pipeline->encodedFrames.load() >= 1; }, kWaitMs));
    } else {
        QVERIFY(QTest::qWaitFor([&] { return pipeline->stats.dropped.load() >= 5; }, kWaitMs));
        QCOMPARE(pipeline->encodedFrames.load(), std::uint64_t(0));
        QCOMPARE(p.log.filter(QStringLiteral("⚠ H.264 编码器初始化失败")).size(), 1);
    }
    p.host->close();  // stops the capture
    QCOMPARE(made.load(), 1);
    QCOMPARE(onGui.load(), 0);
    QVERIFY(p.log.filter(QStringLiteral("输出分辨率")).isEmpty());
}

void TestHostStart::pointerForwardedOnceAsked() {
    Pair p;
    QVERIFY(makePair(p));
    auto extra = env_.peer(env_.nextId('C'));
    QVERIFY(extra->connectTo(env_.server()));
    p.host->startControlled();
    QVERIFY(startEnded(*p.host));
    QVERIFY2(p.host->hostPipeline(), qPrintable(p.log.join('\n')));
    QVERIFY(DesktopFixture::xdotool({"mousemove", "400", "250"}));
    QVERIFY(settled(env_.server(), *p.hostSig, p.host->hostPipeline(), 3));
    QVERIFY(signalsOf(env_.server(), p.hostSig->id(), QStringLiteral("cursor")).isEmpty());
    // Asked: the shape goes to the primary (no direct link here), no positions
    // while it is the only controller.
    p.host->onCursorLocal();
    QVERIFY(p.host->cursorForwarding());
    QCOMPARE(p.log.filter(QStringLiteral("🖱 控制端本地渲染光标已启用")).size(), 1);
    const QJsonObject shape = p.viewerSig->waitFor(
        QStringLiteral("signal"),
        [](const QJsonObject& m) { return m.value("kind").toString() == QLatin1String("cursor"); });
    QCOMPARE(shape.value("payload").toObject().value("hidden").toBool(true), false);
    QVERIFY(shape.value("payload").toObject().value("id").toInt() >= 32512);
    QVERIFY(DesktopFixture::xdotool({"mousemove", "800", "500"}));
    QVERIFY(settled(env_.server(), *p.hostSig, p.host->hostPipeline(), 3));
    QVERIFY(signalsOf(env_.server(), p.hostSig->id(), QStringLiteral("cursor_pos")).isEmpty());
    // An extra controller: positions to both, as fractions of the screen.
    QVERIFY(p.host->addController(extra->id(), QStringLiteral("1700000000004"), true));
    QVERIFY(DesktopFixture::xdotool({"mousemove", "1200", "250"}));
    auto at = [](const QJsonObject& m) {
        const QJsonObject pl = m.value("payload").toObject();
        return m.value("kind").toString() == QLatin1String("cursor_pos") &&
               qAbs(pl.value("xn").toDouble() - 0.75) < 0.01 &&
               qAbs(pl.value("yn").toDouble() - 0.25) < 0.01;
    };
    QVERIFY(!p.viewerSig->waitFor(QStringLiteral("signal"), at).isEmpty());
    const QJsonObject toExtra = extra->waitFor(QStringLiteral("signal"), at);
    QCOMPARE(toExtra.value("call_id").toString(), QStringLiteral("1700000000004"));
    QCOMPARE(signalsOf(env_.server(), p.hostSig->id(), QStringLiteral("cursor")).size(), 1);
    p.host->close();
}

void TestHostStart::framesQueuedBehindEachOtherPaintOnlyTheNewest() {
    Pair p;
    QVERIFY(makePair(p));
    RemoteSessionWindow viewer(&p.viewerSig->signaling(), QStringLiteral("1700000000003"),
                               p.hostSig->id());
    viewer.resize(640, 400);
    viewer.show();
    QVERIFY(linkUp(p, viewer));
    p.host->startControlled();
    QVERIFY(startEnded(*p.host));
    const HostPipeline* pipeline = p.host->hostPipeline();
    QVERIFY(pipeline);
    const ViewerMedia& media = viewer.viewerMedia();
    QVERIFY(QTest::qWaitFor([&] { return media.stats().painted.load() >= 1; }, kWaitMs));
    // The pointer is drawn into the frames: moving it changes every capture.
    QProcess mover;
    mover.start(QStringLiteral("sh"),
                {QStringLiteral("-c"), QStringLiteral("for i in $(seq 1 60); do xdotool mousemove "
                                                      "$((100 + i * 20)) $((100 + i * 10)); "
                                                      "sleep 0.03; done")});
    QVERIFY(mover.waitForStarted());
    // The viewer's thread is busy: the link queues what arrives meanwhile.
    const std::uint64_t sent = pipeline->stats.sent.load();
    const std::uint64_t decoded = media.stats().decoded.load();
    const std::uint64_t painted = media.stats().painted.load();
    QDeadlineTimer busy(kWaitMs);
    while (pipeline->stats.sent.load() < sent + 6 && !busy.hasExpired())
        QThread::msleep(5);
    QVERIFY(pipeline->stats.sent.load() >= sent + 6);
    QThread::msleep(100);  // the last frame's datagrams reach the viewer's link
    mover.kill();
    mover.waitForFinished();
    // One pass over the queue hands every frame to the decoding thread, which decodes them
    // all and keeps only the newest picture of what waited behind each other.
    QCoreApplication::processEvents();
    QVERIFY2(QTest::qWaitFor([&] { return media.stats().decoded.load() >= decoded + 3; }, kWaitMs),
             qPrintable(QString::number(media.stats().decoded.load() - decoded)));
    QTest::qWait(300);  // the rest of the batch
    const std::uint64_t newDecoded = media.stats().decoded.load() - decoded;
    const std::uint64_t newPainted = media.stats().painted.load() - painted;
    QVERIFY2(newPainted <= newDecoded - 2,
             qPrintable(QStringLiteral("%1 painted of %2").arg(newPainted).arg(newDecoded)));
    // A frame that came in during the pass is the newest; it is painted later.
    QVERIFY(QTest::qWaitFor([&] { return media.stats().painted.load() > painted; }, kWaitMs));
    p.host->close();
    viewer.close();
}

void TestHostStart::pointerShapeOverTheLink() {
    Pair p;
    QVERIFY(makePair(p));
    RemoteSessionWindow viewer(&p.viewerSig->signaling(), QStringLiteral("1700000000003"),
                               p.hostSig->id());
    QVERIFY(linkUp(p, viewer));
    QVERIFY(!viewer.remoteCursor().shapeKnown());
    p.host->startControlled();
    QVERIFY(startEnded(*p.host));
    QVERIFY(p.host->hostPipeline());
    p.host->onCursorLocal();
    QVERIFY(DesktopFixture::xdotool({"mousemove", "300", "300"}));
    // Packet type 9 on the link, not a signalling message.
    QVERIFY(QTest::qWaitFor([&] { return viewer.remoteCursor().shapeKnown(); }, kWaitMs));
    QVERIFY(!viewer.remoteCursor().shapeHidden());
    QVERIFY(viewer.remoteCursor().shape() >= 32512);
    QVERIFY(signalsOf(env_.server(), p.hostSig->id(), QStringLiteral("cursor")).isEmpty());
    p.host->close();
    viewer.close();
}

void TestHostStart::relayedVideoQueuedBeforeByeIsNotSent() {
    // What reaches the viewer's connection, in order: "bye" and "mark" by name,
    // each relayed frame as "frame". It outlives the pair.
    QStringList seen;
    Pair p;
    QVERIFY(makePair(p));
    p.host->setEndReason(QStringLiteral("controlled_ended"));
    Signaling* viewerSig = &p.viewerSig->signaling();
    connect(viewerSig, &Signaling::binaryReceived, viewerSig,
            [&seen](const QByteArray&) { seen << QStringLiteral("frame"); });
    connect(viewerSig, &Signaling::messageReceived, viewerSig,
            [&seen](const QString& type, const QJsonObject& m) {
                if (type == QLatin1String("bye"))
                    seen << type;
                else if (type == QLatin1String("push_msg") &&
                         m.value("text").toString() == QLatin1String("mark"))
                    seen << QStringLiteral("mark");
            });
    p.host->startControlled();
    QVERIFY(startEnded(*p.host));
    HostPipeline* pipeline = p.host->hostPipeline();
    QVERIFY2(pipeline, qPrintable(p.log.join('\n')));
    QVERIFY(QTest::qWaitFor([&] { return seen.contains(QStringLiteral("frame")); }, kWaitMs));
    // With this thread held, a forced frame's relay share waits in its queue.
    const std::uint64_t sent = pipeline->stats.sent.load();
    pipeline->forceKeyframe = true;
    QDeadlineTimer busy(kWaitMs);
    while (pipeline->stats.sent.load() == sent && !busy.hasExpired())
        QThread::msleep(2);
    QVERIFY(pipeline->stats.sent.load() > sent);
    p.host->close();                    // the bye goes out here
    QCoreApplication::processEvents();  // what was queued runs
    QVERIFY(flushed(env_.server(), *p.hostSig, p.viewerSig->id(), QStringLiteral("mark")));
    QVERIFY(QTest::qWaitFor([&] { return seen.contains(QStringLiteral("mark")); }, kWaitMs));
    const QStringList afterBye = seen.mid(seen.indexOf(QStringLiteral("bye")));
    QCOMPARE(afterBye, (QStringList{"bye", "mark"}));
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsSet(kChildEnv))
        return hostChild(argc, argv);
    vexora::test::TestEnv env;
    vexora::test::DesktopFixture desktop;
    if (!desktop.start()) {
        std::fprintf(stderr, "desktop: %s\n", qPrintable(desktop.error()));
        return 1;
    }
    QApplication app(argc, argv);
    TestHostStart tc;
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_HostStart.moc"
