// The viewer's sizing rules without a window: the remote screen in local
// logical pixels, the window fitted to it and to the first picture, the zoom
// steps, and what the host's "monitors" notice changes (hostile figures
// included: the suite runs under the undefined-behaviour sanitizer).
#include "session/viewer/DisplayGeometry.h"
#include "tests/support/TestMain.h"

#include <QtTest>

#include <climits>

using namespace vexora;

// Each slot calls one static function of DisplayGeometry with a row's figures. The last slot feeds
// the result of applyMonitors into remoteLogicalSize.
class TestDisplayGeometry : public QObject {
    Q_OBJECT
private slots:
    void remoteLogicalSize_data();
    void remoteLogicalSize();
    void fitKeepAspect_data();
    void fitKeepAspect();
    void fitToFrame_data();
    void fitToFrame();
    void zoomSteps_data();
    void zoomSteps();
    void monitorsNotice_data();
    void monitorsNotice();
    void hugeMonitorWithTinyDpiIsNotShown();
};

void TestDisplayGeometry::remoteLogicalSize_data() {
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<int>("mode");
    QTest::addColumn<double>("ratio");
    QTest::addColumn<int>("dpi");
    QTest::addColumn<QSize>("logical");
    const QSize none(0, 0);
    // Mode 3 divides by dpi / 96 = 2: 2560 / 2 = 1280 and 1440 / 2 = 720.
    QTest::newRow("mode 3, 192 dpi")
        << QSize(2560, 1440) << none << 3 << 1.0 << 192 << QSize(1280, 720);
    // A dpi of 0 is taken as 96, so the size comes back unchanged.
    QTest::newRow("mode 3, dpi 0 counts as 96")
        << QSize(2560, 1440) << none << 3 << 1.0 << 0 << QSize(2560, 1440);
    QTest::newRow("mode 2 ignores the dpi")
        << QSize(2560, 1440) << none << 2 << 1.0 << 192 << QSize(2560, 1440);
    // Mode 2 divides by the device pixel ratio instead: 2560 / 2 and 1440 / 2.
    QTest::newRow("mode 2 on a ratio of 2")
        << QSize(2560, 1440) << none << 2 << 2.0 << 96 << QSize(1280, 720);
    // The expected 667 is 1001 × 96 / 144 = 667.3, rounded. The ratio of 2 does not halve it
    // further in mode 3.
    QTest::newRow("mode 3, 144 dpi on a ratio of 2 rounds")
        << QSize(1001, 1001) << none << 3 << 2.0 << 144 << QSize(667, 667);
    // With no screen size known, the frame's size stands in for it.
    QTest::newRow("the picture while the screen is unknown")
        << none << QSize(1600, 900) << 2 << 1.0 << 96 << QSize(1600, 900);
    // With neither size known, the result is an invalid QSize of -1 x -1.
    QTest::newRow("nothing known") << none << none << 2 << 1.0 << 96 << QSize(-1, -1);
    // 1 × 96 / 9600 would be 0.01 pixel; the result is held at one pixel.
    QTest::newRow("never below one pixel")
        << QSize(1, 1) << none << 3 << 1.0 << 9600 << QSize(1, 1);
    // At dpi 1 the width would be 16777215 × 96, past the largest widget size, so the invalid size
    // comes back instead.
    QTest::newRow("too large to show")
        << QSize(16777215, 100) << none << 3 << 1.0 << 1 << QSize(-1, -1);
    // Unscaled, a side of 16777215 is still accepted.
    QTest::newRow("the largest showable")
        << QSize(16777215, 100) << none << 2 << 1.0 << 96 << QSize(16777215, 100);
}

void TestDisplayGeometry::remoteLogicalSize() {
    QFETCH(QSize, screen);
    QFETCH(QSize, frame);
    QFETCH(int, mode);
    QFETCH(double, ratio);
    QFETCH(int, dpi);
    QFETCH(QSize, logical);
    QCOMPARE(DisplayGeometry::remoteLogicalSize(screen, frame, mode, ratio, dpi), logical);
}

