#include "core/p2p/P2PProbeTable.h"

#include <QRandomGenerator>

namespace vexora {

std::uint32_t P2PProbeTable::add(const P2PCandidate& target, std::int64_t nowNs) {
    const std::uint32_t id = QRandomGenerator::system()->generate();
    std::lock_guard<std::mutex> lock(probesMutex);
    prune(nowNs);
    probes[id] = Record{target, nowNs};
    order.emplace_back(id, nowNs);
    return id;
}

std::optional<P2PProbeTable::Record> P2PProbeTable::take(std::uint32_t id,
                                                         const P2PCandidate& from) {
    std::lock_guard<std::mutex> lock(probesMutex);
    const auto it = probes.find(id);
    if (it == probes.end() || it->second.target != from)
        return std::nullopt;
    Record r = it->second;
    probes.erase(it);
    return r;
}

void P2PProbeTable::clear() {
    std::lock_guard<std::mutex> lock(probesMutex);
    probes.clear();
    order.clear();
}

std::size_t P2PProbeTable::size() const {
    std::lock_guard<std::mutex> lock(probesMutex);
    return probes.size();
}

void P2PProbeTable::prune(std::int64_t nowNs) {
    while (!order.empty() &&
           (nowNs - order.front().second > kMaxAgeNs || order.size() >= kMaxEntries)) {
        const auto it = probes.find(order.front().first);
        // The id may have been answered, or reused by a later probe.
        if (it != probes.end() && it->second.sentNs == order.front().second)
            probes.erase(it);
        order.pop_front();
    }
}

}  // namespace vexora
