#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vexora {

// H.264 decoder to B, G, R, A pictures (Format_RGB32 layout, rows width * 4 bytes apart).
// Used on one thread.
class H264Decoder {
public:
    // Null when OpenH264 cannot be loaded or the decoder does not initialise.
    static std::unique_ptr<H264Decoder> create();

    virtual ~H264Decoder() = default;
    // Decodes one access unit without delay; true when a picture came out. In size-only
    // mode bgra is emptied and only width and height are set. On false nothing is touched.
    virtual bool decode(const uint8_t* data, int length, std::vector<uint8_t>& bgra, int& width,
                        int& height, bool sizeOnly) = 0;
};

}  // namespace vexora
