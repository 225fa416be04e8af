#pragma once

#include "media/codec/H264Encoder.h"
#include "media/codec/OpenH264Api.h"

namespace vexora {

// The encoder over OpenH264's ISVCEncoder; owns the instance and the I420 planes,
// which are sized once and reused for every frame.
class H264EncoderImpl : public H264Encoder {
public:
    // Threads and slices for a machine with `cores` hardware threads.
    struct Threading {
        int threads = 1;
        int sliceMode = SM_SINGLE_SLICE;
        int sliceNum = 0;  // 0: the library's default
    };
    static Threading threadingFor(unsigned cores);

    H264EncoderImpl() = default;

    bool init(int width, int height, int fps, int kbps);
    bool encode(const uint8_t* bgra, int stride, EncodedFrame& out) override;
    void forceKeyFrame() override;
    void setBitrate(int kbps) override;

    // The library instance, for callers that query its options.
    ISVCEncoder* instance() const { return encoder_.get(); }

private:
    void fillParams(SEncParamExt& p, int fps, int kbps) const;

    EncoderHandle encoder_;
    int width_ = 0;
    int height_ = 0;
    std::vector<uint8_t> planeY_;
    std::vector<uint8_t> planeU_;
    std::vector<uint8_t> planeV_;
};

}  // namespace vexora
