#pragma once

#include "media/codec/OpusDecoderWrap.h"

#include <memory>

struct OpusDecoder;

namespace vexora {

// The libopus decoder behind OpusDecoderWrap. Used on one thread only.
class OpusDecImpl : public OpusDecoderWrap {
public:
    // Takes ownership of the state.
    explicit OpusDecImpl(OpusDecoder* state);

    int decode(const std::uint8_t* data, int length, float* pcm, int maxFrames) override;

private:
    struct Deleter {
        void operator()(OpusDecoder* state) const;
    };
    std::unique_ptr<OpusDecoder, Deleter> state_;
};

}  // namespace vexora
