#pragma once

#include <cstdint>
#include <vector>

namespace vexora {

// One captured, possibly downscaled image. Built on the capture thread and handed
// to the frame callback by reference: valid only during that call. The callback
// may exchange `data` for another buffer of the same size (it keeps the picture
// without a copy); the backend overwrites that buffer with the next picture.
struct CapturedFrame {
    int32_t width = 0;          // always even
    int32_t height = 0;         // always even
    int32_t stride = 0;         // width * 4: rows are packed
    std::vector<uint8_t> data;  // height * stride bytes, top row first, B, G, R, A
};

}  // namespace vexora
