/*
 * Keeps one virtual send clock: advance() charges each datagram's cost against it, and pace()
 * blocks a caller that has run ahead of it.
 */
#include "core/p2p/P2PPacer.h"

#include "core/SteadyClock.h"

#include <algorithm>
#include <cerrno>

#include <time.h>

namespace vexora {

std::int64_t P2PPacer::advance(std::size_t bytes, int rateBps, std::int64_t nowNs) {
    const std::int64_t rate = rateBps;
    // Converts bytes to nanoseconds by way of microseconds: at 1,000,000 bit/s the burst is
    // 98,304,000 ns. The rate must be positive, which pace() checks.
    const std::int64_t burstNs = (kBurstBytes * 8'000'000 / rate) * 1000;
    const std::int64_t costNs = (std::int64_t(bytes) * 8'000'000 / rate) * 1000;
    std::lock_guard<std::mutex> lock(pacingMutex_);
    // An idle clock is pulled up to one burst behind now, so a burst leaves without waiting.
    pacingNextNs_ = std::max(nowNs - burstNs, pacingNextNs_) + costNs;
    return pacingNextNs_;
}

void P2PPacer::pace(std::size_t bytes, bool sleep, int rateBps) {
    if (rateBps <= 0)
        return;
    const std::int64_t now = steadyNs();
    const std::int64_t next = advance(bytes, rateBps, now);
    if (!sleep || next - now <= 999'999)
        return;
    // steady_clock is CLOCK_MONOTONIC; an absolute deadline survives interruptions.
    timespec until{time_t(next / 1'000'000'000), long(next % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

void P2PPacer::reset() {
    std::lock_guard<std::mutex> lock(pacingMutex_);
    pacingNextNs_ = 0;
}

}  // namespace vexora
