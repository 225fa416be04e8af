// The About dialog on a real X desktop, driven by real X input: the version
// line for each role, the banner's mark and texts, the close button, dragging
// the frameless window by its banner, the log upload through the nearest
// ancestor that offers it, and the two links.
#include "core/App.h"
#include "core/CafeConfig.h"
#include "core/Version.h"
#include "tests/session/fixtures/BrowserDriver.h"
#include "tests/support/DesktopFixture.h"
#include "tests/widgets/BannerPixels.h"
#include "widgets/AboutDialog.h"

#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>
#include <QWindow>
#include <QtTest>

#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = 20000;
const QPoint kDialogAt(420, 260);

// An owner window that offers the upload, as the main windows do.
class UploadWindow : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    int calls = 0;
public slots:
    bool uploadLogToServer() {
        ++calls;
        return true;
    }
};

// A method of that name that takes an argument is not the upload.
class ArgumentUploadWindow : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    int calls = 0;
public slots:
    bool uploadLogToServer(int) {
        ++calls;
        return true;
    }
};

template <typename T>
T* findByText(QWidget* root, const QString& text) {
    for (T* w : root->findChildren<T*>()) {
        if (w->text() == text)
            return w;
    }
    return nullptr;
}

QLabel* versionLabel(QWidget* root) {
    for (QLabel* l : root->findChildren<QLabel*>()) {
        if (l->text().startsWith(QStringLiteral("Vexora远程控制·企业版 ")))
            return l;
    }
    return nullptr;
}

QLabel* linkTo(QWidget* root, const QString& target) {
    for (QLabel* l : root->findChildren<QLabel*>()) {
        if (l->text().contains(QStringLiteral("href=\"%1\"").arg(target)))
            return l;
    }
    return nullptr;
}

// Where the X server has the window `w`, for comparing with what Qt believes.
QPoint positionOnX(QWidget* w) {
    QProcess p;
    p.start(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"),
                                        QStringLiteral("--shell"), QString::number(w->winId())});
    if (!p.waitForFinished(kWaitMs))
        return QPoint(-1, -1);
    QPoint at(-1, -1);
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
        if (line.startsWith("X="))
            at.setX(line.mid(2).toInt());
        else if (line.startsWith("Y="))
            at.setY(line.mid(2).toInt());
    }
    return at;
}

// Presses `button` on `w` at `from`, moves the pointer by `by` and releases.
bool drag(QWidget* w, QPoint from, QPoint by, int button) {
    const QPoint g = w->mapToGlobal(from);
    const QString b = QString::number(button);
    return DesktopFixture::xdotool(
               {"mousemove", "--sync", QString::number(g.x()), QString::number(g.y())}) &&
           DesktopFixture::xdotool({"mousedown", b}) &&
           DesktopFixture::xdotool({"mousemove", "--sync", QString::number(g.x() + by.x()),
                                    QString::number(g.y() + by.y())}) &&
           DesktopFixture::xdotool({"mouseup", b});
}

}  // namespace

class TestAboutDialog : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void versionLineNamesTheRole_data();
    void versionLineNamesTheRole();
    void bannerPlacesMarkAndTexts();
    void closeButtonFollowsTheBanner_data();
    void closeButtonFollowsTheBanner();
    void dragByTheBanner_data();
    void dragByTheBanner();
    void uploadAsksTheNearestAncestor_data();
    void uploadAsksTheNearestAncestor();
    void uploadWithoutTheMethod_data();
    void uploadWithoutTheMethod();
    void linksOpenInTheBrowser_data();
    void linksOpenInTheBrowser();

private:
    // Opens the dialog (window-modal, as the main windows run it) under `parent`.
    AboutDialog* openDialog(QWidget* parent);
    QStringList opened() const;

    QTemporaryDir openerDir_;
    QString openedFile_;
    std::unique_ptr<QWidget> owner_;
    std::unique_ptr<AboutDialog> orphan_;
    int shot_ = 0;
};

