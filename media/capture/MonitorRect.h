#pragma once

#include <cstdint>

namespace vexora {

// One monitor of the desktop, in root-window pixels.
struct MonitorRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

}  // namespace vexora
