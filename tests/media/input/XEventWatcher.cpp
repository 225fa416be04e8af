/*
 * Opens its own connection to the X server, maps an override-redirect window over the whole screen
 * with the input focus, and turns the queued key and button events into strings, while pointer
 * position and buttons are read back by querying the server. open() must succeed before any other
 * call, since every method works on display_. confinePointer() maps a second window and grabs the
 * pointer into it, and releaseConfinement() ungrabs, destroys that window and drains the queue.
 * Most reads start with XSync, so requests already sent have been handled and their events queued.
 */
#include "tests/media/input/XEventWatcher.h"

#include <QDeadlineTimer>
#include <QThread>

#include <X11/Xlib.h>

namespace vexora::test {

namespace {

// Returns the new window's id, with no border and the parent's depth and visual; `events` becomes
// the window's event mask, so it decides which events this connection queues for it.
unsigned long makeWindow(Display* d, int x, int y, int w, int h, long events) {
    XSetWindowAttributes attrs{};
    // No window manager runs on the test server; the window places itself.
    attrs.override_redirect = True;
    attrs.event_mask = events;
    return XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w),
                         static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWEventMask, &attrs);
}

}  // namespace

XEventWatcher::~XEventWatcher() {
    close();
}

// display_ is reset so that a second close() and the destructor's call do nothing.
void XEventWatcher::close() {
    if (display_)
        XCloseDisplay(display_);
    display_ = nullptr;
}

bool XEventWatcher::open() {
    // A null name makes Xlib use $DISPLAY, which is also why the error text quotes it.
    display_ = XOpenDisplay(nullptr);
    if (!display_) {
        error_ = QStringLiteral("cannot open display ") + qEnvironmentVariable("DISPLAY");
        return false;
    }
    window_ = makeWindow(display_, 0, 0, screenWidth(), screenHeight(),
                         KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                             PointerMotionMask | StructureNotifyMask);
    XMapRaised(display_, window_);
    // Mapping is asynchronous, and the focus can only go to a viewable window, so the MapNotify
    // must arrive before XSetInputFocus.
    if (!waitMapped(window_)) {
        error_ = QStringLiteral("the test window was not mapped");
        return false;
    }
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
    // Drops the events produced by the set-up itself, so the first takeEvents() of a test sees
    // only injected input.
    takeEvents();
    return true;
}

// Polls for up to 10 seconds in 5 ms steps. XCheckTypedWindowEvent removes only that window's
// MapNotify and leaves other events queued, and each XSync makes the client read what the server
// has sent since. The window must have been created with StructureNotifyMask, or no MapNotify is
// ever delivered.
bool XEventWatcher::waitMapped(unsigned long window) {
    XSync(display_, False);
    const QDeadlineTimer deadline(10000);
    XEvent ev;
    while (!deadline.hasExpired()) {
        if (XCheckTypedWindowEvent(display_, window, MapNotify, &ev))
            return true;
        QThread::msleep(5);
        XSync(display_, False);
    }
    return false;
}

QStringList XEventWatcher::takeEvents() {
    QStringList out;
    XSync(display_, False);
    // Drains the whole queue; motion, structure and every other event type are dropped.
    while (XPending(display_) > 0) {
        XEvent ev;
        XNextEvent(display_, &ev);
        switch (ev.type) {
            case KeyPress:
                out << QStringLiteral("key press %1").arg(ev.xkey.keycode);
                break;
            case KeyRelease:
                out << QStringLiteral("key release %1").arg(ev.xkey.keycode);
                break;
            case ButtonPress:
                out << QStringLiteral("button press %1").arg(ev.xbutton.button);
                break;
            case ButtonRelease:
                out << QStringLiteral("button release %1").arg(ev.xbutton.button);
                break;
            default:
                break;
        }
    }
    return out;
}

QPoint XEventWatcher::pointer() {
    Window root = 0;
    Window child = 0;
    int x = -1;
    int y = -1;
    int wx = 0;
    int wy = 0;
    unsigned int mask = 0;
    // x and y are root-window coordinates; the window-relative pair and the mask are not used.
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
}

unsigned int XEventWatcher::buttonMask() {
    Window root = 0;
    Window child = 0;
    int x = 0;
    int y = 0;
    unsigned int mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &x, &y, &mask);
    // Keeps only the five button bits of the state mask and drops the modifier bits.
    return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
}

int XEventWatcher::keycode(unsigned long keysym) {
    // XKeysymToKeycode gives 0 for a keysym that no key produces.
    return XKeysymToKeycode(display_, keysym);
}

int XEventWatcher::screenWidth() {
    return DisplayWidth(display_, DefaultScreen(display_));
}

int XEventWatcher::screenHeight() {
    return DisplayHeight(display_, DefaultScreen(display_));
}

void XEventWatcher::warpPointer(int x, int y) {
    // With source None the pointer moves to absolute root coordinates; XSync makes the move take
    // effect before the caller reads anything back.
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    XSync(display_, False);
}

// The window selects only StructureNotifyMask, which waitMapped needs. The grab uses confine_ as
// both grab and confine-to window, with owner_events False and an empty event mask. A false return
// can leave confine_ set; releaseConfinement() still destroys it.
bool XEventWatcher::confinePointer(int x, int y, int size) {
    confine_ = makeWindow(display_, x, y, size, size, StructureNotifyMask);
    XMapRaised(display_, confine_);
    if (!waitMapped(confine_))
        return false;
    const int result = XGrabPointer(display_, confine_, False, 0, GrabModeAsync, GrabModeAsync,
                                    confine_, None, CurrentTime);
    XSync(display_, False);
    return result == GrabSuccess;
}

void XEventWatcher::releaseConfinement() {
    // The grab is released before its window is destroyed, and the queue is drained so events
    // caused by the grab and release are not reported later.
    XUngrabPointer(display_, CurrentTime);
    if (confine_)
        XDestroyWindow(display_, confine_);
    confine_ = 0;
    XSync(display_, False);
    takeEvents();
}

}  // namespace vexora::test
