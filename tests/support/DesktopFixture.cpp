#include "tests/support/DesktopFixture.h"

#include <QtGui/qguiapplication_platform.h>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHash>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QStyleHints>
#include <QTest>
#include <QThread>
#include <QWidget>

#include <X11/Xlib.h>

namespace vexora::test {
namespace {


bool run(const QString& program, const QStringList& args, QByteArray* out = nullptr) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(20000) || p.exitStatus() != QProcess::NormalExit)
        return false;
    if (out)
        *out = p.readAllStandardOutput();
    return p.exitCode() == 0;
}

// What a second press of the same button must wait for beyond the double-click
// interval: the press time that the clicked program compares is the X server's,
// taken a little after xdotool starts.
constexpr qint64 kDoubleClickMarginMs = 150;

// When the last click of each button, through the helpers here, ended.
QHash<QString, QElapsedTimer>& lastClicks() {
    static QHash<QString, QElapsedTimer> clicks;
    return clicks;
}

// This process's connection to its X server; none without one.
Display* appDisplay() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

// The button of an xdotool "click" command in `args` (its last word); empty without one.
QString clickedButton(const QStringList& args) {
    return args.contains(QStringLiteral("click")) ? args.last() : QString();
}

}  // namespace

DesktopFixture::~DesktopFixture() {
    stop();
}

bool DesktopFixture::start(int width, int height) {
    for (const char* tool : {"openbox", "xdotool", "xprop"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            error_ = QStringLiteral("%1 is not installed (scripts/deps)").arg(QLatin1String(tool));
            return false;
        }
    }
    XvfbFixture::Options o;
    o.width = width;
    o.height = height;
    if (!xvfb_.start(o)) {
        error_ = xvfb_.error();
        return false;
    }
    if (!wm_.start()) {
        error_ = wm_.error();
        stop();
        return false;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    return true;
}

void DesktopFixture::stop() {
    wm_.stop();
    xvfb_.stop();
}

bool DesktopFixture::xdotool(const QStringList& args) {
    const QString button = clickedButton(args);
    if (!button.isEmpty())
        waitPastDoubleClick(button);
    const bool ok = run(QStringLiteral("xdotool"), args);
    if (!button.isEmpty())
        clickedNow(button);
    return ok;
}

void DesktopFixture::waitPastDoubleClick(const QString& button) {
    const QElapsedTimer last = lastClicks().value(button);
    if (!last.isValid())
        return;
    // Qt's own default stands in where no GUI application (and so no platform)
    // exists; the demo's driver runs under a core application.
    const qint64 interval = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr
                                ? QGuiApplication::styleHints()->mouseDoubleClickInterval()
                                : 400;
    const qint64 left = interval + kDoubleClickMarginMs - last.elapsed();
    if (left > 0)
        QThread::msleep(static_cast<unsigned long>(left));
}

void DesktopFixture::clickedNow(const QString& button) {
    lastClicks()[button].start();
}

bool DesktopFixture::type(const QString& text) {
    return xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), text});
}

bool DesktopFixture::key(const QString& keysym) {
    return xdotool({QStringLiteral("key"), keysym});
}

QString DesktopFixture::xclip(const QString& display, const QStringList& args,
                              const QByteArray& input) {
    QStringList all{QStringLiteral("-selection"), QStringLiteral("clipboard")};
    if (!display.isEmpty())
        all = QStringList{QStringLiteral("-display"), display} + all;
    QProcess p;
    p.start(QStringLiteral("xclip"), all + args);
    if (!p.waitForStarted(10000))
        return QStringLiteral("<no xclip>");
    p.write(input);
    p.closeWriteChannel();
    if (!QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 20000))
        p.kill();
    return QString::fromUtf8(p.readAllStandardOutput());
}

bool DesktopFixture::moveTo(QWidget* w, const QPoint& local) {
    const QPoint at = serverGlobal(w, local);
    // xdotool's --sync waits for the pointer to leave where it was: with the pointer on the
    // point already (a second click on the same button), it waits out its whole 15 s.
    if (pointer() == at)
        return true;
    return xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(at.x()),
                    QString::number(at.y())});
}

std::optional<QPoint> DesktopFixture::pointer() {
    Display* dpy = appDisplay();
    ::Window root = 0;
    ::Window child = 0;
    int x = 0;
    int y = 0;
    int inChildX = 0;
    int inChildY = 0;
    unsigned int buttons = 0;
    if (!dpy || !XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &x, &y, &inChildX,
                               &inChildY, &buttons))
        return std::nullopt;
    return QPoint(x, y);
}

bool DesktopFixture::clickAt(QWidget* w, const QPoint& local) {
    // The click goes through XTest where the pointer is.
    return moveTo(w, local) && xdotool({QStringLiteral("click"), QStringLiteral("1")});
}

QPoint DesktopFixture::serverGlobal(const QWidget* w, const QPoint& local) {
    const QWidget* top = w->window();
    const QPoint inTop = w->mapTo(top, local);
    Display* dpy = appDisplay();
    int x = 0;
    int y = 0;
    ::Window child = 0;
    if (!dpy || !XTranslateCoordinates(dpy, top->winId(), DefaultRootWindow(dpy), inTop.x(),
                                       inTop.y(), &x, &y, &child))
        return w->mapToGlobal(local);
    return {x, y};
}

bool DesktopFixture::activate(QWidget* w) {
    return xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"),
                    QString::number(w->window()->winId())});
}

void DesktopFixture::screenshot(const QString& name) {
    const QString dir = qEnvironmentVariable("VEXORA_SCREENSHOT_DIR");
    QScreen* screen = QGuiApplication::primaryScreen();
    if (dir.isEmpty() || !screen)
        return;
    QDir().mkpath(dir);
    // Let the widgets paint what the test just did; the grab reads the X server.
    QTest::qWait(100);
    screen->grabWindow(0).save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

QImage DesktopFixture::grabScreen(const QString& name, int settleMs) {
    QTest::qWait(settleMs);
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    const QString dir = qEnvironmentVariable("VEXORA_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        QDir().mkpath(dir);
        shot.save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    }
    return shot;
}

}  // namespace vexora::test
