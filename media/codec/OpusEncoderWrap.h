#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vexora {

// Compresses 48 kHz mono float blocks into Opus packets.
class OpusEncoderWrap {
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kMaxPacketBytes = 4000;

    // Null when libopus cannot make an encoder; the caller then sends raw PCM.
    static std::unique_ptr<OpusEncoderWrap> create(int bitrate);

    virtual ~OpusEncoderWrap() = default;

    // One packet for `frames` samples (a valid Opus frame size, normally 960).
    // False with `out` untouched for null input or frames < 1; false with `out`
    // emptied when libopus fails.
    virtual bool encode(const float* pcm, int frames, std::vector<std::uint8_t>& out) = 0;
};

}  // namespace vexora
