/*
 * Installs one process-wide Xlib error handler, the first time any trap is made. That handler
 * records the error code of a watched connection in a mutex-guarded table instead of passing it
 * on. Errors on connections that are not in the table go to the handler that was installed before.
 * Each trap adds its display on construction and removes it on destruction, and sync() and take()
 * read and zero the entry.
 */
#include "media/capture/X11ErrorTrap.h"

#include <map>
#include <mutex>
#include <utility>

namespace vexora {

namespace {

using ErrorHandler = int (*)(Display*, XErrorEvent*);

// Watched connections and their last error code; the handler may run on any thread
// that uses Xlib, so the table has its own mutex.
struct TrapRegistry {
    std::mutex mutex;
    std::map<Display*, int> errors;
    ErrorHandler previous = nullptr;
};

TrapRegistry& registry() {
    static TrapRegistry r;
    return r;
}

int onXError(Display* display, XErrorEvent* event) {
    TrapRegistry& r = registry();
    ErrorHandler previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.errors.find(display);
        if (it != r.errors.end()) {
            // Only the latest code is kept: a second error before take() overwrites the first, and
            // returning here keeps it away from the earlier handler.
            it->second = event->error_code;
            return 0;
        }
        previous = r.previous;
    }
    return previous ? previous(display, event) : 0;
}

void installOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        // XSetErrorHandler returns the handler it replaces; it is saved so that unwatched
        // connections keep their old behaviour.
        ErrorHandler previous = XSetErrorHandler(onXError);
        std::lock_guard<std::mutex> lock(registry().mutex);
        registry().previous = previous;
    });
}

}  // namespace

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display) {
    installOnce();
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().errors[display_] = 0;
}

X11ErrorTrap::~X11ErrorTrap() {
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().errors.erase(display_);
}

int X11ErrorTrap::sync() {
    XSync(display_, False);
    return take();
}

int X11ErrorTrap::take() {
    std::lock_guard<std::mutex> lock(registry().mutex);
    return std::exchange(registry().errors[display_], 0);
}

}  // namespace vexora
