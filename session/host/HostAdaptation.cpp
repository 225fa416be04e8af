/*
 * Turns each tick's round-trip sample, encode time and path congestion into a capture interval, a
 * published bitrate and a pacing rate. tick smooths the round trip, takes a base rate from
 * baseBitrate, multiplies in congestionFactor, ramps it over the first 5 s, then passes it through
 * holdAndSmooth and applyMode. The smoothed round trip, the smoothed rate, the congestion hold and
 * the interval carry from one call to the next. Without a path or a sample, only preset runs.
 */
#include "session/host/HostAdaptation.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace vexora {
namespace {

constexpr float kRelayCapBps = 16000000.0f;
constexpr std::int64_t kMinBps = 500000;
constexpr std::int64_t kMaxBps = 40000000;
constexpr std::int64_t kMinPacing = 12000000;
constexpr std::int64_t kMaxPacing = 50000000;
constexpr std::int64_t kRampMs = 5000;
constexpr std::int64_t kPublishAfterMs = 2000;
constexpr std::int64_t kHoldMs = 4000;
constexpr std::int64_t kPublishStepBps = 100000;
constexpr std::int64_t kBacklogHigh = 262144;
constexpr std::int64_t kBacklogLow = 98304;
// Loss in the peer's receive report above which the link is not clean.
constexpr int kLossyPermille = 20;

// From (r0, a) to (r1, c), at r.
float line(float r, float r0, float a, float r1, float c) {
    // Straight-line interpolation. For example, line(20, 10, 40e6, 30, 20e6) = 40e6 + 10 * (-20e6)
    // / 20 = 30e6, the base rate at 20 ms.
    return a + (r - r0) * (c - a) / (r1 - r0);
}

}  // namespace

HostAdaptation::HostAdaptation(Clock clock) : clock_(std::move(clock)) {}

float HostAdaptation::baseBitrate(float r, bool relay) {
    float b;
    if (r <= 10.0f)
        b = 40000000.0f;
    else if (r <= 30.0f)
        b = line(r, 10.0f, 40000000.0f, 30.0f, 20000000.0f);
    else if (r <= 60.0f)
        b = line(r, 30.0f, 20000000.0f, 60.0f, 9000000.0f);
    else if (r <= 100.0f)  // the curve steps down just above 60 ms
        b = line(r, 60.0f, 6000000.0f, 100.0f, 3500000.0f);
    else if (r <= 180.0f)
        b = line(r, 100.0f, 3500000.0f, 180.0f, 2000000.0f);
    else if (r < 300.0f)
        b = line(r, 180.0f, 2000000.0f, 300.0f, 1000000.0f);
    else
        b = 1000000.0f;
    // The relay cap only bites below about 41 ms. For example, 20 ms gives 30 Mbps direct but 16
    // Mbps relayed.
    return relay ? std::min(b, kRelayCapBps) : b;
}

int HostAdaptation::targetInterval(int e, float r, std::int64_t s, bool congested, int mode) {
    // The bands are checked from the worst down, so the first threshold crossed decides. For
    // example, a 15 ms encode at 40 ms fails the first four tests and lands on 33 ms, or 45 in
    // mode 1.
    if (e > 60 || r > 300.0f || s > 8)
        return 100;
    if (e > 40 || r > 220.0f || s > 4)
        return 67;
    if (e > 28 || r > 160.0f)
        return 50;
    if (e > 20 || r > 120.0f)
        return mode == 1 ? 45 : 40;
    if (e > 13 || r > 80.0f || congested)
        return mode == 1 ? 45 : 33;
    if (mode == 1)
        return 45;
    if (mode == 2)
        return 25;
    return e <= 9 && r <= 50.0f ? 16 : 22;
}

// Speeding up moves at most 12 ms a tick and slowing down at most 17. For example, 16 toward 67
// goes 33, 50, 67, and 100 toward 33 goes 88, 76, 64.
int HostAdaptation::stepInterval(int current, int target, bool qualityChanged) {
    if (qualityChanged)
        return target;
    if (current < target)
        return std::min(current + 17, target);
    if (current > target)
        return std::max(target, current - 12);
    return target;
}

