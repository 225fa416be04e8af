/*
 * fits() checks, in 64-bit arithmetic, that every byte convert() will touch lies inside the
 * source. Only then does convert() walk the output rows, taking every scale-th source row and
 * column, putting the channels into B, G, R order and forcing alpha to opaque.
 */
#include "media/capture/FrameConverter.h"

namespace vexora {

bool FrameConverter::fits(const Source& src, int scale, int outWidth, int outHeight) {
    if (!src.data || scale < 1 || outWidth < 1 || outHeight < 1 || src.width < 1 ||
        src.height < 1 || src.stride < 1)
        return false;
    // Source coordinates of the last sampled column and row. For example, outWidth 960 with scale
    // 2 gives lastCol 1918, which must be below src.width.
    const int64_t lastCol = int64_t(outWidth - 1) * scale;
    const int64_t lastRow = int64_t(outHeight - 1) * scale;
    if (lastCol >= src.width || lastRow >= src.height ||
        int64_t(src.width) * 4 > int64_t(src.stride))
        return false;
    // The lowest stored row read is the last one in either row order.
    const int64_t maxRow = src.bottomUp ? src.height - 1 : lastRow;
    // One past the last byte read: the four bytes of column lastCol in the lowest stored row.
    const int64_t end = maxRow * src.stride + lastCol * 4 + 4;
    return end <= int64_t(src.size);
}

bool FrameConverter::convert(const Source& src, int scale, int outWidth, int outHeight,
                             CapturedFrame* out) {
    if (!fits(src, scale, outWidth, outHeight))
        return false;
    out->width = outWidth;
    out->height = outHeight;
    out->stride = outWidth * 4;
    out->data.assign(size_t(out->stride) * size_t(outHeight), 0);
    const int r = src.redFirst ? 2 : 0;  // index of the byte that becomes B
    const int b = 2 - r;
    const size_t step = size_t(scale) * 4;
    for (int y = 0; y < outHeight; ++y) {
        // For bottom-up storage, output row 0 reads the last stored row, and each later row steps
        // scale rows back toward the start.
        const int64_t row = src.bottomUp ? src.height - 1 - int64_t(y) * scale : int64_t(y) * scale;
        const uint8_t* in = src.data + row * src.stride;
        uint8_t* dst = out->data.data() + size_t(y) * size_t(out->stride);
        for (int x = 0; x < outWidth; ++x, in += step, dst += 4) {
            dst[0] = in[r];
            dst[1] = in[1];
            dst[2] = in[b];
            dst[3] = 255;
        }
    }
    return true;
}

}  // namespace vexora
