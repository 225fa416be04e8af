#pragma once

#include "media/capture/ScreenCapture.h"

#include <string>

namespace vexora {

// Stands in for a capture backend that this build does not contain: init() and
// start() fail and the diagnostics say which backend is missing, so the owner
// reports the failure instead of silently capturing nothing.
class UnbuiltScreenCapture : public ScreenCapture {
public:
    explicit UnbuiltScreenCapture(std::string backend);

    bool init() override;
    bool start(int fps, FrameCallback onFrame) override;
    void stop() override {}
    int width() override { return 0; }
    int height() override { return 0; }
    void setMaxResolution(int, int) override {}
    std::string takeDiagnostics() override;

private:
    std::string backend_;
    std::string diagnostics_;
};

}  // namespace vexora
