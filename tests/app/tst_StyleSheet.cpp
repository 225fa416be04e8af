// The programs' style sheet as stored in their resources: compressed, the same
// bytes as the source file, and its rules in effect on the real X platform.
#include "tests/support/DesktopFixture.h"
#include "tests/support/TestEnv.h"

#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenu>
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
    void menuIsFramedAndMarksTheHoveredEntry();
    void focusedButtonHasNoPatchBehindItsLabel();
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

// A menu over a white list: its edge is drawn in a colour of its own, and the
// entry under the pointer is filled, the others not.
void StyleSheetRules::menuIsFramedAndMarksTheHoveredEntry() {
    QWidget window;
    window.setObjectName(QStringLiteral("whiteList"));
    window.setStyleSheet(QStringLiteral("#whiteList { background:#FFFFFF; }"));
    window.resize(420, 320);
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QMenu menu(&window);
    QAction* first = menu.addAction(QStringLiteral("打开"));
    QAction* second = menu.addAction(QStringLiteral("下载到…"));
    menu.addSeparator();
    menu.addAction(QStringLiteral("删除"));
    menu.popup(vexora::test::DesktopFixture::serverGlobal(&window, QPoint(60, 40)));
    QVERIFY(QTest::qWaitForWindowExposed(&menu));
    const QRect hovered = menu.actionGeometry(second);
    const QPoint over = vexora::test::DesktopFixture::serverGlobal(&menu, hovered.center());
    QVERIFY(vexora::test::DesktopFixture::xdotool(
        {QStringLiteral("mousemove"), QString::number(over.x()), QString::number(over.y())}));
    QTRY_COMPARE(menu.activeAction(), second);
    QTest::qWait(300);
    vexora::test::DesktopFixture::screenshot(QStringLiteral("menu-hover"));
    const QImage image = onScreen(&menu);
    const QColor edge = image.pixelColor(0, image.height() / 2);
    QVERIFY2(edge.name() != QStringLiteral("#ffffff"), qPrintable(edge.name()));
    const double ratio = (luminance(QColor(Qt::white)) + 0.05) / (luminance(edge) + 0.05);
    QVERIFY2(ratio >= 1.3, qPrintable(QStringLiteral("edge %1: %2").arg(edge.name()).arg(ratio)));
    // Far right of each entry: past the text.
    const auto fill = [&](QAction* a) {
        const QRect r = menu.actionGeometry(a);
        return image.pixelColor(r.right() - 6, r.center().y());
    };
    QCOMPARE(fill(first).name(), QStringLiteral("#ffffff"));
    QVERIFY2(fill(second).name() != QStringLiteral("#ffffff"), qPrintable(fill(second).name()));
    QVERIFY2(fill(second).hsvHue() >= 220 && fill(second).hsvHue() <= 250,
             qPrintable(fill(second).name()));
    menu.close();
}

// A button with the keyboard focus, on the screen: no tinted patch between its
// border and its label (the label's own anti-aliased edges are slate, not blue).
void StyleSheetRules::focusedButtonHasNoPatchBehindItsLabel() {
    QWidget window;
    auto* button = new QPushButton(QStringLiteral("退出登录"), &window);
    auto* other = new QPushButton(QStringLiteral("设置"), &window);
    button->setGeometry(20, 20, 160, 36);
    other->setGeometry(200, 20, 120, 36);
    window.resize(340, 80);
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    // The focus comes by the Tab key: the platform look marks only a focus
    // that the keyboard moved.
    other->setFocus();
    QTRY_VERIFY(other->hasFocus());
    QVERIFY(vexora::test::DesktopFixture::key(QStringLiteral("Tab")));
    QTRY_VERIFY(button->hasFocus());
    // The pointer away from both, so neither is hovered.
    const QPoint away = vexora::test::DesktopFixture::serverGlobal(&window, QPoint(330, 75));
    QVERIFY(vexora::test::DesktopFixture::xdotool(
        {QStringLiteral("mousemove"), QString::number(away.x()), QString::number(away.y())}));
    QTest::qWait(300);
    vexora::test::DesktopFixture::screenshot(QStringLiteral("button-focus"));
    const QImage image = onScreen(button);
    int tinted = 0;
    for (int y = 5; y < image.height() - 5; ++y) {
        for (int x = 10; x < image.width() - 10; ++x) {
            const QColor c = image.pixelColor(x, y);
            tinted += c.blue() - c.red() > 40 ? 1 : 0;
        }
    }
    QVERIFY2(tinted == 0, qPrintable(QStringLiteral("%1 tinted pixels").arg(tinted)));
    // Still told apart from the button without the focus: by its border.
    const QColor focusedEdge = image.pixelColor(image.width() / 2, 0);
    const QColor plainEdge = onScreen(other).pixelColor(other->width() / 2, 0);
    QVERIFY2(focusedEdge != plainEdge, qPrintable(focusedEdge.name()));
}

VEXORA_TEST_DESKTOP_MAIN(StyleSheetRules)
#include "tst_StyleSheet.moc"
