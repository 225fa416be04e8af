#include "session/EchoStamp.h"

namespace vexora {

void EchoStamp::store(std::uint64_t stamp, std::int64_t arrivalMs) {
    stamp_.store(stamp);
    arrivalMs_.store(arrivalMs);
}

std::optional<std::uint64_t> EchoStamp::take(std::int64_t nowMs) {
    std::uint64_t stamp = stamp_.load();
    if (stamp == 0 || nowMs - arrivalMs_.load() >= kFreshMs)
        return std::nullopt;
    // A newer stamp stored meanwhile stays for the next frame.
    if (!stamp_.compare_exchange_strong(stamp, 0))
        return std::nullopt;
    return stamp;
}

}  // namespace vexora
