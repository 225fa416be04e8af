#pragma once

#include <X11/Xlib.h>

namespace vexora {

// Xlib's default error handler ends the process. For a watched connection an X error
// (a refused shared-memory attach, an image request outside a shrunken screen) is
// recorded instead, so only the request that caused it fails. Errors of other
// connections go to the handler that was installed before.
class X11ErrorTrap {
public:
    explicit X11ErrorTrap(Display* display);
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

    // Waits for the server to answer every request sent so far, then returns the
    // error code recorded since the last call (0 when none) and clears it.
    int sync();
    // The recorded error code without a round trip; cleared.
    int take();

private:
    Display* display_;
};

}  // namespace vexora
