#pragma once

#include "core/p2p/P2PHeader.h"

#include <QByteArray>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace vexora {

// The receiving half of media delivery: puts fragmented Media, Control and Aux
// messages back together, rebuilds one missing fragment per parity group, drops
// messages still incomplete after 250 ms, ignores late copies through the last
// 512 finished ids, and counts what the next receive report tells the peer.
// Thread-safe; `assemblyMutex` guards everything. Runs on the transport's thread.
class P2PReassembler {
public:
    static constexpr std::int64_t kExpiryNs = 250'999'999;
    static constexpr std::size_t kDoneIds = 512;

    // What one datagram produced: at most one complete message, and whether
    // incomplete messages were dropped on the way.
    struct Outcome {
        bool complete = false;
        std::uint8_t type = 0;
        QByteArray message;
        bool lostAny = false;
        bool videoLost = false;
    };

    // The counters since the last report, then reset.
    struct Counters {
        std::uint64_t bytes = 0;
        std::uint32_t expected = 0;
        std::uint32_t lost = 0;
    };

    // A datagram of type 2, 3, 6 or 9 whose header was accepted.
    Outcome onDatagram(const P2PHeader& h, const std::uint8_t* payload, std::int64_t nowNs);
    Counters takeCounters();
    void clear();
    std::size_t pending() const;

private:
    struct ParityRecord {
        QByteArray bytes;
        std::uint16_t groupSize = 0;
        std::uint16_t lastFragmentLength = 0;
    };
    struct FrameAssembly {
        std::uint16_t count = 0;
        std::uint16_t received = 0;
        std::uint16_t receivedDirect = 0;
        std::uint8_t type = 0;
        std::vector<QByteArray> fragments;
        std::map<std::uint16_t, ParityRecord> parity;
        std::int64_t firstSeenNs = 0;
    };

    // Stores one datagram; false when it is dropped without touching a record.
    bool store(const P2PHeader& h, const std::uint8_t* payload, std::int64_t nowNs);
    static bool recoverFec(FrameAssembly& a);
    void finish(std::uint32_t id, Outcome* out);
    void purge(std::int64_t nowNs, Outcome* out);
    void markFrameDone(std::uint32_t id);

    mutable std::mutex assemblyMutex;
    std::map<std::uint32_t, FrameAssembly> assembly;
    std::deque<std::uint32_t> doneOrder;
    std::unordered_set<std::uint32_t> doneIds;
    Counters counters;
};

}  // namespace vexora
