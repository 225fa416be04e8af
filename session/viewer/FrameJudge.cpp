#include "session/viewer/FrameJudge.h"

#include <algorithm>
#include <utility>

namespace vexora {
namespace {

// Decides what the viewer does with each incoming frame. offer holds a numbered delta frame that
// skips ahead of the last one, in a map ordered by sequence, for a window derived from the round
// trip. Held frames are released once the gap fills or the window ends, and expire checks that
// window on time. judge drops repeats, requests a keyframe after a gap, and applyFreeze stops
// painting until a keyframe arrives or kGiveUpMs passes.
constexpr std::uint64_t kSeqWindow = 300;
constexpr std::int64_t kRequestGapMs = 150;
constexpr std::int64_t kRetryMs = 1500;
constexpr std::int64_t kGiveUpMs = 5000;
constexpr std::int64_t kMaxLatencyMs = 5000;
constexpr int kLogEvery = 20;

}  // namespace

FrameJudge::FrameJudge(Clock clock) : clock_(std::move(clock)) {}

std::int64_t FrameJudge::reorderWindowMs() const {
    if (rttMs_ < 0)
        return kUnknownRttReorderMs;
    // Three quarters of the round trip within the bounds: an rtt of 200 gives 150 unless the
    // bounds clamp it.
    return std::clamp<std::int64_t>(std::int64_t(rttMs_) * 3 / 4, kMinReorderMs, kMaxReorderMs);
}

std::int64_t FrameJudge::holdDeadlineMs() const {
    return held_.empty() ? 0 : heldSinceMs_ + reorderWindowMs();
}

std::vector<FrameJudge::Ready> FrameJudge::offer(Frame frame) {
    // A frame that comes after the window first lets the held ones go.
    std::vector<Ready> out = expire();
    const std::uint64_t last = lastFrameSeq_;
    // Early means a numbered delta frame at least two past the last but within kSeqWindow: with
    // last 10, seq 12 is held, while 11 and 400 are not.
    const bool early = frame.hasSeq && !frame.isKey && last != 0 && last + 1 < frame.seq &&
                       frame.seq < last + kSeqWindow;
    if (!early) {
        settle(std::move(frame), out);
        paintLastOnly(out);
        return out;
    }
    if (held_.count(frame.seq) != 0) {
        // A second copy of a frame that already waits.
        out.push_back({std::move(frame), staleVerdict()});
        paintLastOnly(out);
        return out;
    }
    if (held_.empty())
        startHold();
    held_.emplace(frame.seq, std::move(frame));
    if (held_.size() > kMaxHeldFrames)
        releaseAll(out);
    paintLastOnly(out);
    return out;
}

std::vector<FrameJudge::Ready> FrameJudge::expire() {
    std::vector<Ready> out;
    if (held_.empty() || clock_() - heldSinceMs_ < reorderWindowMs())
        return out;
    releaseAll(out);
    paintLastOnly(out);
    return out;
}

void FrameJudge::settle(Frame frame, std::vector<Ready>& out) {
    const Verdict v = judge(frame.hasSeq, frame.seq, frame.isKey, frame.sizeOnly);
    out.push_back({std::move(frame), v});
    if (v.drop)
        return;
    bool released = false;
    while (!held_.empty()) {
        auto first = held_.begin();
        const std::uint64_t last = lastFrameSeq_;
        // Stale held numbers are dropped; only the exact next one is released, so a further gap
        // stops the loop. Example: last 10, held 11 and 13: 11 goes out, 13 waits.
        if (first->first <= last || first->first >= last + kSeqWindow) {
            // A key frame or a new count has moved the picture past it.
            out.push_back({std::move(first->second), staleVerdict()});
            held_.erase(first);
            continue;
        }
        if (first->first != last + 1)
            break;
        Frame next = std::move(first->second);
        held_.erase(first);
        const Verdict nv = judge(next.hasSeq, next.seq, next.isKey, next.sizeOnly);
        out.push_back({std::move(next), nv});
        released = true;
    }
    if (held_.empty()) {
        heldSinceMs_ = 0;
    } else if (released) {
        // Those still held wait behind a further gap: a window of their own.
        startHold();
    }
}

FrameJudge::Verdict FrameJudge::staleVerdict() {
    Verdict v;
    v.previousSeq = lastFrameSeq_;
    v.drop = true;
    // Only the 1st, 21st, 41st and so on stale frame asks to be logged.
    v.logStale = ++staleFrames_ % kLogEvery == 1;
    return v;
}

void FrameJudge::startHold() {
    // 0 means "nothing held".
    const std::int64_t now = clock_();
    heldSinceMs_ = now != 0 ? now : 1;
}

void FrameJudge::releaseAll(std::vector<Ready>& out) {
    std::map<std::uint64_t, Frame> frames;
    frames.swap(held_);
    heldSinceMs_ = 0;
    // Judged in ascending order, so each one moves lastFrameSeq_ forward for the next.
    for (auto& [seq, frame] : frames) {
        const Verdict v = judge(frame.hasSeq, frame.seq, frame.isKey, frame.sizeOnly);
        out.push_back({std::move(frame), v});
    }
}

void FrameJudge::paintLastOnly(std::vector<Ready>& out) {
    // Every frame must reach the decoder, but only the newest is worth painting.
    bool last = true;
    // Walking from the newest, the first frame kept is painted; earlier kept frames are decoded
    // for size only, and dropped ones are skipped.
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
        if (it->verdict.drop)
            continue;
        if (!last)
            it->verdict.decodeSizeOnly = it->verdict.noPaint = true;
        last = false;
    }
}

