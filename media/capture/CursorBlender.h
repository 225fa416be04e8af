#pragma once

#include "media/capture/CapturedFrame.h"

namespace vexora {

// Blends a pointer image into a (possibly downscaled) frame.
class CursorBlender {
public:
    // `pixels` holds width * height premultiplied ARGB values in the low 32 bits of
    // each element (the X pointer image layout). The image's top-left lies at
    // (left, top) in source pixels relative to the captured monitor; a source position
    // p maps to output position floor(p / scale), so parts left of or above the
    // monitor are dropped instead of being folded onto its first column or row.
    // The frame's fourth byte is left alone.
    static void blend(CapturedFrame& frame, const unsigned long* pixels, int width, int height,
                      int left, int top, int scale);

    // Floor division for a positive divisor.
    static int floorDiv(int value, int divisor);
};

}  // namespace vexora
