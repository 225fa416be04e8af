#pragma once

#include <cstdint>
#include <functional>

namespace vexora {

// The viewer's judgement of each video frame by its sequence number: late
// duplicates are dropped, a gap freezes the picture until a keyframe comes (or
// 5 s pass) and asks the host for one, rate-limited; also the input-to-picture
// delay from the echo stamp. Time is a steady clock in ms, injectable.
//
// Threads: GUI thread only.
class FrameJudge {
public:
    using Clock = std::function<std::int64_t()>;

    struct Verdict {
        bool drop = false;      // stale: not decoded at all
        bool logStale = false;  // 1st, 21st, ... stale frame
        bool logGap = false;    // 1st, 21st, ... gap
        bool decodeSizeOnly = false;
        bool noPaint = false;
        std::uint32_t request = 0;      // key-frame request id to send, 0 = none
        std::uint64_t previousSeq = 0;  // for the log lines
    };

    explicit FrameJudge(Clock clock);

    // One video frame; hasSeq false when it carries no sequence number.
    Verdict judge(bool hasSeq, std::uint64_t seq, bool isKey, bool sizeOnly);
    // Starts (or keeps) the freeze and returns the request id to send, or 0
    // when rate-limited or before the first video frame.
    std::uint32_t requestKeyframe();
    // One echo stamp (steady ms of the input) seen in a decoded frame.
    void addEcho(std::int64_t nowMs, std::uint64_t echoMs);

    std::int64_t now() const { return clock_(); }
    std::uint64_t lastFrameSeq() const { return lastFrameSeq_; }
    int staleFrames() const { return staleFrames_; }
    int gapFrames() const { return gapFrames_; }
    bool videoSeen() const { return videoSeen_; }
    bool frozen() const { return freezeSinceMs_ != 0; }
    std::uint32_t nackId() const { return nackId_; }

    struct Latency {
        std::int64_t sumMs = 0;
        int count = 0;
        int maxMs = 0;
        int lastMs = 0;
    };
    const Latency& latency() const { return latency_; }
    // A sample has come since the window opened (lastMs is then meaningful).
    bool latencySeen() const { return latencySeen_; }
    // The statistics tick's report takes the samples and starts afresh; the
    // last sample stays for the statistics text.
    Latency takeLatency();

private:
    void applyFreeze(std::int64_t now, bool isKey, Verdict& v);

    Clock clock_;
    std::uint64_t lastFrameSeq_ = 0;
    int staleFrames_ = 0;
    int gapFrames_ = 0;
    bool videoSeen_ = false;
    std::int64_t freezeSinceMs_ = 0;
    bool freezeRetried_ = false;
    std::int64_t lastKeyframeRequestMs_ = 0;
    std::uint32_t nackId_ = 0;
    Latency latency_;
    bool latencySeen_ = false;
};

}  // namespace vexora
