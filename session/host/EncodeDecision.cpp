/*
 * Chooses for each captured frame: skip, encode normally, run a higher-bitrate refine burst, or
 * send a stale refresh. It keeps the last delivered picture as the reference to compare against.
 * Each non-skip decide must be followed by delivered or dropped: decide only records the candidate
 * buffer's address, and delivered takes that buffer's storage by swap.
 */
#include "session/host/EncodeDecision.h"

#include <algorithm>
#include <cstring>

namespace vexora {
namespace {

constexpr std::int64_t kStaleMs = 2000;
constexpr std::int64_t kStillMs = 350;
constexpr std::int64_t kKeyframeEveryMs = 3000;
constexpr int kBurstFrames = 8;
constexpr int kRefreshRefineFrames = 3;
constexpr int kBurstMinKbps = 2000;
constexpr int kBurstCapDirect = 40000;
constexpr int kBurstCapRelay = 16000;

}  // namespace

bool EncodeDecision::sameAsReference(const std::uint8_t* bytes, std::size_t length) const {
    return referenceValid_ && length == reference_.size() &&
           (length == 0 || std::memcmp(bytes, reference_.data(), length) == 0);
}

EncodeDecision::Outcome EncodeDecision::decide(const Input& in) {
    const bool same = sameAsReference(in.bytes, in.length);
    const bool stale = lastSendMs_ != 0 && in.nowMs - lastSendMs_ >= kStaleMs;
    const int t = in.targetKbps;
    const int cap = in.p2pConnected ? kBurstCapDirect : kBurstCapRelay;
    // Three times the target, capped per path, never below the target. Example on relay: 2500
    // gives 7500; 20000 gives min(60000, 16000) = 16000, raised back to 20000.
    const int refineKbps = std::max(t, std::min(3 * t, cap));
    Outcome o;
    o.kbps = t;
    // A changed picture ends any burst; delivered then sets refinePending_, so the next still
    // period can start a new one.
    if (!same) {
        refineActive_ = false;
        refineFramesLeft_ = 0;
        o.changed = true;
    } else if (refineFramesLeft_ > 0) {
        o.refine = true;
    } else if (refinePending_ && lastSendMs_ != 0 && in.nowMs - lastSendMs_ >= kStillMs &&
               t >= kBurstMinKbps) {
        refinePending_ = false;
        refineFramesLeft_ = kBurstFrames;
        o.refine = true;
    } else if (!in.force && !stale && in.anySent) {
        o.skip = true;
        return o;
    } else if (stale) {
        o.staticRefresh = true;
        // If a burst ran since the last change, the refresh keeps the refine rate rather than
        // dropping back.
        o.kbps = refineActive_ ? refineKbps : t;
    }
    if (o.refine) {
        o.kbps = refineKbps;
        refineActive_ = true;
    }
    // The periodic keyframe needs lastKeyframeMs_ set; delivered sets it on the first delivery
    // even without a keyframe.
    o.keyframe = in.force || stale ||
                 (lastKeyframeMs_ != 0 && in.nowMs - lastKeyframeMs_ >= kKeyframeEveryMs);
    if (o.changed) {
        candidate_ = in.bytes;
        candidateLength_ = in.length;
        candidateValid_ = true;
    }
    return o;
}

void EncodeDecision::delivered(std::int64_t nowMs, const Outcome& o, bool keyFrame,
                               std::vector<std::uint8_t>& frame) {
    if (o.changed && candidateValid_) {
        // Another buffer than the one judged holds no known picture: nothing
        // to skip against, so the next frame is encoded.
        referenceValid_ = frame.data() == candidate_ && frame.size() == candidateLength_;
        if (referenceValid_) {
            reference_.swap(frame);
            // frame now holds the old reference's storage, resized to the new length.
            frame.resize(candidateLength_);
        }
        candidateValid_ = false;
    }
    if (keyFrame || lastKeyframeMs_ == 0)
        lastKeyframeMs_ = nowMs;
    lastSendMs_ = nowMs;
    if (o.refine) {
        if (refineFramesLeft_ > 0)
            --refineFramesLeft_;
    } else if (o.staticRefresh) {
        // A refresh after a burst queues three more refine frames at the higher rate.
        if (refineActive_)
            refineFramesLeft_ = kRefreshRefineFrames;
    } else if (o.changed) {
        refinePending_ = true;
    }
}

void EncodeDecision::dropped() {
    referenceValid_ = false;
    candidateValid_ = false;
}

void EncodeDecision::reset() {
    referenceValid_ = false;
    candidateValid_ = false;
    refineFramesLeft_ = 0;
    refineActive_ = false;
}

}  // namespace vexora
