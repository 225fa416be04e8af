// The product mark and the banner on a real X desktop: where the mark and the
// texts land on the grabbed pixels, the badge's pill, dot colour and text, and
// markup in any text drawn literally.
#include "tests/support/DesktopFixture.h"
#include "tests/widgets/BannerPixels.h"
#include "widgets/BannerWidget.h"
#include "widgets/Logo.h"

#include <QFontMetrics>
#include <QPainter>
#include <QtTest>

#include <cstdlib>
#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

// The banner's fixed height; the badge's pill is centred within it and the text rows sit inside
// it.
constexpr int kHeight = 72;
constexpr int kTextX = 76;  // 72 + 4: the texts start right of the mark

// Starts from the widget's own font so the test measures with the same family the banner paints
// with, and changes only the size and weight.
QFont pointFont(const QWidget& w, int points, int weight = QFont::Normal) {
    QFont f = w.font();
    f.setPointSize(points);
    f.setWeight(static_cast<QFont::Weight>(weight));
    return f;
}

// Allows 2 per channel for gradient rounding and ignores alpha; it is used only for the two end
// columns of the gradient.
bool closeTo(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
           std::abs(a.blue() - b.blue()) <= 2;
}

// Gives every grab the same pixel format, so pixelColor reads and whole-image comparisons of two
// grabs line up.
QImage grabbed(QWidget& w) {
    return w.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// The ink of `text` in `font`, drawn from x = `left`, spans what the font's
// outlines say: markup read as rich text would be far narrower.
void expectTextSpan(const QRect& ink, int left, const QFont& font, const QString& text) {
    // The tight rect is relative to the drawing origin, so adding its left and right to `left`
    // gives the columns where the ink should start and end; 2 px covers antialiasing.
    const QRect tight = QFontMetrics(font).tightBoundingRect(text);
    // A null rect means no ink at all was found in the searched area.
    QVERIFY2(!ink.isNull(), qPrintable(text));
    QVERIFY2(std::abs(ink.left() - (left + tight.left())) <= 2,
             qPrintable(QStringLiteral("%1: ink from %2, outline from %3")
                            .arg(text)
                            .arg(ink.left())
                            .arg(left + tight.left())));
    QVERIFY2(std::abs(ink.right() - (left + tight.right())) <= 2,
             qPrintable(QStringLiteral("%1: ink to %2, outline to %3")
                            .arg(text)
                            .arg(ink.right())
                            .arg(left + tight.right())));
}

// Pill, dot and text of the badge `text` at the banner's right end.
void expectBadge(const QImage& img, const QFont& f, const QString& text, const QColor& dot) {
    // With width 640 and a text advance t = 30: x = 580, the pill spans 564..623 and rows 25..46,
    // leaving 16 px on the right.
    const int w = img.width();
    const int t = QFontMetrics(f).horizontalAdvance(text);
    const int x = w - (t + 30);
    const int y = (kHeight - 22) / 2;
    // The strip from 40 px left of x to the right edge must hold nothing but the pill, which is t
    // + 30 wide and 22 high.
    QCOMPARE(inkBounds(img, QRect(x - 40, 0, w - (x - 40), kHeight)), QRect(x - 16, y, t + 30, 22));
    // Both dot pixels lie 11 to 12 px inside the pill's left edge and in its middle rows.
    QCOMPARE(img.pixelColor(x - 5, y + 10), dot);
    QCOMPARE(img.pixelColor(x - 4, y + 11), dot);
    // The text is drawn from x + 4, and its white ink is searched only inside the pill.
    expectTextSpan(whiteBounds(img, QRect(QPoint(x + 1, y), QPoint(x + t + 12, y + 21))), x + 4, f,
                   text);
}

}  // namespace

// QtTest runs each slot once per row of its _data slot, and it runs cleanup after every one of
// those runs.
class TestBannerWidget : public QObject {
    Q_OBJECT
private slots:
    void cleanup();
    void markFillsItsSquare_data();
    void markFillsItsSquare();
    void markKeepsThePainterState();
    void bannerPlacesMarkAndTexts_data();
    void bannerPlacesMarkAndTexts();
    void badge_data();
    void badge();
    void markupIsDrawnLiterally_data();
    void markupIsDrawnLiterally();

private:
    // Returns nullptr when the window is never exposed, so callers must QVERIFY the result before
    // grabbing.
    BannerWidget* showBanner(int width);

    // The banner is kept alive past the test body so that cleanup can screenshot it before it is
    // released.
    std::unique_ptr<BannerWidget> banner_;
    // The running number keeps screenshot names unique, because rows of one data-driven function
    // share the function name.
    int shot_ = 0;
};

