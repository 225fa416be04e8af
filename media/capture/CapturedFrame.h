#pragma once

#include <cstdint>
#include <vector>

namespace vexora {

// One captured, possibly downscaled image. Built on the capture thread and handed
// to the frame callback by constant reference: valid only during that call.
struct CapturedFrame {
    int32_t width = 0;          // always even
    int32_t height = 0;         // always even
    int32_t stride = 0;         // width * 4: rows are packed
    std::vector<uint8_t> data;  // height * stride bytes, top row first, B, G, R, A
};

}  // namespace vexora
