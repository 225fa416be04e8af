/*
 * Keeps outstanding probes in a map by id, plus a deque of (id, sentNs) in send order. prune()
 * walks the deque from the front to age entries out and to bound the table.
 */
#include "core/p2p/P2PProbeTable.h"

#include <QRandomGenerator>

namespace vexora {

std::uint32_t P2PProbeTable::add(const P2PCandidate& target, std::int64_t nowNs) {
    // The id is drawn before the lock is taken, and a repeated id overwrites the older record.
    const std::uint32_t id = QRandomGenerator::system()->generate();
    std::lock_guard<std::mutex> lock(probesMutex_);
    prune(nowNs);
    probes_[id] = Record{target, nowNs};
    order_.emplace_back(id, nowNs);
    return id;
}

std::optional<P2PProbeTable::Record> P2PProbeTable::take(std::uint32_t id,
                                                         const P2PCandidate& from) {
    std::lock_guard<std::mutex> lock(probesMutex_);
    const auto it = probes_.find(id);
    if (it == probes_.end() || it->second.target != from)
        return std::nullopt;
    Record r = it->second;
    // Only the map entry goes; its deque entry stays until prune() reaches it.
    probes_.erase(it);
    return r;
}

void P2PProbeTable::clear() {
    std::lock_guard<std::mutex> lock(probesMutex_);
    probes_.clear();
    order_.clear();
}

std::size_t P2PProbeTable::size() const {
    std::lock_guard<std::mutex> lock(probesMutex_);
    return probes_.size();
}

void P2PProbeTable::prune(std::int64_t nowNs) {
    while (!order_.empty() &&
           (nowNs - order_.front().second > kMaxAgeNs || order_.size() >= kMaxEntries)) {
        const auto it = probes_.find(order_.front().first);
        // The id may have been answered, or reused by a later probe.
        if (it != probes_.end() && it->second.sentNs == order_.front().second)
            probes_.erase(it);
        order_.pop_front();
    }
}

}  // namespace vexora