BannerWidget* TestBannerWidget::showBanner(int width) {
    // Assigning a new banner destroys any banner left over from an earlier run.
    banner_ = std::make_unique<BannerWidget>();
    banner_->resize(width, kHeight);
    banner_->show();
    // The grab is only meaningful once the window is mapped and painted on the desktop.
    if (!QTest::qWaitForWindowExposed(banner_.get()))
        return nullptr;
    return banner_.get();
}

void TestBannerWidget::cleanup() {
    // The screenshot is taken while the banner is still shown; the third run of badge, for
    // example, is saved as banner-3-badge.
    DesktopFixture::screenshot(QStringLiteral("banner-%1-%2")
                                   .arg(++shot_)
                                   .arg(QString::fromLatin1(QTest::currentTestFunction())));
    // Closing the window here means the next run starts from a bare desktop.
    banner_.reset();
}

void TestBannerWidget::markFillsItsSquare_data() {
    QTest::addColumn<QRectF>("rect");
    QTest::newRow("48 at 12,12") << QRectF(12, 12, 48, 48);
    // The mark is square with side equal to the width, so this rect's height of 80 is ignored.
    QTest::newRow("height is not used") << QRectF(10, 20, 50, 80);
    QTest::newRow("large") << QRectF(3, 5, 120, 40);
}

void TestBannerWidget::markFillsItsSquare() {
    QFETCH(QRectF, rect);
    const double s = rect.width();
    QImage byRect(160, 160, QImage::Format_ARGB32_Premultiplied);
    byRect.fill(Qt::transparent);
    {
        QPainter p(&byRect);
        drawLogo(&p, rect);
    }
    // The expected height is forced to the width; for (10,20,50,80) the height changes by 50 − 80
    // = −30, giving QRect(10,20,50,50).
    QCOMPARE(opaqueBounds(byRect), rect.toRect().adjusted(0, 0, 0, int(s - rect.height())));
    // The dot and the ring's rightmost point are white; the ring's centre is not.
    const auto at = [&](double fx, double fy) {
        // Fractions are taken of the side s; with rect (12,12,48,48), at(0.72, 0.32) reads pixel
        // (46, 27).
        return byRect.pixelColor(int(rect.x() + fx * s), int(rect.y() + fy * s));
    };
    QCOMPARE(at(0.72, 0.32), QColor(Qt::white));
    QCOMPARE(at(0.46, 0.68), QColor(Qt::white));
    QVERIFY(at(0.32, 0.68) != QColor(Qt::white));

    // The square-by-side overload must paint the same pixels as the rect overload for the same
    // origin and side.
    QImage bySize(byRect.size(), byRect.format());
    bySize.fill(Qt::transparent);
    {
        QPainter p(&bySize);
        drawLogoAt(&p, rect.x(), rect.y(), s);
    }
    QCOMPARE(bySize, byRect);
}

