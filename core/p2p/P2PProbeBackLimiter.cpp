/*
 * Keeps a small table of recent senders. Each call ages the table, finds or adds the sender, then
 * applies the per-sender gap.
 */
#include "core/p2p/P2PProbeBackLimiter.h"

#include <algorithm>

namespace vexora {

bool P2PProbeBackLimiter::allow(const P2PCandidate& sender, std::int64_t nowMs) {
    std::lock_guard<std::mutex> lock(sendersMutex_);
    senders_.erase(
        std::remove_if(senders_.begin(), senders_.end(),
                       [nowMs](const Entry& e) { return nowMs - e.lastSeenMs > kMaxIdleMs; }),
        senders_.end());
    auto it = std::find_if(senders_.begin(), senders_.end(),
                           [&](const Entry& e) { return e.sender == sender; });
    if (it == senders_.end()) {
        if (senders_.size() >= kMaxSenders) {
            // A new sender always gets a place, so its first datagram is always allowed.
            senders_.erase(std::min_element(
                senders_.begin(), senders_.end(),
                [](const Entry& a, const Entry& b) { return a.lastSeenMs < b.lastSeenMs; }));
        }
        senders_.push_back(Entry{sender, nowMs, 0, false});
        it = senders_.end() - 1;
    }
    it->lastSeenMs = nowMs;
    // A refused datagram still refreshes lastSeenMs. With probes at 0, 15 and 25 ms, the first and
    // last pass.
    if (it->probed && nowMs - it->lastProbeMs < kMinGapMs)
        return false;
    it->probed = true;
    it->lastProbeMs = nowMs;
    return true;
}

void P2PProbeBackLimiter::clear() {
    std::lock_guard<std::mutex> lock(sendersMutex_);
    senders_.clear();
}

std::size_t P2PProbeBackLimiter::size() const {
    std::lock_guard<std::mutex> lock(sendersMutex_);
    return senders_.size();
}

}  // namespace vexora