FrameJudge::Verdict FrameJudge::judge(bool hasSeq, std::uint64_t seq, bool isKey, bool sizeOnly) {
    const std::int64_t now = clock_();
    Verdict v;
    v.previousSeq = lastFrameSeq_;
    if (hasSeq) {
        const std::uint64_t last = lastFrameSeq_;
        // A number equal to the last or up to 299 behind it is a repeat or late: with last 10,
        // both 10 and 5 drop.
        if (last != 0 && last >= seq && last < seq + kSeqWindow) {
            ++staleFrames_;
            v.drop = true;
            v.logStale = staleFrames_ % kLogEvery == 1;
            return v;
        }
        // A delta frame after a gap cannot be decoded whole, so a keyframe is requested; a
        // keyframe after a gap needs none.
        if (last != 0 && last + 1 < seq && seq < last + kSeqWindow && !isKey) {
            ++gapFrames_;
            v.logGap = gapFrames_ % kLogEvery == 1;
            // Set before the request, which returns 0 until video has been seen.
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
    // After kGiveUpMs without a keyframe, delta frames are painted again.
    if (elapsed >= kGiveUpMs) {
        freezeSinceMs_ = 0;
        freezeRetried_ = false;
        return;
    }
    v.decodeSizeOnly = v.noPaint = true;
    // Once, after kRetryMs frozen, the request gap is cleared so a second request goes out at
    // once.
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
    // The first request starts the freeze, so later delta frames are not painted.
    if (freezeSinceMs_ == 0)
        freezeSinceMs_ = now != 0 ? now : 1;
    // Requests closer together than kRequestGapMs return 0; ids skip 0, which means no request.
    if (now - lastKeyframeRequestMs_ < kRequestGapMs)
        return 0;
    lastKeyframeRequestMs_ = now;
    if (++nackId_ == 0)
        nackId_ = 1;
    return nackId_;
}

void FrameJudge::addEcho(std::int64_t nowMs, std::uint64_t echoMs) {
    // Echoes beyond the signed range, and round trips that are negative or kMaxLatencyMs or more,
    // are ignored.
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
    // The sums restart for the next period, but lastMs keeps the latest sample.
    latency_.lastMs = out.lastMs;
    return out;
}

}  // namespace vexora
