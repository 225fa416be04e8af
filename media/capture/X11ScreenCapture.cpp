/*
 * Grabs one monitor of the X root window at a steady interval on a capture thread and hands each
 * frame to the callback. init() opens the connection and requires 32 bits per pixel. It then takes
 * the monitors from Xinerama, subscribes to RandR notices and attaches a MIT-SHM image when the
 * server offers one. Each round of captureLoop re-reads the screen after a notice or once a
 * second, applies any monitor request and sizes the frame. It then grabs the pixels, keeps every
 * scale-th pixel and blends in the pointer. Geometry is copied under geometryMutex_ so that other
 * threads read one consistent set of sizes.
 */
#include "media/capture/X11ScreenCapture.h"

#include "core/SteadyClock.h"
#include "media/capture/CursorBlender.h"
#include "media/capture/X11ErrorTrap.h"
#include "media/capture/X11SharedImage.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <utility>

namespace vexora {

namespace {

// True only when name equals one of the words exactly.
bool isOneOf(const std::string& name, std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return name == w; });
}

// True when any word occurs anywhere in name, so "hand" also matches "hand2".
bool containsAny(const std::string& name, std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](const char* w) { return name.find(w) != std::string::npos; });
}

// One second in nanoseconds: the longest the loop goes without re-reading the screen's geometry.
constexpr int64_t kLookAgainNs = 1000000000LL;

// Lets a unique_ptr release an image from XGetImage; XDestroyImage frees the pixel data along with
// the structure.
struct ImageDestroyer {
    void operator()(XImage* i) const { XDestroyImage(i); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroyer>;

}  // namespace

void X11ScreenCapture::DisplayCloser::operator()(_XDisplay* d) const {
    XCloseDisplay(d);
}

X11ScreenCapture::X11ScreenCapture() = default;

// stop() joins the capture thread first, so nothing else is using the connection. The shared image
// is then detached while the display is still open, the trap is unregistered, and the display is
// closed last.
X11ScreenCapture::~X11ScreenCapture() {
    stop();
    shared_.reset();
    trap_.reset();
    display_.reset();
}

bool X11ScreenCapture::init() {
    // A second call keeps the existing connection and state.
    if (initialised_)
        return true;
    display_.reset(XOpenDisplay(nullptr));
    if (!display_)
        return false;
    // The trap is registered before any request whose error would otherwise end the process
    // through Xlib's default handler.
    trap_ = std::make_unique<X11ErrorTrap>(display_.get());
    Display* d = display_.get();
    root_ = DefaultRootWindow(d);
    XWindowAttributes attrs{};
    XGetWindowAttributes(d, root_, &attrs);
    depth_ = attrs.depth;
    visual_ = attrs.visual;
    // On failure the connection is closed, initialised_ stays false, and the reason is left in
    // diagnostics_.
    if (!checkPixelFormat()) {
        trap_.reset();
        display_.reset();
        return false;
    }
    findMonitors(attrs.width, attrs.height);
    // Index 0 always exists, because findMonitors falls back to the whole root when Xinerama
    // reports nothing.
    useMonitor(0);
    watchScreenChanges();
    int eventBase = 0, errorBase = 0;
    hasXFixes_ = XFixesQueryExtension(d, &eventBase, &errorBase);
    int major = 0, minor = 0, opcode = 0;
    Bool pixmaps = False;
    // Asking the extension itself when it is absent makes Xlib print a warning.
    hasSharedMemory_ = XQueryExtension(d, "MIT-SHM", &opcode, &eventBase, &errorBase) &&
                       XShmQueryVersion(d, &major, &minor, &pixmaps);
    // If creating the shared image fails, shared_ stays null and fetchInto uses XGetImage instead.
    if (hasSharedMemory_)
        setUpSharedImage();
    initialised_ = true;
    return true;
}

// Frames are copied four bytes per pixel straight out of the server's image, so any
// other pixel size would be read out of bounds or as garbage.
bool X11ScreenCapture::checkPixelFormat() {
    int count = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(display_.get(), &count);
    int bitsPerPixel = 0;
    // The last listed format with the root's depth gives the pixel size; if none matches, 0
    // remains and the check fails.
    for (int i = 0; i < count; ++i) {
        if (formats[i].depth == depth_)
            bitsPerPixel = formats[i].bits_per_pixel;
    }
    if (formats)
        XFree(formats);
    if (bitsPerPixel == 32)
        return true;
    diagnostics_ += "X11 capture needs 32 bits per pixel; the screen has depth " +
                    std::to_string(depth_) + " with " + std::to_string(bitsPerPixel) +
                    " bits per pixel\n";
    return false;
}

void X11ScreenCapture::findMonitors(int rootWidth, int rootHeight) {
    monitors_.clear();
    Display* d = display_.get();
    // Xinerama's screens become the monitors in the server's order, which is the order that
    // selectMonitor indexes.
    if (XineramaIsActive(d)) {
        int count = 0;
        XineramaScreenInfo* screens = XineramaQueryScreens(d, &count);
        for (int i = 0; i < count; ++i) {
            monitors_.push_back(
                {screens[i].x_org, screens[i].y_org, screens[i].width, screens[i].height});
        }
        if (screens)
            XFree(screens);
    }
    if (monitors_.empty())
        monitors_.push_back({0, 0, rootWidth, rootHeight});
    // Only the count is published under the mutex; the rectangles in monitors_ are used only by
    // whichever thread owns the connection.
    std::lock_guard<std::mutex> lock(geometryMutex_);
    geometry_.monitorCount = static_cast<int>(monitors_.size());
}

// A mode switch or a new framebuffer size moves the monitors; a grab of the old
// rectangle would fail after a shrink and show only part of the screen after a growth.
void X11ScreenCapture::watchScreenChanges() {
    Display* d = display_.get();
    int opcode = 0, eventBase = 0, errorBase = 0, major = 0, minor = 0;
    // The RandR library keeps (and never frees) a record for a server without the
    // extension, so the core request asks first.
    if (!XQueryExtension(d, "RANDR", &opcode, &eventBase, &errorBase) ||
        !XRRQueryExtension(d, &eventBase, &errorBase) || !XRRQueryVersion(d, &major, &minor))
        return;
    int mask = RRScreenChangeNotifyMask;
    // Besides screen-size changes, newer RandR versions also report CRTC and output changes; those
    // arrive as RRNotify events.
    if (major > 1 || minor >= 2)
        mask |= RRCrtcChangeNotifyMask | RROutputChangeNotifyMask;
    XRRSelectInput(d, root_, mask);
    // Set only after the input is selected; it stays -1 otherwise, and screenChanged then just
    // empties the queue.
    randrEventBase_ = eventBase;
}

// Capture thread: takes every queued event; true when one of them was a RandR notice.
bool X11ScreenCapture::screenChanged() {
    Display* d = display_.get();
    bool changed = false;
    // Every queued event is removed, even when RandR is absent, so the queue cannot grow over a
    // long capture.
    while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (randrEventBase_ < 0)
            continue;
        if (event.type == randrEventBase_ + RRScreenChangeNotify) {
            // Refreshes Xlib's cached screen size, so later queries see the new dimensions.
            XRRUpdateConfiguration(&event);
            changed = true;
        } else if (event.type == randrEventBase_ + RRNotify) {
            changed = true;
        }
    }
    return changed;
}

