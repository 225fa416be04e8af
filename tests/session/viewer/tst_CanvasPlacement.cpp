// Where the session canvas draws the picture, its scroll ranges, and pointer
// positions as fractions of the drawn picture.
#include "session/viewer/CanvasPlacement.h"
#include "tests/support/TestMain.h"

#include <QtTest>

using namespace vexora;

// The placement rows run through the pure functions of CanvasPlacement on one fixed 1000 x 1000
// widget, and the pointer rows check fractions against a rectangle that placement produced.
class TestCanvasPlacement : public QObject {
    Q_OBJECT
private slots:
    void placement_data();
    void placement();
    void pointer_data();
    void pointer();
};

void TestCanvasPlacement::placement_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QSize>("remote");
    QTest::addColumn<int>("zoom");
    QTest::addColumn<QPoint>("scroll");
    QTest::addColumn<QRect>("drawn");
    QTest::addColumn<QSize>("ranges");
    const QSize hd(1920, 1080);
    // Fit scales 1920 x 1080 by 1000 / 1920 to 1000 x 562 and centres it vertically: (1000 - 562)
    // / 2 = 219 pixels above.
    QTest::newRow("fit") << 0 << hd << QSize() << 100 << QPoint() << QRect(0, 219, 1000, 562)
                         << QSize(0, 0);
    // At zoom 200 the fitted picture doubles to 2000 x 1124. The ranges are its overhang past the
    // widget, 1000 x 124, and a scroll of (500, 62) moves the picture left and up by as much.
    QTest::newRow("fit zoom 200, scrolled to the middle")
        << 0 << hd << QSize() << 200 << QPoint(500, 62) << QRect(-500, -62, 2000, 1124)
        << QSize(1000, 124);
    QTest::newRow("fit enlarges a small picture")
        << 0 << QSize(500, 250) << QSize() << 100 << QPoint() << QRect(0, 250, 1000, 500)
        << QSize(0, 0);
    QTest::newRow("stretch") << 1 << hd << QSize() << 100 << QPoint() << QRect(0, 0, 1000, 1000)
                             << QSize(0, 0);
    // Mode 2 draws at the remote logical size without scaling and centres it: (1000 - 800) / 2 =
    // 100 and (1000 - 600) / 2 = 200.
    QTest::newRow("logical 800x600") << 2 << hd << QSize(800, 600) << 100 << QPoint()
                                     << QRect(100, 200, 800, 600) << QSize(0, 0);
    // Mode 3 shrinks a logical size larger than the widget by 1000 / 1600, giving 1000 x 750 at y
    // = (1000 - 750) / 2 = 125.
    QTest::newRow("logical 1600x1200 shrunk") << 3 << hd << QSize(1600, 1200) << 100 << QPoint()
                                              << QRect(0, 125, 1000, 750) << QSize(0, 0);
    // A zero remote size falls back to the picture's own 640 x 480, centred at (180, 260).
    QTest::newRow("logical unknown: picture size, shrunk")
        << 2 << QSize(640, 480) << QSize(0, 0) << 100 << QPoint() << QRect(180, 260, 640, 480)
        << QSize(0, 0);
    // Zoom 50 halves the stretched picture to 500 x 500 and centres it. With no overhang both
    // ranges are zero, so the scroll of 7 moves nothing.
    QTest::newRow("zoom 50 centred")
        << 1 << hd << QSize() << 50 << QPoint(7, 7) << QRect(250, 250, 500, 500) << QSize(0, 0);
}

void TestCanvasPlacement::placement() {
    QFETCH(int, mode);
    QFETCH(QSize, picture);
    QFETCH(QSize, remote);
    QFETCH(int, zoom);
    QFETCH(QPoint, scroll);
    QFETCH(QRect, drawn);
    QFETCH(QSize, ranges);
    CanvasPlacement::Input in;
    in.displayMode = mode;
    in.widget = QSize(1000, 1000);
    in.picture = picture;
    in.remoteLogical = remote;
    in.zoomPercent = zoom;
    in.scrollX = scroll.x();
    in.scrollY = scroll.y();
    QCOMPARE(CanvasPlacement::drawn(in), drawn);
    QCOMPARE(CanvasPlacement::scrollRanges(in), ranges);
}

void TestCanvasPlacement::pointer_data() {
    QTest::addColumn<QRect>("rect");
    QTest::addColumn<QPointF>("pos");
    QTest::addColumn<bool>("inside");
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");
    const QRect r(0, 219, 1000, 562);
    QTest::newRow("top left") << r << QPointF(0, 219) << true << 0.0 << 0.0;
    // x is 999 / 1000 and y is (500 - 219) / 562: the point's offset from the rectangle's top left
    // over the rectangle's size.
    QTest::newRow("last column") << r << QPointF(999, 500) << true << 0.999 << 281.0 / 562;
    QTest::newRow("letterbox") << r << QPointF(500, 100) << false << 0.0 << 0.0;
    QTest::newRow("no picture") << QRect() << QPointF(0, 0) << false << 0.0 << 0.0;
}

void TestCanvasPlacement::pointer() {
    QFETCH(QRect, rect);
    QFETCH(QPointF, pos);
    QFETCH(bool, inside);
    QFETCH(double, x);
    QFETCH(double, y);
    // Start values that are never checked when the point is outside.
    double gx = -1, gy = -1;
    QCOMPARE(CanvasPlacement::pointerFraction(rect, pos, &gx, &gy), inside);
    if (inside) {
        QCOMPARE(gx, x);
        QCOMPARE(gy, y);
        // A point inside the rectangle never gives a fraction above 1, even in the last pixel
        // column.
        QVERIFY(gx <= 1.0 && gy <= 1.0);
    }
}

VEXORA_TEST_MAIN(TestCanvasPlacement)
#include "tst_CanvasPlacement.moc"
