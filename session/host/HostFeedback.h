#pragma once

#include "session/host/RelayProbe.h"

#include <QJsonObject>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

namespace vexora {

// The viewer's picture-quality preference as the host applies it.
enum class QualityMode : int { Sharp = 1, Smooth = 2, Balanced = 3, Extreme = 4 };

// The host's handlers of what a viewer reports about the picture: keyframe
// requests, the echo of the host's latency probe, the quality preference, the
// size of its display area and its measured latency. They only store values and
// set flags; the pipeline and the statistics tick act on them.
//
// Keyframe requests get at most one keyframe per kNackKeyframeGapMs, counted
// from when the granted keyframe left (encoding may hold it back). A request
// inside that window is kept, not dropped: it may report a loss after the
// keyframe just granted, which that keyframe cannot mend, and the viewer would
// otherwise wait for its own retry (1.5 s). When the window ends one keyframe
// is granted, unless a keyframe left after the last kept request arrived.
//
// Threads: the handlers run on the GUI thread; the atomics are read by the
// capture thread and the statistics tick.
class HostFeedback {
public:
    struct Hooks {
        std::function<std::int64_t()> clock;  // steady ms
        std::function<void(const QString& line)> log;
        std::function<void()> forceKeyframe;
        // Steady ms when the last keyframe left (0: none yet), and the last one
        // that a request (this or another trigger's) forced.
        std::function<std::int64_t()> lastKeyframeSentMs;
        std::function<std::int64_t()> lastForcedKeyframeSentMs;
        // Calls grantDeferred() on this thread after `ms`.
        std::function<void(std::int64_t ms)> wakeAfter;
        // Stronger redundancy on the direct link; null without a link.
        std::function<void()> boostRedundancy;
        std::function<std::uint64_t()> encodedFrames;
        std::function<void(std::uint32_t limit)> viewSizeLimit;
    };

    static constexpr int kNackKeyframeGapMs = 800;
    static constexpr int kMaxViewSide = 16383;

    explicit HostFeedback(Hooks hooks);

    void onNack(std::uint32_t id);
    // The window after the last granted keyframe has ended (the wake asked for):
    // a request kept meanwhile gets its keyframe.
    void grantDeferred();
    void onLatPong(const QJsonObject& payload);
    void onQualityMode(int mode);
    void onViewSize(int w, int h);
    void onLatReport(const QJsonObject& payload);
    // The statistics tick sent "lat_ping" to the primary through the server.
    void latPingSent(std::int64_t nowMs) { relayProbe_.pinged(nowMs); }
    // The first extra controller took the primary's place.
    void primaryChanged() { relayProbe_.forgetAnswers(); }
    // The primary has stopped answering through the server (see RelayProbe).
    bool relayStalled() const { return relayProbe_.stalled(hooks_.clock()); }
    // When the oldest "lat_ping" still unanswered was sent (steady ms); -1: none.
    std::int64_t oldestUnansweredPingMs() const { return relayProbe_.oldestOutMs().value_or(-1); }

    static QString qualityName(QualityMode mode);

    std::atomic<int> relayRttMs{-1};
    std::atomic<std::int64_t> relayRttAtMs{0};
    std::atomic<int> hostQualityMode{int(QualityMode::Balanced)};
    std::atomic<bool> qualityChanged{false};
    std::atomic<std::uint32_t> viewSizeLimit{0};

private:
    Hooks hooks_;
    std::array<std::uint32_t, 8> recentNackIds_{};
    std::uint32_t recentNackPos_ = 0;
    void grant(std::int64_t now);
    std::int64_t windowEndMs() const;

    std::int64_t lastNackKeyframeMs_ = 0;
    bool nackGranted_ = false;
    // A request came inside the window; when the last such one arrived.
    bool deferred_ = false;
    std::int64_t deferredSinceMs_ = 0;
    RelayProbe relayProbe_;  // GUI thread
};

}  // namespace vexora
