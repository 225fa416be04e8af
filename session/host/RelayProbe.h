#pragma once

#include <cstdint>
#include <deque>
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
// It also keeps the pings still out: an answer that is overdue stands for at
// least the time since the oldest of them was sent. A pause in probing longer
// than the bound (the direct link carried the media) forgets them, as pings
// that will never be answered must not count for a round trip of later.
//
// Threads: one thread (the GUI thread); times are steady milliseconds.
class RelayProbe {
public:
    // Two and a half ping periods: one late answer is not a stall.
    static constexpr std::int64_t kSilenceMs = 2500;

    // At most this many pings are kept as out (a minute of probing).
    static constexpr std::size_t kMaxOut = 64;

    void pinged(std::int64_t nowMs);
    void answered(std::int64_t nowMs) { lastAnswerMs_ = nowMs; }
    // The answer to the ping sent at `sentMs` came back (in time or not): it and
    // every ping sent before it are out no more.
    void returned(std::int64_t sentMs);
    // A new primary: its answers are yet to come.
    void forgetAnswers() { lastAnswerMs_.reset(); }

    bool stalled(std::int64_t nowMs) const;
    // When the oldest ping still out was sent; nullopt when none is out.
    std::optional<std::int64_t> oldestOutMs() const;

private:
    std::optional<std::int64_t> lastPingMs_;
    std::optional<std::int64_t> lastAnswerMs_;
    std::deque<std::int64_t> out_;  // send times, oldest first
};

}  // namespace vexora
