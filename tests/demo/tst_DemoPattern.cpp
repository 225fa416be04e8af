// The demo's known picture: the bitmap that xsetroot shows is the pattern, and
// the sample check accepts the pattern as a viewer shows it (scaled, slightly
// off in colour) but not a mirrored, turned, shifted or recoloured one.
#include "tests/demo/DemoPattern.h"
#include "tests/support/TestMain.h"

#include <QPainter>
#include <QtTest>

using namespace vexora::test;

namespace {

// The canvas rectangle that screen() scales the picture into, and the area most rows pass to the
// sample check; the "canvas placed elsewhere" row moves it by (60, 40) so that the check samples
// the wrong pixels.
const QRect kArea(83, 20, 1116, 698);

// Builds the reference picture at its own size, one pixel per DemoPattern::at() value, with no
// scaling; every data row starts from this image.
QImage pattern() {
    QImage img(DemoPattern::size(), QImage::Format_RGB32);
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x)
            img.setPixel(x, y, DemoPattern::at(x, y).rgb());
    }
    return img;
}

// A desktop screenshot with `picture` scaled into kArea, as a viewer draws it.
QImage screen(const QImage& picture) {
    // A flat grey desktop of 1280 by 800, so that only kArea carries the picture.
    QImage shot(1280, 800, QImage::Format_RGB32);
    shot.fill(QColor(0x40, 0x40, 0x48));
    QPainter p(&shot);
    // Smooth scaling blends colours where cells meet, as a viewer's scaling would, so the check
    // has to accept edge pixels that match neither colour exactly.
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(kArea, picture);
    return shot;
}

// Filling with the background first makes the dx uncovered columns on the left read as background;
// the picture's last dx columns fall off the right edge.
QImage shifted(const QImage& img, int dx) {
    QImage out(img.size(), img.format());
    out.fill(DemoPattern::background());
    QPainter(&out).drawImage(dx, 0, img);
    return out;
}

// Raises red and blue by `delta` and lowers green by it, clamped to 0..255; with delta 30, (200,
// 100, 50) becomes (230, 70, 80). The rows use 30, which must pass, and 80, which must fail.
QImage tinted(QImage img, int delta) {
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            const QRgb c = img.pixel(x, y);
            img.setPixel(x, y,
                         qRgb(qBound(0, qRed(c) + delta, 255), qBound(0, qGreen(c) - delta, 255),
                              qBound(0, qBlue(c) + delta, 255)));
        }
    }
    return img;
}

// The comparison is exact: a pixel equal to the foreground becomes the background, and any other
// pixel becomes the foreground.
QImage swapped(QImage img) {
    const QRgb fg = DemoPattern::foreground().rgb();
    const QRgb bg = DemoPattern::background().rgb();
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x)
            img.setPixel(x, y, img.pixel(x, y) == fg ? bg : fg);
    }
    return img;
}

}  // namespace

class TestDemoPattern : public QObject {
    Q_OBJECT
private slots:
    void bitmapIsThePattern();
    void sampleCheck_data();
    void sampleCheck();
};

// Counts every disagreeing pixel instead of stopping at the first, so a failure reports how many
// there are.
void TestDemoPattern::bitmapIsThePattern() {
    const QImage xbm = QImage::fromData(DemoPattern::xbm(), "XBM");
    QCOMPARE(xbm.size(), DemoPattern::size());
    int wrong = 0;
    for (int y = 0; y < xbm.height(); ++y) {
        for (int x = 0; x < xbm.width(); ++x) {
            // A set bit reads as black and is drawn in the foreground colour.
            const bool set = xbm.pixel(x, y) == qRgb(0, 0, 0);
            wrong += set != (DemoPattern::at(x, y) == DemoPattern::foreground());
        }
    }
    QCOMPARE(wrong, 0);
    // Both colours cover the screen in equal parts, bar the corner block.
    QCOMPARE(DemoPattern::at(0, 0), DemoPattern::foreground());
    // The pixel one cell to the right and one cell down has the origin's colour, and the top-right
    // pixel has the other colour.
    QCOMPARE(DemoPattern::at(DemoPattern::kCellWidth, DemoPattern::kCellHeight),
             DemoPattern::foreground());
    QCOMPARE(DemoPattern::at(DemoPattern::kWidth - 1, 0), DemoPattern::background());
}

// Each true row is something a viewer could show; each false row changes one thing about the
// picture, the area or the screenshot.
void TestDemoPattern::sampleCheck_data() {
    QTest::addColumn<QImage>("shot");
    QTest::addColumn<QRect>("area");
    QTest::addColumn<bool>("matches");
    const QImage p = pattern();
    QTest::newRow("scaled into the canvas") << screen(p) << kArea << true;
    QTest::newRow("colours off by 30") << screen(tinted(p, 30)) << kArea << true;
    // Here the shot is the pattern itself and the area is its full rectangle, so no smoothing is
    // involved.
    QTest::newRow("unscaled, whole screen") << p << QRect(QPoint(0, 0), p.size()) << true;
    QTest::newRow("mirrored") << screen(p.mirrored(true, false)) << kArea << false;
    QTest::newRow("turned half round") << screen(p.mirrored(true, true)) << kArea << false;
    QTest::newRow("shifted by a cell")
        << screen(shifted(p, DemoPattern::kCellWidth)) << kArea << false;
    QTest::newRow("colours swapped") << screen(swapped(p)) << kArea << false;
    QTest::newRow("colours off by 80") << screen(tinted(p, 80)) << kArea << false;
    QTest::newRow("canvas placed elsewhere") << screen(p) << kArea.translated(60, 40) << false;
    QTest::newRow("no canvas yet") << screen(p) << QRect() << false;
    QTest::newRow("no screenshot") << QImage() << kArea << false;
}

void TestDemoPattern::sampleCheck() {
    QFETCH(QImage, shot);
    QFETCH(QRect, area);
    QFETCH(bool, matches);
    QString first;
    // mismatches() returns the number of misses and writes a description of the first one into
    // `first`, which the failure message prints.
    const int misses = DemoPattern::mismatches(shot, area, &first);
    if (matches)
        QVERIFY2(misses == 0, qPrintable(QString::number(misses) + " misses, first " + first));
    else
        QVERIFY2(misses > 0 && !first.isEmpty(), "a wrong picture passed");
}

VEXORA_TEST_MAIN(TestDemoPattern)
#include "tst_DemoPattern.moc"
