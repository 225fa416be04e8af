#pragma once

#include "media/capture/CapturedFrame.h"

#include <cstddef>
#include <cstdint>

namespace vexora {

// Turns a 32-bit-per-pixel image from a compositor buffer into a packed BGRA frame,
// decimating by the backend's scale in the same pass. Used by the Wayland backends,
// whose buffers come from another process and are checked before they are read.
class FrameConverter {
public:
    struct Source {
        const uint8_t* data = nullptr;  // first byte of the top row as stored
        size_t size = 0;                // readable bytes from data
        int width = 0;
        int height = 0;
        int stride = 0;         // bytes from one stored row to the next
        bool redFirst = false;  // bytes are R, G, B, x (else B, G, R, x)
        bool bottomUp = false;  // stored rows run bottom to top
    };

    // Fills `out` with outWidth x outHeight pixels; output pixel (x, y) is source
    // pixel (x * scale, y * scale) of the upright image, alpha 255. False (and `out`
    // untouched) when the source cannot hold every pixel that would be read.
    static bool convert(const Source& src, int scale, int outWidth, int outHeight,
                        CapturedFrame* out);

    // True when every pixel that convert() would read lies inside the source.
    static bool fits(const Source& src, int scale, int outWidth, int outHeight);
};

}  // namespace vexora
