#pragma once

#include <cstdint>
#include <memory>

namespace vexora {

// Turns Opus packets back into 48 kHz mono float samples.
class OpusDecoderWrap {
public:
    static constexpr int kSampleRate = 48000;
    // Room for the longest Opus packet (120 ms).
    static constexpr int kMaxFrames = 5760;

    // Null when libopus cannot make a decoder.
    static std::unique_ptr<OpusDecoderWrap> create();

    virtual ~OpusDecoderWrap() = default;

    // Decoded sample frames, or a negative count on failure (-1 for null `pcm` or
    // maxFrames < 1, otherwise the libopus error). Null `data` conceals a lost packet.
    virtual int decode(const std::uint8_t* data, int length, float* pcm, int maxFrames) = 0;
};

}  // namespace vexora
