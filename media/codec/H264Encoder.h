#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vexora {

// One encoded access unit.
struct EncodedFrame {
    bool keyFrame = false;      // the encoder reported an IDR or I frame
    std::vector<uint8_t> data;  // Annex-B NAL units of all layers; empty for a skipped frame
};

// H.264 encoder of B, G, R, A frames. One thread uses an encoder at a time.
class H264Encoder {
public:
    // Null when OpenH264 cannot be loaded or the encoder does not initialise.
    static std::unique_ptr<H264Encoder> create(int width, int height, int fps, int kbps);
    // Whether OpenH264 is loaded (the first call loads it). An encoder's own
    // start costs hundreds of ms on a busy machine; this costs only the load.
    static bool libraryLoaded();

    virtual ~H264Encoder() = default;
    // Converts and encodes one frame of exactly the encoder's size (rows `stride` bytes
    // apart); false without an encoder or when the library reports an error.
    virtual bool encode(const uint8_t* bgra, int stride, EncodedFrame& out) = 0;
    // The next frame is an IDR frame.
    virtual void forceKeyFrame() = 0;
    virtual void setBitrate(int kbps) { (void)kbps; }
};

}  // namespace vexora