std::int64_t HostAdaptation::applyMode(float bps, int mode) {
    std::int64_t v = std::int64_t(bps);
    // Mode 3 and any other value keep the rate. For example, 10 Mbps becomes 15 in mode 1 and 8 in
    // mode 2 before the clamp.
    if (mode == 1)
        v = std::int64_t(float(v) * 1.5f);
    else if (mode == 2)
        v = std::int64_t(float(v) * 0.8f);
    else if (mode == 4)
        v = std::int64_t(float(v) * 1.3f);
    return std::max(std::min(v, kMaxBps), kMinBps);
}

std::int64_t HostAdaptation::pacingFor(std::int64_t bps) {
    // Pacing is 2.5 times the bitrate, kept within 12 to 50 Mbps. For example, 4 Mbps gives 12
    // (raised), 10 gives 25, and 30 gives 50 (lowered).
    return std::clamp((bps / 2) * 5, kMinPacing, kMaxPacing);
}

int HostAdaptation::relayRoundTrip(int lastRttMs, std::int64_t answeredAtMs,
                                   std::int64_t oldestOutMs, std::int64_t nowMs) {
    if (lastRttMs < 0)
        return -1;
    if (nowMs - answeredAtMs < kRelayRttFreshMs)
        return lastRttMs;
    if (oldestOutMs < 0 || oldestOutMs > nowMs)
        return -1;
    // For example, a last round trip of 80 ms answered 6 s ago with its oldest probe sent 500 ms
    // ago gives 500. If that probe went out 50 ms ago, it gives -1.
    const std::int64_t overdue = nowMs - oldestOutMs;
    if (overdue <= lastRttMs)
        return -1;
    return int(std::min<std::int64_t>(overdue, INT32_MAX));
}

HostAdaptation::Output HostAdaptation::preset(const Input& in) {
    Output out;
    out.displayRttMs = 0;
    // Presets apply only on a quality change; otherwise the stored interval stays and nothing is
    // published. Mode 3 and unknown modes share the default.
    if (in.qualityChanged) {
        switch (in.qualityMode) {
            case 1:
                intervalMs_ = 45, publishedKbps_ = 6000;
                break;
            case 2:
                intervalMs_ = 25, publishedKbps_ = 3200;
                break;
            case 4:
                intervalMs_ = 16, publishedKbps_ = 8000;
                break;
            default:
                intervalMs_ = 33, publishedKbps_ = 4000;
                break;
        }
        out.publish = true;
        out.kbps = publishedKbps_;
    }
    out.intervalMs = intervalMs_;
    return out;
}

float HostAdaptation::congestionFactor(const Input& in, std::int64_t now, bool* congested,
                                       bool* limited) {
    float b = 1.0f;
    *congested = false;
    *limited = false;
    // The factors multiply: loss above 2% during a redundancy boost gives 0.85 * 0.7 = 0.595.
    if (in.path == Path::Direct) {
        if (in.peerLossPermille > kLossyPermille)
            b *= 0.85f;
        // The raised redundancy takes its share of the rate for its whole
        // time, but it slows the frames only while the receive reports show
        // a lossy link: a lost frame on an otherwise clean link (one datagram
        // too many in a parity group) must not hold the host at a few frames
        // a second for half a minute.
        if (now < in.redundancyUntilMs) {
            b *= 0.7f;
            *limited = true;
            *congested = in.peerLossPermille > kLossyPermille;
        }
    } else if (in.hasSignaling) {
        if (in.backlogBytes > kBacklogHigh) {
            b *= 0.55f;
            *congested = true;
        } else if (in.backlogBytes > kBacklogLow) {
            b *= 0.8f;
            *congested = true;
        }
    }
    return b;
}

