// The programs' widgets under their style sheet on the real X platform, read back
// from the screen: the fonts that a widget is given of its own show at their
// size (glyph height and width measured on screen), and labels and plain
// containers inside boxes and bars show what holds them (backgrounds sampled
// behind labels, in the session toolbar and at the end of its status bar).
#include "agent/AgentMainPage.h"
#include "controller/DeviceDashboard.h"
#include "controller/LoginPage.h"
#include "session/RemoteSessionWindow.h"
#include "tests/support/DesktopFixture.h"
#include "widgets/AboutDialog.h"

#include <QFile>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QSizeGrip>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>

#include <functional>
#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

// Builds a top-level widget and names the part of it that is looked at.
struct Scene {
    std::unique_ptr<QWidget> window;
    QWidget* part = nullptr;
};
using SceneMaker = std::function<Scene()>;

template <class T>
T* findText(QWidget* root, const QString& text) {
    for (T* w : root->findChildren<T*>()) {
        if (w->text() == text)
            return w;
    }
    return nullptr;
}

// What the X server shows of `w` (the screen, not Qt's own rendering).
QImage onScreen(const QWidget* w) {
    const QPoint at = DesktopFixture::serverGlobal(w, QPoint(0, 0));
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, at.x(), at.y(), w->width(), w->height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

QColor dominant(const QImage& image) {
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y) & 0xFFFFFF];
    }
    QRgb best = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            best = it.key();
        }
    }
    return QColor::fromRgb(best);
}

// The box around the text's ink: pixels clearly darker than the background.
QRect inkBox(const QImage& image) {
    const int background = qGray(dominant(image).rgb());
    QRect box;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (background - qGray(image.pixel(x, y)) > 96)
                box |= QRect(x, y, 1, 1);
        }
    }
    return box;
}

bool waitShown(QWidget* w) {
    w->show();
    if (!QTest::qWaitForWindowExposed(w))
        return false;
    DesktopFixture::activate(w);
    QTest::qWait(300);  // let the compositor-free X server take the last paint
    return true;
}

Scene agentPage(const char* part) {
    auto* page = new AgentMainPage;
    page->resize(460, 620);
    page->deviceIdLabel->setText(QStringLiteral("123 456 789"));
    page->passwordEdit->setText(QStringLiteral("12345678"));
    page->passwordEdit->setEchoMode(QLineEdit::Normal);
    Scene s{std::unique_ptr<QWidget>(page), nullptr};
    if (qstrcmp(part, "id") == 0)
        s.part = page->deviceIdLabel;
    else if (qstrcmp(part, "password") == 0)
        s.part = page->passwordEdit;
    else
        s.part = findText<QLabel>(page, QString::fromUtf8(part));
    return s;
}

Scene loginTitle() {
    auto* page = new LoginPage;
    page->resize(700, 560);
    return {std::unique_ptr<QWidget>(page), findText<QLabel>(page, QStringLiteral("运维人员登录"))};
}

Scene dashboardTitle() {
    auto* board = new DeviceDashboard;
    board->resize(900, 500);
    return {std::unique_ptr<QWidget>(board), findText<QLabel>(board, QStringLiteral("我的企业"))};
}

Scene about(bool version) {
    auto* dlg = new AboutDialog;
    QWidget* part = nullptr;
    for (QLabel* l : dlg->findChildren<QLabel*>()) {
        if (version ? l->text().startsWith(QStringLiteral("Vexora远程控制·企业版 "))
                    : l->text() == AboutDialog::makerName())
            part = l;
    }
    return {std::unique_ptr<QWidget>(dlg), part};
}

Scene sessionWindow(const char* part) {
    auto* w = new RemoteSessionWindow(nullptr, QStringLiteral("1"), QStringLiteral("D12345678"));
    w->resize(1100, 640);
    QWidget* found = nullptr;
    if (qstrcmp(part, "grip") == 0) {
        found = w->statusBar()->findChild<QSizeGrip*>();
    } else {
        for (QToolBar* bar : w->findChildren<QToolBar*>()) {
            for (QWidget* c : bar->findChildren<QWidget*>()) {
                const bool spacer = c->metaObject() == &QWidget::staticMetaObject &&
                                    c->sizePolicy().horizontalPolicy() == QSizePolicy::Expanding;
                const bool stats = qobject_cast<QLabel*>(c) && c->parent() == bar;
                if ((qstrcmp(part, "spacer") == 0 && spacer) ||
                    (qstrcmp(part, "stats") == 0 && stats))
                    found = c;
            }
        }
    }
    return {std::unique_ptr<QWidget>(w), found};
}

}  // namespace