// Capture thread: the screen's size and monitors as they are now; the shared image is
// made again only when the captured rectangle changed.
void X11ScreenCapture::retakeScreen() {
    XWindowAttributes attrs{};
    // If the query fails, the previous geometry is kept for this round.
    if (!XGetWindowAttributes(display_.get(), root_, &attrs))
        return;
    const Geometry before = currentGeometry();
    findMonitors(attrs.width, attrs.height);
    const int n = static_cast<int>(monitors_.size());
    // The modulo keeps the current index inside a list that may have shrunk: index 2, after a drop
    // to two monitors, selects monitor 0. n is never 0, because findMonitors always leaves at
    // least one entry.
    const MonitorRect& m = monitors_[static_cast<size_t>(currentMonitor_ % n)];
    // If the rectangle is unchanged, the attached segment stays in place and no server round trips
    // are spent.
    if (m.x == before.originX && m.y == before.originY && m.width == before.sourceWidth &&
        m.height == before.sourceHeight)
        return;
    // The old segment is detached before one of the new size is made.
    shared_.reset();
    useMonitor(currentMonitor_ % n);
    if (hasSharedMemory_)
        setUpSharedImage();
}

void X11ScreenCapture::useMonitor(int index) {
    currentMonitor_ = index;
    // The caller passes an index inside monitors_; the output size is then recomputed from the new
    // source rectangle.
    const MonitorRect& m = monitors_[static_cast<size_t>(index)];
    std::lock_guard<std::mutex> lock(geometryMutex_);
    geometry_.originX = m.x;
    geometry_.originY = m.y;
    geometry_.sourceWidth = m.width;
    geometry_.sourceHeight = m.height;
    rescale();
}

