#pragma once

#include "core/p2p/P2PCandidate.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vexora {

// Decides whether a datagram from `sender` may draw a probe from us. Anyone can
// send a probe from any address, so the probes it draws must stay a small
// multiple of what it sent: each datagram recorded draws at most one probe, and
// each sender at most one per kMinGapMs. The table is small and
// ages out: an entry unseen for kMaxIdleMs goes, and when the table is full the
// sender seen least recently makes room. Thread-safe; `sendersMutex_` guards only
// the table.
class P2PProbeBackLimiter {
public:
    static constexpr std::int64_t kMinGapMs = 20;
    static constexpr std::int64_t kMaxIdleMs = 10000;
    static constexpr std::size_t kMaxSenders = 16;

    // Records one datagram from `sender`; true when it may be probed now.
    bool allow(const P2PCandidate& sender, std::int64_t nowMs);
    void clear();
    std::size_t size() const;

private:
    struct Entry {
        P2PCandidate sender;
        std::int64_t lastSeenMs = 0;
        std::int64_t lastProbeMs = 0;
        bool probed = false;
    };

    mutable std::mutex sendersMutex_;
    std::vector<Entry> senders_;
};

}  // namespace vexora
