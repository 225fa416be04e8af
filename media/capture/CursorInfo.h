#pragma once

#include <cstdint>

namespace vexora {

// Pointer shape values: the standard Windows cursor identifiers, which the viewer
// understands whatever the host's platform.
enum CursorShape : int32_t {
    kCursorArrow = 32512,
    kCursorIBeam = 32513,
    kCursorWait = 32514,
    kCursorCross = 32515,
    kCursorSizeNwse = 32642,
    kCursorSizeNesw = 32643,
    kCursorSizeWe = 32644,
    kCursorSizeNs = 32645,
    kCursorSizeAll = 32646,
    kCursorNo = 32648,
    kCursorHand = 32649,
    kCursorAppStarting = 32650,
    kCursorHelp = 32651,
};

// The pointer as the capture backend sees it.
struct CursorInfo {
    bool valid = false;   // the backend could read the pointer
    bool hidden = false;  // the pointer image has no visible pixel
    int32_t shape = kCursorArrow;
    double x = 0.0;  // hot spot, 0.0 to 1.0 across the captured monitor
    double y = 0.0;  // hot spot, 0.0 to 1.0 down the captured monitor
};

}  // namespace vexora
