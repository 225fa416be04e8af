#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "media/capture/MonitorRect.h"
#include "media/capture/ScreenCapture.h"

// Xlib stays out of this header: its macros (None, Bool, Status, ...) clash with Qt's
// names in the files that use the capture.
struct _XDisplay;

namespace vexora {

class X11ErrorTrap;
class X11SharedImage;

// Captures one monitor of the X screen's root window on a capture thread of its own:
// through MIT-SHM when the server offers it, with XGetImage otherwise. Monitors come
// from Xinerama; the pointer (XFixes) is blended into the frames when enabled. The
// capture follows the screen: a RandR notice of a new screen size or new monitors, or
// a grab that the server refuses, makes it take the monitors and the shared image
// again; a grab that fails delivers nothing, never the previous pixels.
//
// Threads: the display connection belongs to the thread that calls init() until
// start(), then to the capture thread until stop() has joined it. Geometry fields are
// written by whichever of the two owns the connection, under geometryMutex_, so that
// width(), height() and geometry() may be read from the owner's thread at any time.
class X11ScreenCapture : public ScreenCapture {
public:
    X11ScreenCapture();
    ~X11ScreenCapture() override;
    X11ScreenCapture(const X11ScreenCapture&) = delete;
    X11ScreenCapture& operator=(const X11ScreenCapture&) = delete;

    bool init() override;
    bool start(int fps, FrameCallback onFrame) override;
    void stop() override;
    int width() override;
    int height() override;
    void setMaxResolution(int maxWidth, int maxHeight) override;
    void setIntervalMs(int ms) override;
    void setCursorEnabled(bool drawIntoFrames) override;
    CursorInfo cursorInfo() override;
    void selectMonitor(int index) override;
    int monitorCount() override;
    bool geometry(int* x, int* y, int* width, int* height) override;
    std::string takeDiagnostics() override;

    // The Windows cursor identifier for an X cursor name (null or empty: the arrow).
    static int32_t shapeForCursorName(const char* name);

private:
    struct DisplayCloser {
        void operator()(_XDisplay* d) const;
    };
    using DisplayPtr = std::unique_ptr<_XDisplay, DisplayCloser>;

    // Snapshot of what the capture loop needs for one frame.
    struct Geometry {
        int originX = 0, originY = 0;
        int sourceWidth = 0, sourceHeight = 0;
        int outputWidth = 0, outputHeight = 0;
        int scale = 1;
        int monitorCount = 0;
    };

    bool checkPixelFormat();
    void findMonitors(int rootWidth, int rootHeight);
    void watchScreenChanges();
    bool screenChanged();
    void retakeScreen();
    void useMonitor(int index);
    void rescale();
    void setUpSharedImage();
    void captureLoop();
    void applyMonitorRequest();
    bool fetchInto(CapturedFrame& frame, const Geometry& g);
    void drawPointer(CapturedFrame& frame, const Geometry& g);
    Geometry currentGeometry();
    void paceUntil(int64_t deadlineNs);

    std::vector<MonitorRect> monitors_;
    int currentMonitor_ = 0;
    std::atomic<int> requestedMonitor_{-1};
    void* visual_ = nullptr;  // the root's Visual*, an unnamed Xlib struct
    int depth_ = 0;
    bool initialised_ = false;
    bool hasXFixes_ = false;
    int randrEventBase_ = -1;  // -1: no RandR notices
    std::atomic<bool> running_{false};
    std::thread thread_;
    DisplayPtr display_;
    std::unique_ptr<X11ErrorTrap> trap_;      // declared after display_: unwatched before close
    unsigned long root_ = 0;                  // X window id
    std::unique_ptr<X11SharedImage> shared_;  // set while shared memory is in use
    bool hasSharedMemory_ = false;
    std::mutex geometryMutex_;
    Geometry geometry_;  // under geometryMutex_
    int maxWidth_ = 0;   // under geometryMutex_
    int maxHeight_ = 0;  // under geometryMutex_
    std::atomic<int> intervalMs_{kDefaultIntervalMs};
    std::atomic<bool> drawPointer_{true};
    FrameCallback onFrame_;
    std::string diagnostics_;
};

}  // namespace vexora