void TestAboutDialog::initTestCase() {
    // The machine has no desktop opener: a recording "xdg-open" first in PATH
    // stands in for it and notes each URL the dialog asks the desktop to open.
    QVERIFY(openerDir_.isValid());
    openedFile_ = openerDir_.filePath(QStringLiteral("opened.txt"));
    const QString script = openerDir_.filePath(QStringLiteral("xdg-open"));
    QFile f(script);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '%1'\n").arg(openedFile_).toUtf8());
    f.close();
    QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    qputenv("PATH", openerDir_.path().toUtf8() + ':' + qgetenv("PATH"));
}

void TestAboutDialog::init() {
    // Away from where the last case clicked: a move with --sync to where the
    // pointer already is waits for motion that never comes.
    QVERIFY(DesktopFixture::xdotool(
        {QStringLiteral("mousemove"), QStringLiteral("0"), QStringLiteral("0")}));
    initApp(static_cast<int>(AppRole::Controller), {});
    QFile::remove(openedFile_);
}

void TestAboutDialog::cleanup() {
    DesktopFixture::screenshot(QStringLiteral("about-%1-%2")
                                   .arg(++shot_)
                                   .arg(QString::fromLatin1(QTest::currentTestFunction())));
    orphan_.reset();
    owner_.reset();
}

AboutDialog* TestAboutDialog::openDialog(QWidget* parent) {
    AboutDialog* d = nullptr;
    if (parent) {
        parent->window()->resize(700, 500);
        parent->window()->show();
        if (!QTest::qWaitForWindowExposed(parent->window()))
            return nullptr;
        d = new AboutDialog(parent);
    } else {
        orphan_ = std::make_unique<AboutDialog>();
        d = orphan_.get();
    }
    // A set position is kept by the window manager, and global positions of
    // the clicks below are only right once Qt and the X server agree on it.
    d->move(kDialogAt);
    d->open();
    if (!QTest::qWaitForWindowExposed(d) || !DesktopFixture::activate(d))
        return nullptr;
    if (!QTest::qWaitFor([d] { return d->pos() == kDialogAt && positionOnX(d) == kDialogAt; },
                         kWaitMs))
        return nullptr;
    return d;
}

QStringList TestAboutDialog::opened() const {
    QFile f(openedFile_);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void TestAboutDialog::versionLineNamesTheRole_data() {
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("word");
    QTest::newRow("controller") << static_cast<int>(AppRole::Controller) << "控制端";
    QTest::newRow("agent") << static_cast<int>(AppRole::Agent) << "被控端";
}

void TestAboutDialog::versionLineNamesTheRole() {
    QFETCH(int, role);
    QFETCH(QString, word);
    initApp(role, {});
    AboutDialog* d = openDialog(nullptr);
    QVERIFY(d);
    QVERIFY(d->windowFlags().testFlag(Qt::FramelessWindowHint));
    QCOMPARE(d->size(), QSize(540, 280));
    QLabel* version = versionLabel(d);
    QVERIFY(version);
    QCOMPARE(
        version->text(),
        QStringLiteral("Vexora远程控制·企业版 %1  v%2 (Linux)").arg(word, QLatin1String(kVersion)));
    QCOMPARE(QLatin1String(kVersion), QLatin1String("1.5.15"));
    QCOMPARE(version->font().pointSize(), 15);
    QCOMPARE(version->font().weight(), QFont::DemiBold);
    // Own texts, shown as they are.
    QCOMPARE(version->textFormat(), Qt::PlainText);
    QLabel* maker = findByText<QLabel>(d, AboutDialog::makerName());
    QVERIFY(maker);
    QCOMPARE(maker->textFormat(), Qt::PlainText);
    QVERIFY(maker->isVisible());
}

void TestAboutDialog::bannerPlacesMarkAndTexts() {
    AboutDialog* d = openDialog(nullptr);
    QVERIFY(d);
    QPushButton* close = findByText<QPushButton>(d, QStringLiteral("×"));
    QVERIFY(close);
    QWidget* banner = close->parentWidget();
    QCOMPARE(banner->geometry(), QRect(0, 0, 540, 78));
    const QImage img = banner->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(inkBounds(img, QRect(0, 0, 72, 78)), QRect(14, 17, 44, 44));
    for (const QRect& rows : {QRect(58, 10, 430, 28), QRect(58, 38, 430, 22)}) {
        const QRect ink = inkBounds(img, rows);
        QVERIFY(!ink.isNull());
        QVERIFY2(ink.left() >= 72 && ink.left() <= 75, qPrintable(QString::number(ink.left())));
    }
}

void TestAboutDialog::closeButtonFollowsTheBanner_data() {
    QTest::addColumn<int>("width");
    QTest::newRow("as laid out") << 540;
    QTest::newRow("narrower") << 470;
    QTest::newRow("narrowest") << 300;
}

void TestAboutDialog::closeButtonFollowsTheBanner() {
    QFETCH(int, width);
    owner_ = std::make_unique<QWidget>();
    AboutDialog* d = openDialog(owner_.get());
    QVERIFY(d);
    QPushButton* close = findByText<QPushButton>(d, QStringLiteral("×"));
    QVERIFY(close);
    QWidget* banner = close->parentWidget();
    banner->resize(width, 78);
    QCOMPARE(close->geometry(), QRect(width - 44, 8, 36, 36));
    // Back to the dialog's width, where the layout keeps it, and closed by a click.
    banner->resize(d->width(), 78);
    QCOMPARE(close->geometry(), QRect(d->width() - 44, 8, 36, 36));
    QVERIFY(BrowserDriver::click(close, close->rect().center()));
    QTRY_VERIFY_WITH_TIMEOUT(!d->isVisible(), kWaitMs);
    QCOMPARE(d->result(), int(QDialog::Accepted));
}

void TestAboutDialog::dragByTheBanner_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("moves");
    QTest::newRow("left button") << 1 << true;
    QTest::newRow("right button") << 3 << false;
}

