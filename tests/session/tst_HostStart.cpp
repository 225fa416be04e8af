// The host's start on a private X desktop: the notices in order, then real
// captured frames encoded by the pipeline.
#include "session/HostPipeline.h"
#include "session/RemoteSessionWindow.h"
#include "tests/support/DesktopFixture.h"

#include <QApplication>
#include <QtTest>

using namespace vexora;
using namespace vexora::test;

class TestHostStart : public QObject {
    Q_OBJECT
private slots:
    void noticesThenFrames();
};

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
    const QStringList notices =
        log.filter(QRegularExpression(QStringLiteral("^(🔧|    XAU|ℹ|🔬|Screen|📺|⚠)")));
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

VEXORA_TEST_DESKTOP_MAIN(TestHostStart)
#include "tst_HostStart.moc"