// The caller must hold geometryMutex_. The scale from scaleFor is the pixel step that fetchInto
// takes: with scale 2, every second pixel of every second row is kept.
void X11ScreenCapture::rescale() {
    const ScaledSize s =
        scaleFor(geometry_.sourceWidth, geometry_.sourceHeight, maxWidth_, maxHeight_);
    geometry_.scale = s.scale;
    geometry_.outputWidth = s.width;
    geometry_.outputHeight = s.height;
}

// The image covers the full source rectangle, not the output size, because downsampling happens
// while copying.
void X11ScreenCapture::setUpSharedImage() {
    const Geometry g = currentGeometry();
    shared_ = X11SharedImage::create(display_.get(), *trap_, static_cast<Visual*>(visual_), depth_,
                                     g.sourceWidth, g.sourceHeight);
}

// Returns a copy taken under the lock, so one round works with consistent values even if
// setMaxResolution changes them meanwhile.
X11ScreenCapture::Geometry X11ScreenCapture::currentGeometry() {
    std::lock_guard<std::mutex> lock(geometryMutex_);
    return geometry_;
}

bool X11ScreenCapture::start(int fps, FrameCallback onFrame) {
    // A second start while running fails and leaves the thread alone.
    if (running_.load())
        return false;
    onFrame_ = std::move(onFrame);
    if (!initialised_ && !init())
        return false;
    intervalMs_.store(intervalForFps(fps));
    running_.store(true);
    // From here on, only the capture thread touches the connection until stop() joins it.
    thread_ = std::thread([this] { captureLoop(); });
    return true;
}

void X11ScreenCapture::stop() {
    // The loop checks the flag once per round, so the join can wait out one grab and one sleep of
    // up to an interval.
    running_.store(false);
    if (thread_.joinable())
        thread_.join();
}

int X11ScreenCapture::width() {
    return currentGeometry().outputWidth;
}

int X11ScreenCapture::height() {
    return currentGeometry().outputHeight;
}

void X11ScreenCapture::setMaxResolution(int maxWidth, int maxHeight) {
    // The loop notices the new output size at its next round and reallocates the frame then.
    std::lock_guard<std::mutex> lock(geometryMutex_);
    maxWidth_ = maxWidth;
    maxHeight_ = maxHeight;
    // Before init there is no source size yet; useMonitor computes the scale once there is.
    if (initialised_)
        rescale();
}

void X11ScreenCapture::setIntervalMs(int ms) {
    intervalMs_.store(clampInterval(ms));
}

void X11ScreenCapture::setCursorEnabled(bool drawIntoFrames) {
    drawPointer_.store(drawIntoFrames);
}

void X11ScreenCapture::selectMonitor(int index) {
    // Only recorded here; the capture thread applies it at the start of its next round, and a
    // later call made before then replaces it.
    requestedMonitor_.exchange(index);
}

int X11ScreenCapture::monitorCount() {
    return currentGeometry().monitorCount;
}

// Reports the monitor's source rectangle in root coordinates, not the scaled output; null pointers
// are skipped.
bool X11ScreenCapture::geometry(int* x, int* y, int* width, int* height) {
    const Geometry g = currentGeometry();
    if (x)
        *x = g.originX;
    if (y)
        *y = g.originY;
    if (width)
        *width = g.sourceWidth;
    if (height)
        *height = g.sourceHeight;
    return true;
}

std::string X11ScreenCapture::takeDiagnostics() {
    return std::exchange(diagnostics_, {});
}

void X11ScreenCapture::captureLoop() {
    // t0 marks the start of the current frame's slot on the monotonic clock.
    int64_t t0 = steadyNs();
    int64_t lastLook = t0;
    CapturedFrame frame;
    while (running_.load()) {
        // Monitors defined by hand come without a notice: the screen is also looked at
        // once a second.
        const int64_t roundStart = steadyNs();
        if (screenChanged() || roundStart - lastLook >= kLookAgainNs) {
            lastLook = roundStart;
            retakeScreen();
        }
        // Runs after the re-read, so the request indexes the freshly found monitors.
        applyMonitorRequest();
        const Geometry g = currentGeometry();
        // The buffer is reallocated and zero-filled only when the output size changes; otherwise
        // the same storage is overwritten each round.
        if (frame.width != g.outputWidth || frame.height != g.outputHeight ||
            frame.data.size() != static_cast<size_t>(g.outputWidth) * 4 * g.outputHeight) {
            frame.width = g.outputWidth;
            frame.height = g.outputHeight;
            frame.stride = g.outputWidth * 4;
            frame.data.assign(static_cast<size_t>(frame.stride) * frame.height, 0);
        }
        if (!fetchInto(frame, g)) {
            // A failed grab delivers nothing and waits one full interval past the current slot
            // before trying again.
            t0 += static_cast<int64_t>(intervalMs_.load()) * 1000000LL;
            paceUntil(t0);
            continue;
        }
        drawPointer(frame, g);
        if (onFrame_)
            onFrame_(frame);
        // No catching up: a late frame moves the schedule instead of bunching frames.
        const int64_t deadline = t0 + static_cast<int64_t>(intervalMs_.load()) * 1000000LL;
        const int64_t now = steadyNs();
        // With a 33 ms interval, a frame done 40 ms after t0 restarts the schedule at now, while
        // one done at 20 ms sleeps until 33 ms.
        if (now >= deadline) {
            t0 = now;
        } else {
            t0 = deadline;
            paceUntil(deadline);
        }
    }
}

