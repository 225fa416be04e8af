/*
 * A token bucket: take() refills it, then spends one token.
 */
#include "core/p2p/P2PProbeBudget.h"

#include <algorithm>

namespace vexora {

bool P2PProbeBudget::take(std::int64_t nowNs) {
    std::lock_guard<std::mutex> lock(budgetMutex_);
    if (lastNs_ != 0 && nowNs > lastNs_)
        tokens_ = std::min<double>(kBurst, tokens_ + double(nowNs - lastNs_) * kPerSecond / 1e9);
    lastNs_ = nowNs;
    if (tokens_ < 1.0)
        return false;
    tokens_ -= 1.0;
    return true;
}

void P2PProbeBudget::reset() {
    std::lock_guard<std::mutex> lock(budgetMutex_);
    tokens_ = kBurst;
    lastNs_ = 0;
}

}  // namespace vexora
