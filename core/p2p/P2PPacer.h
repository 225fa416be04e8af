#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vexora {

// A virtual send clock shared by every sending thread of a transport: a burst
// of up to 12288 bytes leaves at once, after which datagrams follow at the
// rate, and a sender blocks only when it is more than 1 ms ahead of the clock.
// `pacingMutex_` guards only the clock; sleeping happens outside it.
class P2PPacer {
public:
    static constexpr std::int64_t kBurstBytes = 12288;

    // Moves the clock on by `bytes` at `rateBps` and returns its new time (ns).
    std::int64_t advance(std::size_t bytes, int rateBps, std::int64_t nowNs);
    // advance() at the current time; sleeps until the clock when `sleep` is
    // asked and the clock is more than 999,999 ns ahead. Nothing at rate 0 or less.
    void pace(std::size_t bytes, bool sleep, int rateBps);
    void reset();

private:
    std::mutex pacingMutex_;
    std::int64_t pacingNextNs_ = 0;
};

}  // namespace vexora
