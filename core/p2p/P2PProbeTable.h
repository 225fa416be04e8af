#pragma once

#include "core/p2p/P2PCandidate.h"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace vexora {

// Probes sent and not yet answered, keyed by a probe id from the system's secure
// random source, so that nobody off the path can forge an answer. The table is
// bounded: entries older than kMaxAgeNs, and the oldest beyond kMaxEntries, go.
// Thread-safe; `probesMutex_` guards only the table.
class P2PProbeTable {
public:
    struct Record {
        P2PCandidate target;
        std::int64_t sentNs = 0;
    };

    static constexpr std::int64_t kMaxAgeNs = 10'000'000'000;
    static constexpr std::size_t kMaxEntries = 4096;

    // A fresh id, recorded for `target`.
    std::uint32_t add(const P2PCandidate& target, std::int64_t nowNs);
    // The record of `id` when `from` is the endpoint it was sent to; the entry is
    // then erased. A reply from anywhere else leaves the entry in place.
    std::optional<Record> take(std::uint32_t id, const P2PCandidate& from);
    void clear();
    std::size_t size() const;

private:
    void prune(std::int64_t nowNs);

    mutable std::mutex probesMutex_;
    std::map<std::uint32_t, Record> probes_;
    std::deque<std::pair<std::uint32_t, std::int64_t>> order_;  // (id, sentNs) as added
};

}  // namespace vexora
