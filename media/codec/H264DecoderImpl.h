#pragma once

#include "media/codec/H264Decoder.h"
#include "media/codec/OpenH264Api.h"

namespace vexora {

// The decoder over OpenH264's ISVCDecoder; converts large pictures in parallel bands.
class H264DecoderImpl : public H264Decoder {
public:
    explicit H264DecoderImpl(DecoderHandle decoder);

    bool decode(const uint8_t* data, int length, std::vector<uint8_t>& bgra, int& width,
                int& height, bool sizeOnly) override;

private:
    int picturesHeldBack() const;

    DecoderHandle decoder_;
};

}  // namespace vexora