Q_DECLARE_METATYPE(SceneMaker)

class ProgramLook : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void widgetFontsShowAtTheirSize_data();
    void widgetFontsShowAtTheirSize();
    void labelsShowTheirHoldersBackground_data();
    void labelsShowTheirHoldersBackground();
};

void ProgramLook::initTestCase() {
    // The sheet as the program entry applies it.
    Q_INIT_RESOURCE(styles);
    QFile qss(QStringLiteral(":/styles.qss"));
    QVERIFY(qss.open(QIODevice::ReadOnly));
    qApp->setStyleSheet(QString::fromUtf8(qss.readAll()));
}

void ProgramLook::widgetFontsShowAtTheirSize_data() {
    QTest::addColumn<SceneMaker>("make");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("points");
    QTest::addColumn<int>("weight");
    QTest::newRow("agent device id")
        << SceneMaker([] { return agentPage("id"); }) << "123 456 789" << 20 << 600;
    QTest::newRow("agent password")
        << SceneMaker([] { return agentPage("password"); }) << "12345678" << 20 << 600;
    QTest::newRow("login title") << SceneMaker(loginTitle) << "运维人员登录" << 15 << 600;
    QTest::newRow("dashboard title") << SceneMaker(dashboardTitle) << "我的企业" << 14 << 700;
    QTest::newRow("about version")
        << SceneMaker([] { return about(true); }) << QString() << 15 << 600;
}

// The ink of the text on screen is as high and as wide as the text in the
// font the widget was given (a 10 pt rendering is about half as high at 20 pt).
void ProgramLook::widgetFontsShowAtTheirSize() {
    QFETCH(SceneMaker, make);
    QFETCH(QString, text);
    QFETCH(int, points);
    QFETCH(int, weight);
    Scene scene = make();
    QVERIFY(scene.part);
    QVERIFY(waitShown(scene.window.get()));
    DesktopFixture::screenshot(QStringLiteral("font-%1").arg(QTest::currentDataTag()));
    if (text.isEmpty())
        text = static_cast<QLabel*>(scene.part)->text();

    QFont expected = scene.part->font();
    expected.setPointSize(points);
    expected.setWeight(static_cast<QFont::Weight>(weight));
    const QRect want = QFontMetrics(expected).tightBoundingRect(text);
    const QRect ink = inkBox(onScreen(scene.part));
    QVERIFY2(!ink.isEmpty(), "no text on screen");
    const QString detail = QStringLiteral("ink %1×%2, %3 pt text %4×%5")
                               .arg(ink.width())
                               .arg(ink.height())
                               .arg(points)
                               .arg(want.width())
                               .arg(want.height());
    QVERIFY2(qAbs(ink.height() - want.height()) <= 2, qPrintable(detail));
    QVERIFY2(qAbs(ink.width() - want.width()) <= want.width() / 20 + 3, qPrintable(detail));
    QCOMPARE(QFontInfo(scene.part->font()).weight(), weight);
}

void ProgramLook::labelsShowTheirHoldersBackground_data() {
    QTest::addColumn<SceneMaker>("make");
    QTest::addColumn<QColor>("expected");
    const QColor white("#FFFFFF");
    QTest::newRow("agent group box label")
        << SceneMaker([] { return agentPage("识别码"); }) << white;
    QTest::newRow("agent device id") << SceneMaker([] { return agentPage("id"); }) << white;
    QTest::newRow("about maker") << SceneMaker([] { return about(false); }) << white;
    QTest::newRow("about version") << SceneMaker([] { return about(true); }) << white;
    const QColor toolbar("#E4E4E7");
    QTest::newRow("session toolbar spacer")
        << SceneMaker([] { return sessionWindow("spacer"); }) << toolbar;
    QTest::newRow("session statistics")
        << SceneMaker([] { return sessionWindow("stats"); }) << toolbar;
    QTest::newRow("session status bar end")
        << SceneMaker([] { return sessionWindow("grip"); }) << QColor("#1E293B");
}

// The colour that covers most of the widget on screen is its holder's.
void ProgramLook::labelsShowTheirHoldersBackground() {
    QFETCH(SceneMaker, make);
    QFETCH(QColor, expected);
    Scene scene = make();
    QVERIFY(scene.part);
    QVERIFY(waitShown(scene.window.get()));
    QVERIFY(scene.part->isVisible());
    DesktopFixture::screenshot(QStringLiteral("background-%1").arg(QTest::currentDataTag()));
    QCOMPARE(dominant(onScreen(scene.part)).name(), expected.name());
}

VEXORA_TEST_DESKTOP_MAIN(ProgramLook)
#include "tst_ProgramLook.moc"
