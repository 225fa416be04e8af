// The toolbar's statistics text.
#include "session/viewer/StatsText.h"
#include "tests/support/TestMain.h"

#include <QtTest>

using namespace vexora;

// Table-driven check that StatsText::format builds the expected toolbar string from one Figures
// value per row.
class TestStatsText : public QObject {
    Q_OBJECT
private slots:
    void text_data();
    void text();
};

void TestStatsText::text_data() {
    QTest::addColumn<int>("w");
    QTest::addColumn<int>("h");
    QTest::addColumn<int>("fps");
    QTest::addColumn<int>("latency");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("viaRelay");
    QTest::addColumn<QString>("expected");
    // Every expected string ends with this span, so each row's colour argument is the only thing
    // checked about the status dot.
    const QString dot = QStringLiteral(" <span style='color:%1'>●</span>");
    QTest::newRow("direct, latency")
        << 1920 << 1080 << 30 << 42 << true << false
        << QStringLiteral("1920×1080 · 30 FPS · 512 KB/s · 17ms · 延迟 42ms") + dot.arg("#10B981");
    // A latency of 0 still adds the latency segment; only -1, as in the rows below, leaves it out.
    QTest::newRow("latency 0 shows")
        << 1920 << 1080 << 30 << 0 << true << false
        << QStringLiteral("1920×1080 · 30 FPS · 512 KB/s · 17ms · 延迟 0ms") + dot.arg("#10B981");
    // Connected with viaRelay set gives #3B82F6 instead of #10B981.
    QTest::newRow("UDP relay") << 1280 << 720 << 25 << -1 << true << true
                               << QStringLiteral("1280×720 · 25 FPS · 512 KB/s · 17ms") +
                                      dot.arg("#3B82F6");
    // Not connected but with a frame size and frame rate gives #F59E0B.
    QTest::newRow("signalling relay, frames")
        << 1280 << 720 << 1 << -1 << false << false
        << QStringLiteral("1280×720 · 1 FPS · 512 KB/s · 17ms") + dot.arg("#F59E0B");
    QTest::newRow("nothing yet") << 0 << 0 << 0 << -1 << false << false
                                 << QStringLiteral("—×— · 0 FPS · 512 KB/s · 17ms") +
                                        dot.arg("#94A3B8");
    // A zero height alone shows "—×—" and the #94A3B8 dot, even with viaRelay set.
    QTest::newRow("half a size") << 1280 << 0 << 0 << -1 << false << true
                                 << QStringLiteral("—×— · 0 FPS · 512 KB/s · 17ms") +
                                        dot.arg("#94A3B8");
}

void TestStatsText::text() {
    QFETCH(int, w);
    QFETCH(int, h);
    QFETCH(int, fps);
    QFETCH(int, latency);
    QFETCH(bool, connected);
    QFETCH(bool, viaRelay);
    QFETCH(QString, expected);
    StatsText::Figures f;
    f.frameWidth = w;
    f.frameHeight = h;
    f.fps = fps;
    // The rate and round trip stay fixed in every row, so each expected string carries "512 KB/s ·
    // 17ms".
    f.kbytesPerSecond = 512;
    f.displayRttMs = 17;
    f.latencyLastMs = latency;
    f.p2pConnected = connected;
    f.viaRelay = viaRelay;
    QCOMPARE(StatsText::format(f), expected);
}

VEXORA_TEST_MAIN(TestStatsText)
#include "tst_StatsText.moc"
