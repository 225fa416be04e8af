/*
 * Composites a premultiplied pointer image onto a frame. Each pointer pixel is mapped through
 * floorDiv to one output pixel and drawn "over" it. When scale is above 1, several pointer pixels
 * land on the same output pixel and are blended there one after another, the later ones over the
 * earlier.
 */
#include "media/capture/CursorBlender.h"

#include <algorithm>
#include <cstdint>

namespace vexora {

// C++ division truncates toward zero. For -1 / 2, q is 0 and the remainder is -1, so the result
// becomes -1, which keeps such pixels off column 0.
int CursorBlender::floorDiv(int value, int divisor) {
    const int q = value / divisor;
    return (value % divisor != 0 && value < 0) ? q - 1 : q;
}

void CursorBlender::blend(CapturedFrame& frame, const unsigned long* pixels, int width, int height,
                          int left, int top, int scale) {
    if (!pixels || width <= 0 || height <= 0 || scale < 1)
        return;
    for (int r = 0; r < height; ++r) {
        const int oy = floorDiv(top + r, scale);
        if (oy < 0 || oy >= frame.height)
            continue;
        uint8_t* row = frame.data.data() + static_cast<size_t>(oy) * frame.stride;
        for (int c = 0; c < width; ++c) {
            const int ox = floorDiv(left + c, scale);
            if (ox < 0 || ox >= frame.width)
                continue;
            const auto argb = static_cast<uint32_t>(pixels[static_cast<size_t>(r) * width + c]);
            const uint32_t a = argb >> 24;
            if (a == 0)
                continue;
            uint8_t* px = row + static_cast<size_t>(ox) * 4;
            for (int ch = 0; ch < 3; ++ch) {
                const uint32_t src = (argb >> (8 * ch)) & 0xff;  // B, G, R
                // The destination is scaled by (255 - a) / 255 with rounding, then the
                // premultiplied source is added; with a = 255 the destination drops out and v
                // equals src.
                const uint32_t v = (px[ch] * (255 - a) + 127) / 255 + src;
                // Premultiplied input never exceeds 255; a malformed image saturates.
                px[ch] = static_cast<uint8_t>(std::min<uint32_t>(v, 255));
            }
        }
    }
}

}  // namespace vexora
