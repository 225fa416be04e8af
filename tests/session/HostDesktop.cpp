/*
 * Starts and stops a second X server with openbox while keeping DISPLAY on the test's own display.
 * It also offers two stateless probes usable on any display: a pointer and modifier query over a
 * fresh Xlib connection, and an xdotool run with DISPLAY set for the child only.
 */
#include "tests/session/HostDesktop.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <memory>

#include <X11/Xlib.h>

namespace vexora::test {

bool HostDesktop::start(QString* error) {
    // Saved first because the fixtures switch DISPLAY during start; it is restored whether or not
    // start succeeded.
    displayA_ = qEnvironmentVariable("DISPLAY");
    XvfbFixture::Options o;
    o.width = kWidth;
    o.height = kHeight;
    // The fixtures point DISPLAY at B while they start.
    const bool ok = x_.start(o) && wm_.start();
    // The X server's error wins; the window manager's is reported only when X gave none.
    if (!ok)
        *error = !x_.error().isEmpty() ? x_.error() : wm_.error();
    qputenv("DISPLAY", displayA_.toLatin1());
    return ok;
}

void HostDesktop::stop() {
    // Stopping runs with DISPLAY on B, as starting did, then puts A back.
    qputenv("DISPLAY", display().toLatin1());
    wm_.stop();
    x_.stop();
    qputenv("DISPLAY", displayA_.toLatin1());
}

HostDesktop::Pointer HostDesktop::query(const QString& display) {
    Pointer p;
    // XCloseDisplay as deleter closes the connection on every return; an unreachable display
    // leaves the default Pointer, whose valid() is false.
    const std::unique_ptr<Display, int (*)(Display*)> d(
        XOpenDisplay(display.toLatin1().constData()), XCloseDisplay);
    if (!d)
        return p;
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (XQueryPointer(d.get(), DefaultRootWindow(d.get()), &root, &child, &x, &y, &wx, &wy,
                      &mask)) {
        p.at = QPoint(x, y);
        p.shift = mask & ShiftMask;
        // Any of the five buttons held counts as a button down.
        p.button = mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
    }
    return p;
}

bool HostDesktop::xdotool(const QString& display, const QStringList& args, QString* out) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xdotool"), args);
    // After 30 s the child is killed and the call fails; otherwise success needs a normal exit
    // with code 0.
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        return false;
    }
    if (out)
        *out = QString::fromLocal8Bit(p.readAllStandardOutput());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace vexora::test
