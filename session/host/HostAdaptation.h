#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

namespace vexora {

// The host's once-a-second choice of video bitrate, capture interval and
// link pacing from the round-trip time to the primary controller, the encode
// time and the congestion of the path. No sockets, no threads: the statistics
// tick gathers the inputs and applies the outputs.
//
// Threads: one thread (the GUI thread); the clock is steady milliseconds.
class HostAdaptation {
public:
    using Clock = std::function<std::int64_t()>;

    enum class Path { None, Direct, Relay };

    // What one tick sees.
    struct Input {
        // Direct: the link is connected and rttMs is its round trip; Relay: the
        // relay's round trip (see relayRoundTrip); None: no sample this tick.
        Path path = Path::None;
        int rttMs = -1;
        int peerLossPermille = 0;            // direct path
        std::int64_t redundancyUntilMs = 0;  // direct path, steady ms
        bool hasSignaling = false;           // relay backlog measured only with a client
        std::int64_t backlogBytes = 0;       // the signalling socket's bytes to write
        int encodeMs = 0;
        int qualityMode = 3;          // 1 quality, 2 smoothness, 3 balanced, 4 extreme
        bool qualityChanged = false;  // taken (read and cleared) by the caller
        bool hasTransport = true;     // a link whose pacing can be set
        bool lanPath = false;
    };

    // What the caller applies.
    struct Output {
        int intervalMs = 0;    // frameIntervalMs, always stored
        bool publish = false;  // targetKbps = kbps
        int kbps = 0;
        bool setPacing = false;  // the link's pacingBps = pacingBps (0: none)
        std::int64_t pacingBps = 0;
        int displayRttMs = 0;
        QStringList log;
    };

    static constexpr int kStartKbps = 4000;
    static constexpr int kStartIntervalMs = 33;

    explicit HostAdaptation(Clock clock);

    Output tick(const Input& in);

    // The steps, for tests and the benchmark.
    static float baseBitrate(float rttMs, bool relay);
    // The target interval for encode time E, round trip R and S whole seconds of congestion.
    static int targetInterval(int encodeMs, float rttMs, std::int64_t congestedSeconds,
                              bool congested, int mode);
    // The factor that congestion puts on the base bitrate at `now`; sets whether
    // the path counts as congested and whether the rate is limited for a boost.
    // A boost limits the rate, and counts as congestion only while the peer
    // reports loss.
    static float congestionFactor(const Input& in, std::int64_t now, bool* congested,
                                  bool* limited);
    // One second's step from `current` towards `target`; a quality change jumps.
    static int stepInterval(int current, int target, bool qualityChanged);
    // The bitrate after the mode factor and the limits.
    static std::int64_t applyMode(float bps, int mode);
    static std::int64_t pacingFor(std::int64_t bps);
    // The relay round trip to adapt to, from the last answer's round trip and
    // when it came (-1: none yet), and when the oldest probe still unanswered
    // was sent (-1: none out); -1: no sample. A sample older than
    // kRelayRttFreshMs gives none, but an answer overdue (its probe out for
    // longer than the last round trip) stands for the time since its probe was
    // sent: the probe waits in the same congested socket as the video, so the
    // wait is itself the sign of a longer round trip, and a stale sample must
    // not stop the adaptation. The age of the last answer is no round trip:
    // it may come from before a long spell on the direct link.
    static int relayRoundTrip(int lastRttMs, std::int64_t answeredAtMs, std::int64_t oldestOutMs,
                              std::int64_t nowMs);
    static constexpr std::int64_t kRelayRttFreshMs = 5000;

    float srttMs() const { return srttMs_; }
    float bitrateBps() const { return bitrateBps_; }
    int publishedKbps() const { return publishedKbps_; }
    int intervalMs() const { return intervalMs_; }

private:
    Output preset(const Input& in);
    float holdAndSmooth(std::int64_t now, float b, bool congested, bool changed);

    Clock clock_;
    float srttMs_ = -1.0f;
    float bitrateBps_ = float(kStartKbps) * 1000.0f;
    std::int64_t rampStartMs_ = 0;
    std::int64_t congestedSinceMs_ = 0;
    std::int64_t holdUntilMs_ = 0;
    std::int64_t holdBps_ = 0;
    bool relayRttLogged_ = false;
    int publishedKbps_ = kStartKbps;
    int intervalMs_ = kStartIntervalMs;
};

}  // namespace vexora
