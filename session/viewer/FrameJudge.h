#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace vexora {

// The viewer's judgement of each video frame by its sequence number: late
// duplicates are dropped, a gap freezes the picture until a keyframe comes (or
// 5 s pass) and asks the host for one, rate-limited; also the input-to-picture
// delay from the echo stamp. Time is a steady clock in ms, injectable.
//
// In front of that judgement a short reorder window: a frame that completes
// before its predecessor (datagrams overtake each other on real links, and a
// copy or parity may complete a frame a little later) waits, with those after
// it, for the missing ones; only when they have not come within the window
// do they count as lost. The window is a part of the round trip, within
// kMinReorderMs..kMaxReorderMs, so a real loss is still asked for promptly.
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

    // One video frame as it arrived; `unit` is the caller's, carried along.
    struct Frame {
        bool hasSeq = false;
        std::uint64_t seq = 0;
        bool isKey = false;
        bool sizeOnly = false;
        std::int64_t arrivedMs = 0;
        std::vector<std::uint8_t> unit;
    };
    // A frame whose turn has come, with its verdict.
    struct Ready {
        Frame frame;
        Verdict verdict;
    };

    static constexpr std::int64_t kMinReorderMs = 50;
    static constexpr std::int64_t kMaxReorderMs = 150;
    static constexpr std::int64_t kUnknownRttReorderMs = 100;
    // Frames held at once; more than that counts the missing ones as lost.
    static constexpr std::size_t kMaxHeldFrames = 16;

    explicit FrameJudge(Clock clock);

    // One arriving frame through the reorder window: the frames whose turn has
    // come, in order (none while it waits for a predecessor). Only the last of
    // several keeps the caller's paint mode: the others are decoded size-only.
    std::vector<Ready> offer(Frame frame);
    // The frames held past the window, in order, their missing predecessors
    // now counted as lost; none before the window has passed.
    std::vector<Ready> expire();
    // When the held frames' window ends (steady ms), 0 when none is held.
    std::int64_t holdDeadlineMs() const;
    std::size_t heldFrames() const { return held_.size(); }
    // The link's round trip (-1: unknown), which sizes the window.
    void setRoundTripMs(int ms) { rttMs_ = ms; }
    std::int64_t reorderWindowMs() const;

    // The judgement of one frame in order; hasSeq false when it carries no
    // sequence number.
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
    // Judges `frame` and then every held frame that follows on without a gap.
    void settle(Frame frame, std::vector<Ready>& out);
    void releaseAll(std::vector<Ready>& out);
    // A frame the picture has moved past (or a copy of one that waits).
    Verdict staleVerdict();
    void startHold();
    static void paintLastOnly(std::vector<Ready>& out);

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
    std::map<std::uint64_t, Frame> held_;  // by sequence number
    std::int64_t heldSinceMs_ = 0;
    int rttMs_ = -1;
};

}  // namespace vexora
