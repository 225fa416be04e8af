#pragma once

#include "core/p2p/P2PFragmenter.h"
#include "core/p2p/P2PHeader.h"

#include <QByteArray>

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace vexora {

// The receiving half of media delivery: puts fragmented Media, Control and Aux
// messages back together, rebuilds one missing fragment per parity group, drops
// messages still incomplete after 250 ms, ignores late copies through the last
// 512 finished ids, and counts what the next receive report tells the peer. A
// fragment that parity rebuilt and whose own datagram still arrives, overtaken
// on a reordering link, is not counted as lost.
//
// Memory follows what arrived, not what a header announces: a message keeps only
// the fragments and parity it has received, and all incomplete messages together
// stay under a cap (one reassembler serves one peer); beyond it the oldest go
// first and count as lost, as expired ones do.
//
// Thread-safe; `assemblyMutex_` guards everything. Runs on the transport's
// thread. The times passed in come from a monotonic clock.
class P2PReassembler {
public:
    static constexpr std::int64_t kExpiryNs = 250'999'999;
    static constexpr std::size_t kDoneIds = 512;
    static constexpr std::size_t kRememberedRebuilt = 64;
    // Bookkeeping counted beyond the payload bytes: for each stored fragment or
    // parity record (tree node, byte-array header, allocator rounding), and for
    // each message being reassembled.
    static constexpr std::size_t kEntryOverheadBytes = 128;
    static constexpr std::size_t kRecordOverheadBytes = 256;
    // The largest message a sender can fragment at all, as held here.
    static constexpr std::size_t kLargestMessageBytes =
        P2PFragmenter::kMaxFragments * (P2PFragmenter::kFragmentBytes + kEntryOverheadBytes) +
        kRecordOverheadBytes;
    // The cap for one peer. Session traffic at its largest is a few keyframes in
    // flight together: even at the top pacing rate (50 Mbit/s) a keyframe is a
    // couple of MB and lives at most 250 ms here, so 16 MiB holds several. On top
    // of that the cap leaves room for the largest message the sender allows
    // (65535 fragments, about 77 MiB as held), so that such a message still
    // completes while small ones come and go beside it.
    static constexpr std::size_t kMaxBufferedBytes = kLargestMessageBytes + (16u << 20);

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

    explicit P2PReassembler(std::size_t maxBufferedBytes = kMaxBufferedBytes)
        : maxBufferedBytes_(maxBufferedBytes) {}

    // A datagram of type 2, 3, 6 or 9 whose header was accepted.
    Outcome onDatagram(const P2PHeader& h, const std::uint8_t* payload, std::int64_t nowNs);
    Counters takeCounters();
    void clear();
    // Messages being reassembled.
    std::size_t pending() const;
    // Bytes held for incomplete messages, their bookkeeping included; at most the
    // cap once a datagram has been handled.
    std::size_t bufferedBytes() const;
    std::size_t maxBufferedBytes() const { return maxBufferedBytes_; }

private:
    struct ParityRecord {
        QByteArray bytes;
        std::uint16_t groupSize = 0;
        std::uint16_t lastFragmentLength = 0;
    };
    struct Age {
        std::uint32_t id;
        std::int64_t firstSeenNs;  // the first data fragment's arrival
    };
    struct FrameAssembly {
        std::uint16_t count = 0;
        std::uint16_t received = 0;
        std::uint16_t receivedDirect = 0;
        std::uint8_t type = 0;
        std::map<std::uint16_t, QByteArray> fragments;  // only those present, never empty
        std::map<std::uint16_t, ParityRecord> parity;
        std::vector<std::uint16_t> rebuilt;  // fragments made from parity
        std::size_t heldBytes = 0;           // this record's share of bufferedBytes_
        std::list<Age>::iterator age;        // its place in ageOrder_
    };

    // Stores one datagram and returns its record; null when the datagram is
    // dropped without touching one.
    FrameAssembly* store(const P2PHeader& h, const std::uint8_t* payload, std::int64_t nowNs);
    FrameAssembly& record(std::uint32_t id, const P2PHeader& h, std::int64_t nowNs);
    void hold(FrameAssembly& a, std::size_t add, std::size_t release);
    bool recoverFec(FrameAssembly& a);
    void finish(std::uint32_t id, Outcome* out);
    // A data fragment of a finished message.
    void arrivedLate(const P2PHeader& h);
    void drop(std::uint32_t id, Outcome* out);
    void enforceCap(Outcome* out);
    void purge(std::int64_t nowNs, Outcome* out);
    void erase(std::map<std::uint32_t, FrameAssembly>::iterator it);
    void markFrameDone(std::uint32_t id);

    const std::size_t maxBufferedBytes_;
    mutable std::mutex assemblyMutex_;
    std::map<std::uint32_t, FrameAssembly> assembly_;
    // Ids of the records in the order they were created, so oldest first.
    std::list<Age> ageOrder_;
    std::size_t bufferedBytes_ = 0;
    std::deque<std::uint32_t> doneOrder_;
    std::unordered_set<std::uint32_t> doneIds_;
    // The rebuilt fragments of the last messages that parity completed: their
    // own datagrams may still come, overtaken by the parity, and were not lost.
    std::map<std::uint32_t, std::vector<std::uint16_t>> rebuiltOf_;
    std::deque<std::uint32_t> rebuiltOrder_;
    Counters counters_;
};

}  // namespace vexora
