/*
 * Fails every init() and start() with a diagnostic that names the backend absent from this build.
 */
#include "media/capture/UnbuiltScreenCapture.h"

#include <utility>

namespace vexora {

UnbuiltScreenCapture::UnbuiltScreenCapture(std::string backend) : backend_(std::move(backend)) {}

bool UnbuiltScreenCapture::init() {
    // Each call appends another line until takeDiagnostics() empties the text.
    diagnostics_ += backend_ + " screen capture backend is not built into this program\n";
    return false;
}

bool UnbuiltScreenCapture::start(int, FrameCallback) {
    return init();
}

std::string UnbuiltScreenCapture::takeDiagnostics() {
    return std::exchange(diagnostics_, {});
}

}  // namespace vexora
