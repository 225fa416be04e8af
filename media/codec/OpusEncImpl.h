#pragma once

#include "media/codec/OpusEncoderWrap.h"

#include <memory>

struct OpusEncoder;

namespace vexora {

// The libopus encoder behind OpusEncoderWrap. Used on one thread only.
class OpusEncImpl : public OpusEncoderWrap {
public:
    // Takes ownership of a configured state.
    explicit OpusEncImpl(OpusEncoder* state);

    bool encode(const float* pcm, int frames, std::vector<std::uint8_t>& out) override;

private:
    struct Deleter {
        void operator()(OpusEncoder* state) const;
    };
    std::unique_ptr<OpusEncoder, Deleter> state_;
};

}  // namespace vexora
