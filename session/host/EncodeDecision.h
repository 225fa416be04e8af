#pragma once

#include <cstdint>
#include <vector>

namespace vexora {

// What the host does with one captured frame: skip an unchanged picture,
// re-encode a still one at a higher bitrate for a short burst, refresh it with
// a keyframe when nothing went out for a while, and ask for a keyframe at least
// every 3 s. Time is the caller's steady clock in ms, so tests drive it.
//
// Threads: owned and used by the capture thread only.
class EncodeDecision {
public:
    struct Input {
        std::int64_t nowMs = 0;
        const std::uint8_t* bytes = nullptr;  // the captured frame, whole
        std::size_t length = 0;
        bool force = false;         // a keyframe was requested since the last frame
        int targetKbps = 0;         // what the statistics tick wants
        bool p2pConnected = false;  // the direct path can carry a larger burst
        bool anySent = false;       // a frame has passed the recipient check
    };
    struct Outcome {
        bool skip = false;
        int kbps = 0;
        bool keyframe = false;  // call forceKeyFrame before encoding
        bool changed = false;   // the frame differs from the reference
        bool refine = false;
        bool staticRefresh = false;
    };

    Outcome decide(const Input& in);
    // The frame of the last non-skip outcome reached delivery, and the burst
    // bookkeeping moves on. When it changed it becomes the reference without a
    // copy: `frame` must be the buffer decide() was given; its storage is taken
    // and `frame` gets the old reference's storage at the same length, with
    // contents to be overwritten.
    void delivered(std::int64_t nowMs, const Outcome& o, bool keyFrame,
                   std::vector<std::uint8_t>& frame);
    // The frame of the last outcome was not delivered (encode failed, empty
    // output, no recipient): the reference is dropped, so the next capture is
    // encoded rather than skipped against a picture the viewer never got.
    void dropped();
    // A new output size: the reference and any burst end.
    void reset();

    std::int64_t lastSendMs() const { return lastSendMs_; }
    int refineFramesLeft() const { return refineFramesLeft_; }
    bool refineActive() const { return refineActive_; }

private:
    bool sameAsReference(const std::uint8_t* bytes, std::size_t length) const;

    std::vector<std::uint8_t> reference_;
    // The changed frame awaiting delivery, still in the caller's buffer.
    const std::uint8_t* candidate_ = nullptr;
    std::size_t candidateLength_ = 0;
    bool referenceValid_ = false;
    bool candidateValid_ = false;
    std::int64_t lastSendMs_ = 0;
    std::int64_t lastKeyframeMs_ = 0;
    bool refinePending_ = false;
    int refineFramesLeft_ = 0;
    bool refineActive_ = false;
};

}  // namespace vexora
