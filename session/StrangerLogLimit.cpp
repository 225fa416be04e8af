/*
 * A token bucket: admit credits one token per whole kRefillMs since the last refill, capped at
 * kBurst, then spends one or counts a drop for takeDropped.
 */
#include "session/StrangerLogLimit.h"

#include <utility>

namespace vexora {

bool StrangerLogLimit::admit(std::int64_t nowMs) {
    // A clock that went backwards restarts the refill from now.
    if (!started_ || nowMs < refilledMs_) {
        started_ = true;
        refilledMs_ = nowMs;
    }
    const std::int64_t earned = (nowMs - refilledMs_) / kRefillMs;
    if (tokens_ + earned >= kBurst) {
        tokens_ = kBurst;
        refilledMs_ = nowMs;
    } else {
        tokens_ += int(earned);
        refilledMs_ += earned * kRefillMs;
    }
    if (tokens_ > 0) {
        --tokens_;
        return true;
    }
    ++dropped_;
    return false;
}

qint64 StrangerLogLimit::takeDropped() {
    return std::exchange(dropped_, 0);
}

}  // namespace vexora