// An absolute deadline on CLOCK_MONOTONIC, the clock that steadyNs() reads: sleeping to
// it does not drift by the time spent capturing.
void X11ScreenCapture::paceUntil(int64_t deadlineNs) {
    timespec ts{};
    // The nanosecond count is split into whole seconds and a remainder: 1,500,000,000 becomes 1 s
    // and 500,000,000 ns.
    ts.tv_sec = static_cast<time_t>(deadlineNs / 1000000000LL);
    ts.tv_nsec = static_cast<long>(deadlineNs % 1000000000LL);
    // clock_nanosleep returns its error number instead of setting errno; after a signal the same
    // absolute deadline is simply awaited again.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void X11ScreenCapture::applyMonitorRequest() {
    // Exchanging with -1 consumes the request, so it is applied once.
    const int requested = requestedMonitor_.exchange(-1);
    if (requested < 0 || monitors_.empty())
        return;
    const int n = static_cast<int>(monitors_.size());
    shared_.reset();
    // The request is never negative here, so this reduces to a modulo: with three monitors, index
    // 4 selects monitor 1.
    useMonitor(((requested % n) + n) % n);
    if (hasSharedMemory_)
        setUpSharedImage();
}

bool X11ScreenCapture::fetchInto(CapturedFrame& frame, const Geometry& g) {
    // A zero-sized output delivers nothing.
    if (frame.width < 1 || frame.height < 1)
        return false;
    ImagePtr owned;
    const XImage* image = nullptr;
    bool fetched = false;
    // The shared image always covers the source size, read from the monitor's origin.
    if (shared_) {
        fetched = shared_->fetch(root_, g.originX, g.originY);
        image = shared_->image();
    } else {
        owned.reset(XGetImage(display_.get(), root_, g.originX, g.originY,
                              static_cast<unsigned>(g.sourceWidth),
                              static_cast<unsigned>(g.sourceHeight), AllPlanes, ZPixmap));
        image = owned.get();
        fetched = image != nullptr;
    }
    // A refused grab (the rectangle no longer fits the screen) leaves the shared image
    // as it was: those are old pixels, never a new frame. The screen is read again, in
    // case its notice has not come (or never comes, without RandR).
    if (trap_->take() != 0 || !fetched) {
        retakeScreen();
        return false;
    }
    // Matches checkPixelFormat: the rows below are read as 4-byte pixels.
    if (!image || image->bits_per_pixel != 32)
        return false;
    const size_t rowBytes = static_cast<size_t>(frame.width) * 4;
    for (int y = 0; y < frame.height; ++y) {
        // Source row y*scale: at scale 2, output row 10 reads image row 20. bytes_per_line is used
        // because server rows may be padded beyond the pixel width.
        const char* src = image->data + static_cast<size_t>(y) * g.scale * image->bytes_per_line;
        uint8_t* dst = frame.data.data() + static_cast<size_t>(y) * frame.stride;
        if (g.scale == 1) {
            std::memcpy(dst, src, rowBytes);
            continue;
        }
        // Every scale-th pixel is kept: at scale 2, output x 5 reads source pixel 10.
        const size_t step = static_cast<size_t>(g.scale) * 4;
        for (int x = 0; x < frame.width; ++x, dst += 4, src += step)
            std::memcpy(dst, src, 4);
    }
    return true;
}