void TestDisplayGeometry::fitKeepAspect_data() {
    QTest::addColumn<QSize>("logical");
    QTest::addColumn<QSize>("room");
    QTest::addColumn<QSize>("canvas");
    QTest::newRow("fits as it is") << QSize(1280, 720) << QSize(1900, 1000) << QSize(1280, 720);
    // The height limits the fit: 1000 / 1440 scales 2560 to 1777.8, given as 1777.
    QTest::newRow("scaled into the room")
        << QSize(2560, 1440) << QSize(1900, 1000) << QSize(1777, 1000);
    // When the room is too narrow for the fit, here 100 wide, the logical size is returned
    // unchanged.
    QTest::newRow("a tiny room leaves it")
        << QSize(2560, 1440) << QSize(100, 900) << QSize(2560, 1440);
}

void TestDisplayGeometry::fitKeepAspect() {
    QFETCH(QSize, logical);
    QFETCH(QSize, room);
    QFETCH(QSize, canvas);
    QCOMPARE(DisplayGeometry::fitKeepAspect(logical, room), canvas);
}

void TestDisplayGeometry::fitToFrame_data() {
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QSize>("available");
    QTest::addColumn<int>("extra");
    QTest::addColumn<QSize>("window");
    // The window height 972 is 0.9 × 1080. Less the extra 60, that leaves 912 for the picture,
    // whose width at 16:9 is 1621.3, given as 1621.
    QTest::newRow("4K on a 1080p screen")
        << QSize(3840, 2160) << QSize(1920, 1080) << 60 << QSize(1621, 972);
    QTest::newRow("small picture gets the minimum")
        << QSize(320, 200) << QSize(1920, 1080) << 60 << QSize(640, 400);
    // The extra 40 is added to the picture's height: 720 + 40 = 760.
    QTest::newRow("fits without the height limit")
        << QSize(1280, 720) << QSize(1920, 1080) << 40 << QSize(1280, 760);
    QTest::newRow("negative extra counts as 0")
        << QSize(1280, 720) << QSize(1920, 1080) << -5 << QSize(1280, 720);
}

void TestDisplayGeometry::fitToFrame() {
    QFETCH(QSize, frame);
    QFETCH(QSize, available);
    QFETCH(int, extra);
    QFETCH(QSize, window);
    QCOMPARE(DisplayGeometry::fitToFrame(frame, available, extra), window);
}

void TestDisplayGeometry::zoomSteps_data() {
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("delta");
    QTest::addColumn<int>("to");
    // The steps seen in these rows are 50, 75, 100, 125, and then 300 to 400. 400 and 50 are the
    // ends, where a further step stays put.
    QTest::newRow("100 in") << 100 << 1 << 125;
    QTest::newRow("125 out") << 125 << -1 << 100;
    QTest::newRow("300 in") << 300 << 1 << 400;
    QTest::newRow("400 in stays") << 400 << 1 << 400;
    QTest::newRow("50 out stays") << 50 << -1 << 50;
    QTest::newRow("75 out") << 75 << -1 << 50;
    // 110 is not a step, so it is taken as 100 and moves to 125.
    QTest::newRow("unknown counts as 100") << 110 << 1 << 125;
    // INT_MAX and INT_MIN deltas stop at the ends rather than wrapping.
    QTest::newRow("a huge delta stops at the end") << 100 << INT_MAX << 400;
    QTest::newRow("a huge negative delta too") << 100 << INT_MIN << 50;
}

void TestDisplayGeometry::zoomSteps() {
    QFETCH(int, from);
    QFETCH(int, delta);
    QFETCH(int, to);
    QCOMPARE(DisplayGeometry::zoomAfter(from, delta), to);
}

