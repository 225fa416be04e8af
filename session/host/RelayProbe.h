#pragma once

#include <cstdint>
#include <optional>

namespace vexora {

// Whether the way to the primary through the server is stalled, judged by the
// host's once-a-second "lat_ping" and the primary's "lat_pong" answers. A
// stopped server holds everything sent to it in socket buffers the host cannot
// count, so the answers' silence is the only sign; what the host relays then is
// heard seconds late, if at all.
//
// Stalled: the primary has answered before, the host is still probing (a ping
// within the bound; none go out while the direct link carries the media), and
// the latest answer is older than the bound. A primary that never answers is
// never judged stalled.
//
// Threads: one thread (the GUI thread); times are steady milliseconds.
class RelayProbe {
public:
    // Two and a half ping periods: one late answer is not a stall.
    static constexpr std::int64_t kSilenceMs = 2500;

    void pinged(std::int64_t nowMs) { lastPingMs_ = nowMs; }
    void answered(std::int64_t nowMs) { lastAnswerMs_ = nowMs; }
    // A new primary: its answers are yet to come.
    void forgetAnswers() { lastAnswerMs_.reset(); }

    bool stalled(std::int64_t nowMs) const;

private:
    std::optional<std::int64_t> lastPingMs_;
    std::optional<std::int64_t> lastAnswerMs_;
};

}  // namespace vexora