void TestBannerWidget::markKeepsThePainterState() {
    QImage img(100, 100, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    // The painter state is set to non-default values so that any change left behind by drawLogoAt
    // shows up in the checks below.
    QPainter p(&img);
    const QPen pen(Qt::red, 3, Qt::DashLine);
    const QBrush brush(Qt::blue, Qt::Dense4Pattern);
    p.setPen(pen);
    p.setBrush(brush);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setClipRect(QRect(0, 0, 30, 30));
    p.setOpacity(0.5);
    drawLogoAt(&p, 0, 0, 60);
    QCOMPARE(p.pen(), pen);
    QCOMPARE(p.brush(), brush);
    QVERIFY(!p.testRenderHint(QPainter::Antialiasing));
    QVERIFY(p.hasClipping());
    QCOMPARE(p.clipBoundingRect(), QRectF(0, 0, 30, 30));
    QCOMPARE(p.opacity(), 0.5);
    // The painter is ended before its image is read.
    p.end();
    // The caller's clip held while the mark was painted.
    QCOMPARE(opaqueBounds(img), QRect(0, 0, 30, 30));
}

void TestBannerWidget::bannerPlacesMarkAndTexts_data() {
    QTest::addColumn<int>("width");
    QTest::newRow("640") << 640;
    QTest::newRow("narrow") << 420;
    QTest::newRow("wide") << 1100;
}

void TestBannerWidget::bannerPlacesMarkAndTexts() {
    QFETCH(int, width);
    BannerWidget* b = showBanner(width);
    QVERIFY(b);
    QCOMPARE(b->size(), QSize(width, kHeight));
    QCOMPARE(b->minimumHeight(), kHeight);
    QCOMPARE(b->maximumHeight(), kHeight);
    // The size hint stays 640 wide whatever width the banner was resized to.
    QCOMPARE(b->sizeHint(), QSize(640, kHeight));
    const QImage img = grabbed(*b);
    QCOMPARE(img.size(), QSize(width, kHeight));
    // Left of the texts there must be only the 48 px mark at (12,12), which is centred vertically
    // because (72 − 48) / 2 = 12.
    QCOMPARE(inkBounds(img, QRect(0, 0, kTextX, kHeight)), QRect(12, 12, 48, 48));
    // Nothing between the mark and the texts; each text starts at x = 76.
    for (const QRect& rows : {QRect(60, 10, width - 60, 26), QRect(60, 40, width - 60, 22)}) {
        // The bands cover the title rows 10..35 and the subtitle rows 40..61 and start at x = 60,
        // just past the mark, so any stray ink at x 60..75 fails the check.
        const QRect ink = inkBounds(img, rows);
        QVERIFY(!ink.isNull());
        // A margin of 3 px covers the glyph's left side bearing.
        QVERIFY2(ink.left() >= kTextX && ink.left() <= kTextX + 3,
                 qPrintable(QString::number(ink.left())));
    }
    // The gradient runs from cyan at the left to fuchsia at the right.
    QVERIFY(closeTo(img.pixelColor(0, 0), QColor(0x06, 0xB6, 0xD4)));
    // The last column, width − 1, must already carry the right-hand colour.
    QVERIFY(closeTo(img.pixelColor(width - 1, 0), QColor(0xC0, 0x26, 0xD3)));
}

void TestBannerWidget::badge_data() {
    QTest::addColumn<QString>("text1");
    QTest::addColumn<QColor>("colour1");
    QTest::addColumn<bool>("again");
    QTest::addColumn<QString>("text2");
    QTest::addColumn<QColor>("colour2");
    QTest::addColumn<QColor>("dot");  // invalid: no badge
    // Both colours differ from the default green, so the dot shows which colour is in effect.
    const QColor red(220, 38, 38);
    const QColor blue(37, 99, 235);
    // An invalid colour on the first call gives the default green dot.
    QTest::newRow("default colour")
        << "在线" << QColor() << false << "" << QColor() << QColor(0x10, 0xB9, 0x81);
    QTest::newRow("given colour") << "在线" << red << false << "" << QColor() << red;
    // A second call with an invalid colour replaces the text but keeps the red dot.
    QTest::newRow("invalid colour keeps the previous one")
        << "在线" << red << true << "离线 offline" << QColor() << red;
    QTest::newRow("valid colour replaces") << "在线" << red << true << "离线" << blue << blue;
    // Empty text hides the badge even when a valid colour is given.
    QTest::newRow("empty text hides") << "在线" << red << true << "" << blue << QColor();
}

void TestBannerWidget::badge() {
    QFETCH(QString, text1);
    QFETCH(QColor, colour1);
    QFETCH(bool, again);
    QFETCH(QString, text2);
    QFETCH(QColor, colour2);
    QFETCH(QColor, dot);
    BannerWidget* b = showBanner(640);
    QVERIFY(b);
    b->setBadge(text1, colour1);
    if (again)
        b->setBadge(text2, colour2);
    const QImage img = grabbed(*b);
    // With no badge expected, the grab must match a fresh banner of the same size that was never
    // given a badge.
    if (!dot.isValid()) {
        BannerWidget bare;
        bare.resize(b->size());
        QCOMPARE(img, grabbed(bare));
        return;
    }
    // The badge must show the text from the last call.
    expectBadge(img, pointFont(*b, 10), again ? text2 : text1, dot);
}

void TestBannerWidget::markupIsDrawnLiterally_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::newRow("title") << "title"
                           << "<b>x</b>";
    QTest::newRow("subtitle") << "subtitle"
                              << "<i>a</i> &amp; <br>b";
    QTest::newRow("badge") << "badge"
                           << "<font color=red>!</font>";
}

// Each row puts markup into one text field; its ink must be as wide as the literal characters in
// the banner's font.
void TestBannerWidget::markupIsDrawnLiterally() {
    QFETCH(QString, field);
    QFETCH(QString, text);
    BannerWidget* b = showBanner(640);
    QVERIFY(b);
    if (field == QLatin1String("title"))
        b->setTitle(text);
    else if (field == QLatin1String("subtitle"))
        b->setSubtitle(text);
    else
        b->setBadge(text, Qt::white);
    const QImage img = grabbed(*b);
    if (field == QLatin1String("title"))
        expectTextSpan(inkBounds(img, QRect(60, 10, 400, 26)), kTextX,
                       pointFont(*b, 16, QFont::DemiBold), text);
    else if (field == QLatin1String("subtitle"))
        expectTextSpan(inkBounds(img, QRect(60, 40, 400, 22)), kTextX, pointFont(*b, 10), text);
    else
        expectBadge(img, pointFont(*b, 10), text, Qt::white);
}

VEXORA_TEST_DESKTOP_MAIN(TestBannerWidget)
#include "tst_BannerWidget.moc"