void TestDisplayGeometry::monitorsNotice_data() {
    QTest::addColumn<QJsonObject>("notice");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("index");
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<int>("dpi");
    QTest::addColumn<bool>("changed");
    // The viewer knew 1920 × 1080 at 96 dpi before each notice.
    const QSize known(1920, 1080);
    QTest::newRow("two monitors, new size")
        << QJsonObject{{"count", 2}, {"index", 1}, {"w", 2560}, {"h", 1440}, {"dpi", 96}} << 2 << 1
        << QSize(2560, 1440) << 96 << true;
    // A count of 0 becomes 1, and a notice carrying neither size nor dpi reports no change.
    QTest::newRow("count 0 is one monitor")
        << QJsonObject{{"count", 0}, {"index", 0}} << 1 << 0 << known << 96 << false;
    // The index is clamped into 0 .. count - 1.
    QTest::newRow("index 5 of 2 is the last")
        << QJsonObject{{"count", 2}, {"index", 5}} << 2 << 1 << known << 96 << false;
    QTest::newRow("negative index is the first")
        << QJsonObject{{"count", 3}, {"index", -4}} << 3 << 0 << known << 96 << false;
    QTest::newRow("same size and dpi change nothing")
        << QJsonObject{{"w", 1920}, {"h", 1080}, {"dpi", 96}} << 1 << 0 << known << 96 << false;
    // A new dpi alone is reported as a change, although the size stays.
    QTest::newRow("only the dpi") << QJsonObject{{"dpi", 192}} << 1 << 0 << known << 192 << true;
    // Width and height are only taken together.
    QTest::newRow("one side missing keeps the size")
        << QJsonObject{{"w", 800}} << 1 << 0 << known << 96 << false;
    QTest::newRow("negative size is ignored")
        << QJsonObject{{"w", -800}, {"h", -600}} << 1 << 0 << known << 96 << false;
    // Sides of INT_MAX are refused, so the size stays 1920 x 1080. The dpi of 1 is still taken,
    // and that alone makes the notice a change.
    QTest::newRow("largest int size with dpi 1 keeps the size")
        << QJsonObject{{"w", INT_MAX}, {"h", INT_MAX}, {"dpi", 1}} << 1 << 0 << known << 1 << true;
    // Doubles too large for an int, and a negative dpi, leave every field as it was.
    QTest::newRow("figures beyond an int are ignored")
        << QJsonObject{{"count", 1e300}, {"w", 1e20}, {"h", 5e9}, {"dpi", -1e30}} << 1 << 0 << known
        << 96 << false;
    // JSON strings are not read as numbers, even when they hold digits.
    QTest::newRow("text is ignored") << QJsonObject{{"count", "2"}, {"w", "2560"}, {"h", "1440"}}
                                     << 1 << 0 << known << 96 << false;
}

void TestDisplayGeometry::monitorsNotice() {
    QFETCH(QJsonObject, notice);
    QFETCH(int, count);
    QFETCH(int, index);
    QFETCH(QSize, screen);
    QFETCH(int, dpi);
    QFETCH(bool, changed);
    // Only the size is preset here. The rows show the defaults of count 1, index 0 and dpi 96 for
    // whatever a notice leaves alone.
    DisplayGeometry::Monitors m;
    m.width = 1920;
    m.height = 1080;
    QCOMPARE(DisplayGeometry::applyMonitors(notice, &m), changed);
    QCOMPARE(m.count, count);
    QCOMPARE(m.index, index);
    QCOMPARE(QSize(m.width, m.height), screen);
    QCOMPARE(m.dpi, dpi);
}

// A notice of 16777215 × 16777215 at dpi 1 would be 96 times a widget's
// largest size in display mode 3 (and past any int): the size is not shown,
// and the fit leaves the window as it is.
void TestDisplayGeometry::hugeMonitorWithTinyDpiIsNotShown() {
    DisplayGeometry::Monitors m;
    QVERIFY(DisplayGeometry::applyMonitors(
        QJsonObject{{"w", 16777215}, {"h", 16777215}, {"dpi", 1}}, &m));
    // Mode 3 at dpi 1 multiplies each side by 96 and so yields the invalid size.
    const QSize logical = DisplayGeometry::remoteLogicalSize(QSize(m.width, m.height),
                                                             QSize(1920, 1080), 3, 1.0, m.dpi);
    QVERIFY(!logical.isValid());
    // Mode 2 ignores the dpi and shows the full 16777215 square.
    QCOMPARE(DisplayGeometry::remoteLogicalSize(QSize(m.width, m.height), QSize(), 2, 1.0, m.dpi),
             QSize(16777215, 16777215));
}

VEXORA_TEST_MAIN(TestDisplayGeometry)
#include "tst_DisplayGeometry.moc"
