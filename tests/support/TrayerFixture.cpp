/*
 * Runs trayer as a child process and judges it by X11 state. running() asks whether any client
 * owns the screen-0 system tray selection, start() launches trayer and waits for that selection to
 * be owned, and stop() ends the child and waits for the selection to be released.
 */
#include "tests/support/TrayerFixture.h"
#include "tests/support/StopProcess.h"

#include <QStandardPaths>
#include <QTest>

#include <X11/Xlib.h>

namespace vexora::test {

namespace {

constexpr int kWaitMs = 15000;

}  // namespace

TrayerFixture::~TrayerFixture() {
    stop();
}

bool TrayerFixture::running() {
    // Opens a new connection on each call, to the display named by DISPLAY, and closes it before
    // returning.
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return false;
    const Atom selection = XInternAtom(dpy, "_NET_SYSTEM_TRAY_S0", False);
    const bool owned = XGetSelectionOwner(dpy, selection) != None;
    XCloseDisplay(dpy);
    return owned;
}

bool TrayerFixture::start() {
    stop();
    const QString exe = QStandardPaths::findExecutable(QStringLiteral("trayer"));
    if (exe.isEmpty()) {
        error_ = QStringLiteral("trayer is not installed");
        return false;
    }
    proc_ = std::make_unique<QProcess>();
    dieWithParent(*proc_);
    proc_->start(exe, {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                       "160", "--height", "32"});
    // Waits up to 30 s for the process to start, then up to 15 s for the selection to be taken.
    if (!proc_->waitForStarted(30000) || !QTest::qWaitFor([] { return running(); }, kWaitMs)) {
        error_ = QStringLiteral("trayer did not take the tray selection");
        stop();
        return false;
    }
    return true;
}

void TrayerFixture::stop() {
    if (!proc_)
        return;
    stopProcess(*proc_);
    proc_.reset();
    // The next tray, or a test that the tray is gone, needs the selection free.
    if (!QTest::qWaitFor([] { return !running(); }, kWaitMs))
        qWarning("the tray still owns its selection");
}

}  // namespace vexora::test
