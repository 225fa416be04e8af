// The programs' style sheet as stored in their resources: compressed, the same
// bytes as the source file, and its rules in effect on the real X platform.
#include "tests/support/DesktopFixture.h"
#include "tests/support/TestEnv.h"

#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResource>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>
#include <QTreeView>

#include <QScreen>
#include <QTreeWidget>

#include <cmath>
#include <functional>
#include <memory>

using WidgetMaker = std::function<QWidget*()>;
Q_DECLARE_METATYPE(WidgetMaker)

class StyleSheetRules : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void storedCompressed();
    void backgrounds_data();
    void backgrounds();
    void selectedRowStandsOut_data();
    void selectedRowStandsOut();
    void comboArrowFieldIsFlat();
};

void StyleSheetRules::initTestCase() {
    Q_INIT_RESOURCE(styles);
    QFile qss(QStringLiteral(":/styles.qss"));
    QVERIFY(qss.open(QIODevice::ReadOnly));
    qApp->setStyleSheet(QString::fromUtf8(qss.readAll()));
}

void StyleSheetRules::storedCompressed() {
    QResource resource(QStringLiteral(":/styles.qss"));
    QVERIFY(resource.isValid());
    QVERIFY(resource.compressionAlgorithm() != QResource::NoCompression);
    QVERIFY(resource.size() < resource.uncompressedSize());
    QFile source(qEnvironmentVariable("VEXORA_SOURCE_DIR") +
                 QStringLiteral("/resources/styles.qss"));
    QVERIFY(source.open(QIODevice::ReadOnly));
    QCOMPARE(resource.uncompressedData(), source.readAll());
}

void StyleSheetRules::backgrounds_data() {
    QTest::addColumn<WidgetMaker>("make");
    QTest::addColumn<QColor>("expected");

    auto button = [](const char* name, bool enabled) {
        return WidgetMaker([name, enabled] {
            auto* b = new QPushButton;
            b->setObjectName(QLatin1String(name));
            b->setEnabled(enabled);
            return b;
        });
    };
    QTest::newRow("plain widget") << WidgetMaker([] { return new QWidget; }) << QColor("#FAFAFC");
    QTest::newRow("button") << button("", true) << QColor("#FFFFFF");
    QTest::newRow("primary button") << button("primary", true) << QColor("#6366F1");
    QTest::newRow("disabled button") << button("", false) << QColor("#F1F5F9");
    QTest::newRow("line edit") << WidgetMaker([] {
        auto* e = new QLineEdit;
        e->setFocusPolicy(Qt::NoFocus);
        return e;
    }) << QColor("#F8FAFC");
    QTest::newRow("focused line edit")
        << WidgetMaker([] { return new QLineEdit; }) << QColor("#FFFFFF");
    QTest::newRow("read-only line edit") << WidgetMaker([] {
        auto* e = new QLineEdit;
        e->setReadOnly(true);
        return e;
    }) << QColor("#F1F5F9");
    QTest::newRow("combo box") << WidgetMaker([] { return new QComboBox; }) << QColor("#FFFFFF");
    QTest::newRow("text editor") << WidgetMaker([] { return new QPlainTextEdit; })
                                 << QColor("#F8FAFC");
    QTest::newRow("tree") << WidgetMaker([] { return new QTreeView; }) << QColor("#FFFFFF");
    QTest::newRow("group box") << WidgetMaker([] { return new QGroupBox; }) << QColor("#FFFFFF");
    QTest::newRow("status bar") << WidgetMaker([] { return new QStatusBar; }) << QColor("#F1F5F9");
    QTest::newRow("tool bar") << WidgetMaker([] { return new QToolBar; }) << QColor("#1E293B");
}

// The colour in the middle of each kind of widget, drawn by Qt from the sheet.
void StyleSheetRules::backgrounds() {
    QFETCH(WidgetMaker, make);
    QFETCH(QColor, expected);
    std::unique_ptr<QWidget> w(make());
    w->resize(240, 80);
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    const QImage image = w->grab().toImage();
    const QColor centre = image.pixelColor(image.width() / 2, image.height() / 2);
    QCOMPARE(centre.name(), expected.name());
}

