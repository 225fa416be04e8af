#pragma once

#include <QPoint>
#include <QString>
#include <QStringList>

struct _XDisplay;

namespace vexora::test {

// Watches what the X server does with injected input: a window of its own covers the
// whole screen and holds the keyboard focus, so it receives every key and button event;
// the pointer is read back from the server. Uses its own display connection and keeps
// Xlib's macros out of the tests.
class XEventWatcher {
public:
    XEventWatcher() = default;
    ~XEventWatcher();
    XEventWatcher(const XEventWatcher&) = delete;
    XEventWatcher& operator=(const XEventWatcher&) = delete;

    // Connects to $DISPLAY and maps the window; false with error() set on failure.
    bool open();
    // Closes the connection; call before the server goes away.
    void close();
    QString error() const { return error_; }

    // Key and button events received since the last call, as "key press <keycode>",
    // "key release <keycode>", "button press <n>", "button release <n>". A round trip
    // first: events from an injector that has synced are queued before its reply.
    QStringList takeEvents();
    QPoint pointer();
    unsigned int buttonMask();
    int keycode(unsigned long keysym);
    int screenWidth();
    int screenHeight();
    void warpPointer(int x, int y);

    // Grabs the pointer and confines it to a size × size window at (x, y), as a busy
    // desktop client might; releaseConfinement() undoes it.
    bool confinePointer(int x, int y, int size);
    void releaseConfinement();

private:
    bool waitMapped(unsigned long window);

    _XDisplay* display_ = nullptr;
    unsigned long window_ = 0;
    unsigned long confine_ = 0;
    QString error_;
};

}  // namespace vexora::test
