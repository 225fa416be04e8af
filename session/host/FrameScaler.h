#pragma once

#include <cstdint>
#include <vector>

namespace vexora {

// The host's output size for a viewer's area and the bilinear down-scaler of
// B, G, R, A pictures. Pure functions; safe on any thread.
class FrameScaler {
public:
    struct Size {
        int width = 0;
        int height = 0;
        bool operator==(const Size& o) const { return width == o.width && height == o.height; }
        bool operator!=(const Size& o) const { return !(*this == o); }
    };

    // The size to encode a fw x fh capture at for a viewer area packed as
    // (w << 16) | h; a zero half means no limit. Only a shrink below 0.75 is
    // worth a scaled picture; the result is at least 64 and even.
    static Size outputSize(int fw, int fh, std::uint32_t viewSizeLimit);

    // Fills out (resized to ow * oh * 4, rows ow * 4 apart) from the sw x sh
    // source whose rows are stride bytes apart, with 16-bit fixed-point bilinear
    // weights. The source must hold sh rows of stride >= sw * 4 bytes.
    static void scale(const std::uint8_t* src, int sw, int sh, int stride, int ow, int oh,
                      std::vector<std::uint8_t>& out);

private:
    struct Tap {
        int index = 0;
        int frac = 0;
    };
    static void taps(int source, int target, std::vector<Tap>& out);
};

}  // namespace vexora
