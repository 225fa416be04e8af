#include "session/viewer/FrameJudge.h"

#include <utility>

namespace vexora {
namespace {

constexpr std::uint64_t kSeqWindow = 300;
constexpr std::int64_t kRequestGapMs = 150;
constexpr std::int64_t kRetryMs = 1500;
constexpr std::int64_t kGiveUpMs = 5000;
constexpr std::int64_t kMaxLatencyMs = 5000;
constexpr int kLogEvery = 20;

}  // namespace

FrameJudge::FrameJudge(Clock clock) : clock_(std::move(clock)) {}

FrameJudge::Verdict FrameJudge::judge(bool hasSeq, std::uint64_t seq, bool isKey, bool sizeOnly) {
    const std::int64_t now = clock_();
    Verdict v;
    v.previousSeq = lastFrameSeq_;
    if (hasSeq) {
        const std::uint64_t last = lastFrameSeq_;
        if (last != 0 && last >= seq && last < seq + kSeqWindow) {
            ++staleFrames_;
            v.drop = true;
            v.logStale = staleFrames_ % kLogEvery == 1;
            return v;
        }
        if (last != 0 && last + 1 < seq && seq < last + kSeqWindow && !isKey) {
            ++gapFrames_;
            v.logGap = gapFrames_ % kLogEvery == 1;
            videoSeen_ = true;
            v.request = requestKeyframe();
        }
        lastFrameSeq_ = seq;
    }
    videoSeen_ = true;
    v.decodeSizeOnly = v.noPaint = sizeOnly;
    applyFreeze(now, isKey, v);
    return v;
}

void FrameJudge::applyFreeze(std::int64_t now, bool isKey, Verdict& v) {
    if (freezeSinceMs_ == 0)
        return;
    if (isKey) {
        // The keyframe is decoded and shown at once: it is a whole picture.
        freezeSinceMs_ = 0;
        freezeRetried_ = false;
        return;
    }
    const std::int64_t elapsed = now - freezeSinceMs_;
    if (elapsed >= kGiveUpMs) {
        freezeSinceMs_ = 0;
        freezeRetried_ = false;
        return;
    }
    v.decodeSizeOnly = v.noPaint = true;
    if (elapsed >= kRetryMs && !freezeRetried_) {
        freezeRetried_ = true;
        lastKeyframeRequestMs_ = 0;
        const std::uint32_t id = requestKeyframe();
        if (id != 0)
            v.request = id;
    }
}

std::uint32_t FrameJudge::requestKeyframe() {
    if (!videoSeen_)
        return 0;
    const std::int64_t now = clock_();
    if (freezeSinceMs_ == 0)
        freezeSinceMs_ = now != 0 ? now : 1;
    if (now - lastKeyframeRequestMs_ < kRequestGapMs)
        return 0;
    lastKeyframeRequestMs_ = now;
    if (++nackId_ == 0)
        nackId_ = 1;
    return nackId_;
}

void FrameJudge::addEcho(std::int64_t nowMs, std::uint64_t echoMs) {
    if (echoMs > std::uint64_t(INT64_MAX))
        return;
    const std::int64_t d = nowMs - static_cast<std::int64_t>(echoMs);
    if (d < 0 || d >= kMaxLatencyMs)
        return;
    latency_.sumMs += d;
    ++latency_.count;
    latency_.lastMs = static_cast<int>(d);
    latencySeen_ = true;
    if (latency_.lastMs > latency_.maxMs)
        latency_.maxMs = latency_.lastMs;
}

FrameJudge::Latency FrameJudge::takeLatency() {
    Latency out = latency_;
    latency_ = Latency{};
    latency_.lastMs = out.lastMs;
    return out;
}

}  // namespace vexora
