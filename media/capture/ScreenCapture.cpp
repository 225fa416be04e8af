/*
 * Holds the backend choice, the sizing and timing rules that every capture backend shares, and
 * no-op defaults for optional features. create() picks a backend from the session environment, and
 * backends call scaleFor(), intervalForFps() and clampInterval() as pure helpers.
 */
#include "media/capture/ScreenCapture.h"

#include "media/capture/PortalScreenCapture.h"
#include "media/capture/WlrScreencopyCapture.h"
#include "media/capture/X11ScreenCapture.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace vexora {

void ScreenCapture::setIntervalMs(int) {}

void ScreenCapture::setCursorEnabled(bool) {}

CursorInfo ScreenCapture::cursorInfo() {
    return CursorInfo{};
}

void ScreenCapture::selectMonitor(int) {}

int ScreenCapture::monitorCount() {
    return 1;
}

bool ScreenCapture::geometry(int*, int*, int*, int*) {
    return false;
}

std::string ScreenCapture::takeDiagnostics() {
    return std::string();
}

bool ScreenCapture::isWaylandSession() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    // A non-empty WAYLAND_DISPLAY decides on its own; otherwise XDG_SESSION_TYPE is compared
    // case-insensitively.
    if (display && *display)
        return true;
    const char* type = std::getenv("XDG_SESSION_TYPE");
    if (!type)
        return false;
    std::string lower(type);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "wayland";
}

std::unique_ptr<ScreenCapture> ScreenCapture::create() {
    if (isWaylandSession()) {
        // On Wayland, screencopy is preferred when the compositor offers it; otherwise the desktop
        // portal is used.
        if (probeWlrScreencopy())
            return std::make_unique<WlrScreencopyCapture>();
        return std::make_unique<PortalScreenCapture>();
    }
    return std::make_unique<X11ScreenCapture>();
}

ScreenCapture::ScaledSize ScreenCapture::scaleFor(int sourceWidth, int sourceHeight, int maxWidth,
                                                  int maxHeight) {
    ScaledSize out;
    if (maxWidth >= 1 && maxHeight >= 1 && sourceWidth > 0 && sourceHeight > 0) {
        // Doubles the step until both divided sizes fit. For example, 1366x768 with limits
        // 1000x1000 gives scale 2 and 683x384, which rounds to 682x384. A limit below 1 skips the
        // loop.
        while (sourceWidth / out.scale > maxWidth || sourceHeight / out.scale > maxHeight)
            out.scale *= 2;
    }
    out.width = std::max(0, sourceWidth / out.scale) & ~1;
    out.height = std::max(0, sourceHeight / out.scale) & ~1;
    return out;
}

int ScreenCapture::intervalForFps(int fps) {
    // For example, 30 fps gives 33 ms, and 0 gives the 33 ms default.
    return fps > 0 ? 1000 / fps : kDefaultIntervalMs;
}

int ScreenCapture::clampInterval(int ms) {
    return std::clamp(ms, kMinIntervalMs, kMaxIntervalMs);
}

}  // namespace vexora
