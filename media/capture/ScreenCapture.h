#pragma once

#include "media/capture/CapturedFrame.h"
#include "media/capture/CursorInfo.h"

#include <functional>
#include <memory>
#include <string>

namespace vexora {

// Grabs the local desktop as a stream of BGRA frames. Backends are made by create();
// nothing is opened until init().
//
// Threads: init() may wait on a server (the X server, the compositor) or on the
// desktop portal, which waits for the person at the desktop to consent; an owner
// with a GUI runs it on a worker thread, once, and takes the object back when it
// has returned. That thread must be a QThread able to run an event loop: the
// portal answers through signals. Everything else is called from the owner's
// thread after init() has returned. The frame callback runs on the backend's
// capture thread. stop(), setIntervalMs(), selectMonitor() and setCursorEnabled()
// may be called from the owner's thread while capture runs. setMaxResolution()
// and takeDiagnostics() are called before start(), on the thread that runs init()
// or the owner's; cursorInfo() only from inside the frame callback. start() runs
// init() itself when it has not run: only where blocking does no harm.
class ScreenCapture {
public:
    using FrameCallback = std::function<void(CapturedFrame&)>;

    virtual ~ScreenCapture() = default;

    // Opens what the backend needs; idempotent once it has succeeded.
    virtual bool init() = 0;
    // Runs init() when needed, then delivers frames at about fps per second.
    // False when already running or when init() fails.
    virtual bool start(int fps, FrameCallback onFrame) = 0;
    // Stops delivering; backends with a capture thread join it. start() may follow.
    virtual void stop() = 0;
    // Output size after downscaling (even); 0 until the source size is known.
    virtual int width() = 0;
    virtual int height() = 0;
    // Limits for downscaling; below 1 in either direction means no limit.
    virtual void setMaxResolution(int maxWidth, int maxHeight) = 0;
    // New frame interval, clamped to kMinIntervalMs..kMaxIntervalMs.
    virtual void setIntervalMs(int ms);
    // Whether the pointer image is blended into the frames.
    virtual void setCursorEnabled(bool drawIntoFrames);
    virtual CursorInfo cursorInfo();
    // Requests another monitor (taken modulo the count); negative is ignored.
    virtual void selectMonitor(int index);
    virtual int monitorCount();
    // Captured monitor's origin in desktop pixels and its unscaled size.
    virtual bool geometry(int* x, int* y, int* width, int* height);
    // Returns the collected diagnostic text and clears it.
    virtual std::string takeDiagnostics();

    // The backend for the running desktop session; never null.
    static std::unique_ptr<ScreenCapture> create();

    // Rules shared by every backend.
    struct ScaledSize {
        int scale = 1;   // power-of-two decimation step
        int width = 0;   // even
        int height = 0;  // even
    };
    // Smallest power-of-two step that fits the limits; output sizes rounded down to even.
    static ScaledSize scaleFor(int sourceWidth, int sourceHeight, int maxWidth, int maxHeight);
    static constexpr int kDefaultIntervalMs = 33;
    static constexpr int kMinIntervalMs = 10;
    static constexpr int kMaxIntervalMs = 200;
    // start()'s interval: 1000 / fps, or the default for fps <= 0 (not clamped).
    static int intervalForFps(int fps);
    // setIntervalMs()'s interval: clamped to the allowed range.
    static int clampInterval(int ms);
    // True when the environment names a Wayland session.
    static bool isWaylandSession();
};

}  // namespace vexora
