/*
 * Picks a reduced output size within the viewer's limit and resamples 4-byte pixels bilinearly
 * with 8-bit fixed-point weights. The caller takes the size from outputSize and passes it to
 * scale.
 */
#include "session/host/FrameScaler.h"

#include <algorithm>

namespace vexora {
namespace {

constexpr int kMinOutput = 64;
constexpr double kScaleThreshold = 0.75;

int shrink(int full, double s) {
    int v = static_cast<int>(full * s);
    if (v < kMinOutput)
        v = kMinOutput;
    // Clears the low bit so dimensions are even, after the 64 floor. Example: 1001 × 0.5 = 500.5
    // truncates to 500.
    return v & ~1;
}

}  // namespace

FrameScaler::Size FrameScaler::outputSize(int fw, int fh, std::uint32_t viewSizeLimit) {
    // The width is in the high 16 bits and the height in the low ones; zero in either means no
    // limit.
    const int vw = static_cast<int>(viewSizeLimit >> 16);
    const int vh = static_cast<int>(viewSizeLimit & 0xFFFF);
    Size out{fw, fh};
    if (vw == 0 || vh == 0 || fw <= 0 || fh <= 0)
        return out;
    const double s = std::min(double(vw) / fw, double(vh) / fh);
    // Only a reduction to 75 % or less is applied. Example: 1920×1080 with limit 1280×720 gives s
    // ≈ 0.667 and 1280×720; a limit of 1600×900 gives 0.833 and the full size.
    if (s > kScaleThreshold)
        return out;
    return Size{shrink(fw, s), shrink(fh, s)};
}

void FrameScaler::taps(int source, int target, std::vector<Tap>& out) {
    out.resize(static_cast<size_t>(target));
    // step is source pixels per target pixel in 16.16 fixed point; each sample sits half a step
    // in, less half a pixel. Example: source 4, target 2: step 131072, x = 0 gives 32768, so index
    // 0 and frac 128.
    const std::int64_t step = (std::int64_t(source) << 16) / target;
    for (int x = 0; x < target; ++x) {
        const std::int64_t v = std::max<std::int64_t>(0, step / 2 - 32768 + x * step);
        Tap t;
        t.index = static_cast<int>(v >> 16);
        // At the last source pixel there is no right neighbour, so the weight is cleared.
        if (t.index >= source - 1) {
            t.index = source - 1;
            t.frac = 0;
        } else {
            t.frac = static_cast<int>((v >> 8) & 255);
        }
        out[static_cast<size_t>(x)] = t;
    }
}

void FrameScaler::scale(const std::uint8_t* src, int sw, int sh, int stride, int ow, int oh,
                        std::vector<std::uint8_t>& out) {
    out.resize(static_cast<size_t>(ow) * static_cast<size_t>(oh) * 4);
    if (sw <= 0 || sh <= 0 || ow <= 0 || oh <= 0)
        return;
    std::vector<Tap> cols;
    std::vector<Tap> rows;
    taps(sw, ow, cols);
    taps(sh, oh, rows);
    std::uint8_t* dst = out.data();
    for (int y = 0; y < oh; ++y) {
        const Tap r = rows[static_cast<size_t>(y)];
        // The neighbour row is clamped the same way, so the last row reads itself.
        const int y1 = r.index + 1 < sh ? r.index + 1 : r.index;
        const std::uint8_t* row0 = src + static_cast<size_t>(r.index) * size_t(stride);
        const std::uint8_t* row1 = src + static_cast<size_t>(y1) * size_t(stride);
        const int fy = r.frac;
        for (int x = 0; x < ow; ++x) {
            const Tap c = cols[static_cast<size_t>(x)];
            const int x1 = c.index + 1 < sw ? c.index + 1 : c.index;
            const int fx = c.frac;
            const size_t a = static_cast<size_t>(c.index) * 4;
            const size_t b = static_cast<size_t>(x1) * 4;
            for (int k = 0; k < 4; ++k) {
                // Each pair of weights sums to 256, and the four together to 65536: adding 32768
                // and shifting by 16 rounds to the nearest value.
                const int top = row0[a + k] * (256 - fx) + row0[b + k] * fx;
                const int bottom = row1[a + k] * (256 - fx) + row1[b + k] * fx;
                *dst++ = static_cast<std::uint8_t>((top * (256 - fy) + bottom * fy + 32768) >> 16);
            }
        }
    }
}

}  // namespace vexora