namespace {

// What the X server shows of `w`.
QImage onScreen(const QWidget* w) {
    const QPoint at = vexora::test::DesktopFixture::serverGlobal(w, QPoint(0, 0));
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, at.x(), at.y(), w->width(), w->height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

double luminance(const QColor& c) {
    const auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

}  // namespace

void StyleSheetRules::selectedRowStandsOut_data() {
    QTest::addColumn<bool>("focused");
    QTest::newRow("list has the focus") << true;
    QTest::newRow("focus elsewhere") << false;
}

// The chosen row of a work list, on the screen: clearly set off from the white
// rows (a contrast ratio a user sees at a glance) and still of the indigo family.
void StyleSheetRules::selectedRowStandsOut() {
    QFETCH(bool, focused);
    QWidget window;
    auto* tree = new QTreeWidget(&window);
    auto* other = new QLineEdit(&window);
    tree->setGeometry(10, 10, 400, 200);
    other->setGeometry(10, 220, 400, 30);
    tree->setHeaderLabels({QStringLiteral("企业"), QStringLiteral("设备")});
    for (int i = 0; i < 4; ++i)
        new QTreeWidgetItem(tree, {QStringLiteral("一号店"), QStringLiteral("收银台")});
    tree->setCurrentItem(tree->topLevelItem(1));
    window.resize(420, 260);
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    if (focused)
        tree->setFocus();
    else
        other->setFocus();
    QTest::qWait(300);
    vexora::test::DesktopFixture::screenshot(QStringLiteral("selection-") +
                                             QTest::currentDataTag());
    const QRect row = tree->visualItemRect(tree->topLevelItem(1));
    const QImage image = onScreen(tree->viewport());
    // Far right of the row: past the text, inside the selection.
    const QColor selected = image.pixelColor(row.right() - 4, row.center().y());
    const QColor plain = image.pixelColor(row.right() - 4, row.center().y() + row.height() * 2);
    QCOMPARE(plain.name(), QStringLiteral("#ffffff"));
    const double ratio = (luminance(plain) + 0.05) / (luminance(selected) + 0.05);
    QVERIFY2(ratio >= 1.3,
             qPrintable(QStringLiteral("%1 against white: %2").arg(selected.name()).arg(ratio)));
    QVERIFY2(selected.hsvHue() >= 220 && selected.hsvHue() <= 250, qPrintable(selected.name()));
}

// The drop-down field of a combo box keeps the box's white inside its rounded
// border: no dark bevel square of the platform look around the arrow.
void StyleSheetRules::comboArrowFieldIsFlat() {
    QWidget window;
    auto* combo = new QComboBox(&window);
    combo->addItems({QStringLiteral("自动"), QStringLiteral("高清")});
    combo->setGeometry(20, 20, 200, 36);
    window.resize(240, 80);
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTest::qWait(300);
    vexora::test::DesktopFixture::screenshot(QStringLiteral("combo"));
    const QImage image = onScreen(combo);
    // The arrow's side, edges included. The sheet's colours there are all tinted
    // (slate border and arrow, indigo hover border, white); the platform bevel is
    // drawn in neutral greys.
    int bevel = 0;
    int arrow = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = image.width() - 28; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const bool neutral = qAbs(c.red() - c.green()) <= 3 && qAbs(c.green() - c.blue()) <= 3;
            bevel += neutral && qGray(c.rgb()) < 200 ? 1 : 0;
            arrow +=
                qGray(c.rgb()) < 180 && x < image.width() - 4 && y > 3 && y < image.height() - 4;
        }
    }
    QVERIFY2(bevel == 0, qPrintable(QStringLiteral("%1 pixels of a grey bevel").arg(bevel)));
    QVERIFY2(arrow >= 12, qPrintable(QStringLiteral("arrow of %1 pixels").arg(arrow)));
}

VEXORA_TEST_DESKTOP_MAIN(StyleSheetRules)
#include "tst_StyleSheet.moc"
