// The host's start on a private X desktop: the notices in order, then real
// captured frames encoded by the pipeline and relayed by the test server to a
// viewer window that decodes them.
#include "core/Signaling.h"
#include "session/FrameCanvas.h"
#include "session/HostPipeline.h"
#include "session/RemoteSessionWindow.h"
#include "session/ViewerMedia.h"
#include "tests/session/HubTestEnv.h"
#include "tests/support/DesktopFixture.h"

#include <QApplication>
#include <QtTest>

using namespace vexora;
using namespace vexora::test;

class TestHostStart : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void noticesThenFrames();
    void relayedFramesReachTheViewer();

private:
    HubTestEnv env_;
};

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
    QVERIFY2(host.hostPipeline(), qPrintable(log.join('\n')));
    // The sound starts after the picture; here without a sound server.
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

VEXORA_TEST_DESKTOP_MAIN(TestHostStart)
#include "tst_HostStart.moc"