void X11ScreenCapture::drawPointer(CapturedFrame& frame, const Geometry& g) {
    if (!drawPointer_.load() || !hasXFixes_)
        return;
    XFixesCursorImage* cursor = XFixesGetCursorImage(display_.get());
    if (!cursor)
        return;
    // Places the cursor's top-left relative to the monitor: a cursor at (1930, 50) with hotspot
    // (1, 1) on a monitor at x 1920 lands at (9, 49) in source pixels, and CursorBlender gets the
    // scale to map that into the output.
    CursorBlender::blend(frame, cursor->pixels, cursor->width, cursor->height,
                         cursor->x - cursor->xhot - g.originX, cursor->y - cursor->yhot - g.originY,
                         g.scale);
    XFree(cursor);
}

CursorInfo X11ScreenCapture::cursorInfo() {
    CursorInfo info;
    if (!hasXFixes_ || !display_)
        return info;
    XFixesCursorImage* cursor = XFixesGetCursorImage(display_.get());
    if (!cursor)
        return info;
    const Geometry g = currentGeometry();
    info.valid = true;
    // The position is a fraction of the monitor: x 2880 on a monitor at 1920 with width 1920 gives
    // 0.5; a pointer on another monitor clamps to 0 or 1.
    if (g.sourceWidth > 1)
        info.x = std::clamp(static_cast<double>(cursor->x - g.originX) / g.sourceWidth, 0.0, 1.0);
    if (g.sourceHeight > 1)
        info.y = std::clamp(static_cast<double>(cursor->y - g.originY) / g.sourceHeight, 0.0, 1.0);
    const size_t count = static_cast<size_t>(cursor->width) * cursor->height;
    // Pixels hold ARGB, with alpha in bits 24 to 31; a cursor whose alpha is zero everywhere
    // counts as hidden.
    const bool visible = std::any_of(cursor->pixels, cursor->pixels + count,
                                     [](unsigned long p) { return (p >> 24) & 0xff; });
    info.hidden = !visible;
    // A hidden cursor reports the arrow shape.
    info.shape = visible ? shapeForCursorName(cursor->name) : kCursorArrow;
    XFree(cursor);
    return info;
}

// Themes name their cursors after the core cursor font or the CSS names, sometimes
// with a prefix or suffix (hand2, dnd-no-drop); the first matching row wins.
int32_t X11ScreenCapture::shapeForCursorName(const char* cname) {
    if (!cname || !*cname)
        return kCursorArrow;
    const std::string n(cname);
    if (isOneOf(n, {"left_ptr", "arrow", "default", "top_left_arrow"}))
        return kCursorArrow;
    if (isOneOf(n, {"xterm", "text", "ibeam"}))
        return kCursorIBeam;
    if (isOneOf(n, {"watch", "wait", "clock"}))
        return kCursorWait;
    // "left_ptr_watch" misses the exact arrow row, so it reaches this row.
    if (containsAny(n, {"left_ptr_watch"}) || isOneOf(n, {"progress", "half-busy"}))
        return kCursorAppStarting;
    if (isOneOf(n, {"crosshair", "cross", "tcross"}))
        return kCursorCross;
    // The substring makes "hand1" and "hand2" the hand.
    if (containsAny(n, {"hand"}) || isOneOf(n, {"pointer", "pointing_hand"}))
        return kCursorHand;
    if (isOneOf(n, {"fleur", "move", "all-scroll", "size_all", "grabbing"}))
        return kCursorSizeAll;
    // "sb_h_double_arrow" matches here by substring, while "sb_v_double_arrow" falls through to
    // the next row.
    if (containsAny(n, {"h_double_arrow", "ew-resize", "sb_h"}) ||
        isOneOf(n, {"left_side", "right_side", "col-resize"}))
        return kCursorSizeWe;
    if (containsAny(n, {"v_double_arrow", "ns-resize", "sb_v"}) ||
        isOneOf(n, {"top_side", "bottom_side", "row-resize"}))
        return kCursorSizeNs;
    if (isOneOf(n, {"top_left_corner", "bottom_right_corner"}) ||
        containsAny(n, {"nwse-resize", "size_fdiag"}))
        return kCursorSizeNwse;
    if (isOneOf(n, {"top_right_corner", "bottom_left_corner"}) ||
        containsAny(n, {"nesw-resize", "size_bdiag"}))
        return kCursorSizeNesw;
    // Names such as "dnd-no-drop" and "crossed_circle" land here.
    if (containsAny(n, {"not-allowed", "crossed_circle", "forbidden", "no-drop"}))
        return kCursorNo;
    if (containsAny(n, {"question"}) || isOneOf(n, {"help", "whats_this"}))
        return kCursorHelp;
    // Any name that no row matches gets the arrow.
    return kCursorArrow;
}

}  // namespace vexora