void TestAboutDialog::dragByTheBanner() {
    QFETCH(int, button);
    QFETCH(bool, moves);
    AboutDialog* d = openDialog(nullptr);
    QVERIFY(d);
    QWidget* banner = findByText<QPushButton>(d, QStringLiteral("×"))->parentWidget();
    const QPoint start = d->pos();
    const QPoint by(-130, 95);
    QVERIFY(drag(banner, QPoint(200, 40), by, button));
    // A left drag after it marks the end: the window ends where that drag
    // alone takes it, plus the first drag only when that one moves it.
    const QPoint marker(60, -45);
    QVERIFY(drag(banner, QPoint(150, 30), marker, 1));
    const QPoint expected = start + (moves ? by : QPoint()) + marker;
    QTRY_COMPARE_WITH_TIMEOUT(d->pos(), expected, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(positionOnX(d), expected, kWaitMs);
    DesktopFixture::screenshot(QStringLiteral("about-%1-dragged").arg(shot_ + 1));
    QVERIFY(d->isVisible());
}

void TestAboutDialog::uploadAsksTheNearestAncestor_data() {
    QTest::addColumn<bool>("topOffers");
    QTest::addColumn<bool>("parentOffers");
    QTest::addColumn<int>("topCalls");
    QTest::addColumn<int>("parentCalls");
    QTest::newRow("parent") << false << true << 0 << 1;
    QTest::newRow("grandparent") << true << false << 1 << 0;
    QTest::newRow("both: the parent") << true << true << 0 << 1;
}

void TestAboutDialog::uploadAsksTheNearestAncestor() {
    QFETCH(bool, topOffers);
    QFETCH(bool, parentOffers);
    QFETCH(int, topCalls);
    QFETCH(int, parentCalls);
    if (topOffers)
        owner_ = std::make_unique<UploadWindow>();
    else
        owner_ = std::make_unique<QWidget>();
    QWidget* parent = parentOffers ? new UploadWindow(owner_.get()) : new QWidget(owner_.get());
    const auto calls = [](QWidget* w) {
        auto* u = qobject_cast<UploadWindow*>(w);
        return u ? u->calls : 0;
    };
    AboutDialog* d = openDialog(parent);
    QVERIFY(d);
    QVERIFY(BrowserDriver::clickButton(d, QStringLiteral("上传日志")));
    QTRY_VERIFY_WITH_TIMEOUT(!d->isVisible(), kWaitMs);
    QCOMPARE(d->result(), int(QDialog::Accepted));
    QCOMPARE(calls(owner_.get()), topCalls);
    QCOMPARE(calls(parent), parentCalls);
}

void TestAboutDialog::uploadWithoutTheMethod_data() {
    QTest::addColumn<QString>("owner");
    QTest::newRow("no parent") << "";
    QTest::newRow("parent without it") << "plain";
    QTest::newRow("method with an argument") << "argument";
}

void TestAboutDialog::uploadWithoutTheMethod() {
    QFETCH(QString, owner);
    ArgumentUploadWindow* withArgument = nullptr;
    if (owner == QLatin1String("plain")) {
        owner_ = std::make_unique<QWidget>();
    } else if (owner == QLatin1String("argument")) {
        withArgument = new ArgumentUploadWindow;
        owner_.reset(withArgument);
    }
    AboutDialog* d = openDialog(owner_.get());
    QVERIFY(d);
    // Shared with the timer, which may outlive this function when it fails.
    struct Answer {
        QString title;
        QString text;
        bool clicked = false;
        int result = 0;
    };
    auto answer = std::make_shared<Answer>();
    const int shot = shot_ + 1;
    BrowserDriver::whenReady(d, [answer, shot] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->windowHandle() || !box->windowHandle()->isExposed())
            return false;
        // The box runs its own loop inside the click's handler: should the OK
        // below go astray, it is closed from here, which the test then notices.
        QTimer::singleShot(kWaitMs, box, [box] { box->done(-1); });
        QObject::connect(box, &QDialog::finished,
                         [answer](int result) { answer->result = result; });
        answer->title = box->windowTitle();
        answer->text = box->text();
        DesktopFixture::screenshot(QStringLiteral("about-%1-nomethod").arg(shot));
        QAbstractButton* ok = box->button(QMessageBox::Ok);
        answer->clicked = ok && DesktopFixture::activate(box) &&
                          QTest::qWaitFor([&] { return box->isActiveWindow(); }, kWaitMs) &&
                          BrowserDriver::click(ok, ok->rect().center());
        return true;
    });
    QVERIFY(BrowserDriver::clickButton(d, QStringLiteral("上传日志")));
    QTRY_VERIFY_WITH_TIMEOUT(answer->clicked && QApplication::activeModalWidget() == d, kWaitMs);
    QCOMPARE(answer->title, QStringLiteral("上传日志"));
    QCOMPARE(answer->text, QStringLiteral("没有可调用的上传方法"));
    QCOMPARE(answer->result, int(QMessageBox::Ok));
    QVERIFY(d->isVisible());
    if (withArgument)
        QCOMPARE(withArgument->calls, 0);
}