float HostAdaptation::holdAndSmooth(std::int64_t now, float b, bool congested, bool changed) {
    // During and for 4 s after congestion the rate stays near the lowest seen in it.
    if (congested) {
        const std::int64_t bi = std::int64_t(b);
        if (now > holdUntilMs_ || holdBps_ > bi)
            holdBps_ = bi;
        holdUntilMs_ = now + kHoldMs;
    }
    if (now < holdUntilMs_ && holdBps_ > 0)
        b = std::min(float(holdBps_) * 1.2f, b);
    const float p = bitrateBps_;
    // A falling rate follows halfway at once, a rising one by 30% a tick. For example, 10 to 4
    // Mbps gives 7, and 4 to 10 gives 5.8.
    if (!changed)
        b = p > b ? 0.5f * p + 0.5f * b : 0.7f * p + 0.3f * b;
    bitrateBps_ = b;
    return b;
}

HostAdaptation::Output HostAdaptation::tick(const Input& in) {
    if (in.path == Path::None || in.rttMs < 0)
        return preset(in);
    const std::int64_t now = clock_();
    const bool relay = in.path == Path::Relay;
    Output out;
    if (relay && !relayRttLogged_) {
        relayRttLogged_ = true;
        out.log << QStringLiteral("📶 中转链路 RTT 探测生效 (%1ms) → 中转模式自适应码率已启用")
                       .arg(in.rttMs);
    }
    if (rampStartMs_ == 0)
        rampStartMs_ = now;
    // The first sample is taken whole because srttMs_ starts at -1. Later samples weigh 30%, so
    // 100 then 200 ms gives 130.
    srttMs_ = srttMs_ <= 0.0f ? float(in.rttMs) : 0.7f * srttMs_ + 0.3f * float(in.rttMs);
    const float r = srttMs_;
    bool congested = false;
    bool limited = false;
    float b = baseBitrate(r, relay) * congestionFactor(in, now, &congested, &limited);
    // The first congested tick records the start and gives 0; a single clean tick resets the
    // count.
    std::int64_t s = 0;
    if (!congested)
        congestedSinceMs_ = 0;
    else if (congestedSinceMs_ == 0)
        congestedSinceMs_ = now;
    else
        s = (now - congestedSinceMs_) / 1000;
    const bool changed = in.qualityChanged;
    intervalMs_ = stepInterval(
        intervalMs_, targetInterval(in.encodeMs, r, s, congested, in.qualityMode), changed);
    out.intervalMs = intervalMs_;
    const std::int64_t d = now - rampStartMs_;
    // The rate is scaled from 0.4 at the first sample up to 1.0 at 5 s, for example 0.7 at 2.5 s.
    if (d < kRampMs)
        b *= float(d) / float(kRampMs) * 0.6f + 0.4f;
    b = holdAndSmooth(now, b, congested, changed);
    const std::int64_t v = applyMode(b, in.qualityMode);
    if (in.hasTransport) {
        out.setPacing = true;
        out.pacingBps = !relay && !in.lanPath ? pacingFor(v) : 0;
    }
    // After 2 s, a quality change always publishes; otherwise only a move beyond 100 kbps does.
    // For example, 4.08 Mbps against a published 4000 kbps does not.
    if (d >= kPublishAfterMs &&
        (changed || std::llabs(v - std::int64_t(publishedKbps_) * 1000) > kPublishStepBps)) {
        publishedKbps_ = int(v / 1000);
        out.publish = true;
        out.kbps = publishedKbps_;
        out.log << QStringLiteral("📶 自适应 → %1 Kbps @ %2fps (RTT %3ms, enc %4ms%5%6)")
                       .arg(publishedKbps_)
                       .arg(1000 / std::max(1, intervalMs_))
                       .arg(int(r))
                       .arg(in.encodeMs)
                       .arg(relay ? QStringLiteral(", WS中转") : QString(),
                            limited ? QStringLiteral(", 限速") : QString());
    }
    out.displayRttMs = int(r);
    return out;
}

}  // namespace vexora