void TestAboutDialog::linksOpenInTheBrowser_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("visible");  // empty: the target itself
    QTest::newRow("web site") << "/"
                              << "";
    QTest::newRow("console") << "/console/"
                             << "企业管理控制台";
}

void TestAboutDialog::linksOpenInTheBrowser() {
    QFETCH(QString, path);
    QFETCH(QString, visible);
    const QUrl api(defaultApiBaseUrl());
    QCOMPARE(api.scheme(), QStringLiteral("https"));
    QVERIFY(api.path().isEmpty());
    const QString target = defaultApiBaseUrl() + path;
    AboutDialog* d = openDialog(nullptr);
    QVERIFY(d);
    QLabel* link = linkTo(d, target);
    QVERIFY2(link, qPrintable(target));
    QVERIFY(
        link->text().contains(QStringLiteral("style=\"color:#6366F1; text-decoration:none;\"")));
    QTextDocument shown;
    shown.setHtml(link->text());
    QCOMPARE(shown.toPlainText(), visible.isEmpty() ? target : visible);
    const QRect r = link->contentsRect();
    QVERIFY(BrowserDriver::click(link, QPoint(r.left() + 4, r.center().y())));
    QTRY_COMPARE_WITH_TIMEOUT(opened(), QStringList{target}, kWaitMs);
    QVERIFY(d->isVisible());
}

VEXORA_TEST_DESKTOP_MAIN(TestAboutDialog)
#include "tst_AboutDialog.moc"
