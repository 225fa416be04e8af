/*
 * Rebuilds messages from fragments. onDatagram() files each fragment under its message id, uses
 * XOR to rebuild a lone missing fragment of a parity group, and returns the whole message in the
 * Outcome once every fragment is present. Each call also enforces the byte cap and expires old
 * records, dropping incomplete messages as lost. Finished and dropped ids are remembered so that
 * later copies are ignored. Rebuilt indices are remembered so that a late original can lower the
 * loss count. One mutex guards all state.
 */
#include "core/p2p/P2PReassembler.h"

#include <algorithm>
#include <vector>

namespace vexora {
namespace {

constexpr std::uint8_t kParity = 6;
constexpr std::uint8_t kMedia = 2;
// First byte of a media frame that carries H.264 video.
constexpr char kVideoFrameTag = 0x02;

}  // namespace

P2PReassembler::Outcome P2PReassembler::onDatagram(const P2PHeader& h, const std::uint8_t* payload,
                                                   std::int64_t nowNs) {
    Outcome out;
    std::lock_guard<std::mutex> lock(assemblyMutex_);
    // Datagrams for a finished or dropped id open no new record, and a late data fragment only
    // feeds the loss count.
    if (doneIds_.count(h.id) == 0) {
        const FrameAssembly* a = store(h, payload, nowNs);
        // `received` counts stored and rebuilt fragments alike, so a message can complete through
        // parity.
        if (a && a->count != 0 && a->received == a->count)
            finish(h.id, &out);
    } else if (h.type != kParity) {
        arrivedLate(h);
    }
    // Cap and expiry run on every datagram, so their drops are reported through the same Outcome.
    enforceCap(&out);
    purge(nowNs, &out);
    return out;
}

P2PReassembler::FrameAssembly* P2PReassembler::store(const P2PHeader& h,
                                                     const std::uint8_t* payload,
                                                     std::int64_t nowNs) {
    if (h.type == kParity) {
        // Parity never creates a record: it can only help fragments already seen.
        const auto it = assembly_.find(h.id);
        if (it == assembly_.end() || h.payloadLength < 4)
            return nullptr;
        FrameAssembly& a = it->second;
        // Parity is keyed by the group's first fragment. A repeated parity datagram replaces the
        // old one and releases its bytes.
        const auto [slot, added] = a.parity.try_emplace(h.index);
        ParityRecord& r = slot->second;
        const std::size_t release = added ? 0 : kEntryOverheadBytes + std::size_t(r.bytes.size());
        // The first 4 payload bytes are the group size and the last fragment's length, as
        // sendParity writes them.
        r.groupSize = getU16(payload);
        r.lastFragmentLength = getU16(payload + 2);
        r.bytes = QByteArray(reinterpret_cast<const char*>(payload) + 4, h.payloadLength - 4);
        hold(a, kEntryOverheadBytes + std::size_t(r.bytes.size()), release);
        while (recoverFec(a)) {
        }
        return &a;
    }
    FrameAssembly& a = record(h.id, h, nowNs);
    // Empty fragments are not stored, so every stored fragment has at least one byte, which drop()
    // relies on. An index at or past the count taken from the record's first fragment is ignored.
    if (h.index < a.count && h.payloadLength > 0) {
        const auto [slot, added] = a.fragments.try_emplace(h.index);
        if (added) {
            slot->second = QByteArray(reinterpret_cast<const char*>(payload), h.payloadLength);
            hold(a, kEntryOverheadBytes + h.payloadLength, 0);
            ++a.received;
            ++a.receivedDirect;
            counters_.bytes += h.payloadLength;
        }
    }
    // Repeats until a pass rebuilds nothing, so a fragment rebuilt in one group can serve another.
    while (recoverFec(a)) {
    }
    return &a;
}

// The record of `id`, created for a first data fragment. Nothing is set aside
// for the fragments that the header announces: they are stored as they come.
P2PReassembler::FrameAssembly& P2PReassembler::record(std::uint32_t id, const P2PHeader& h,
                                                      std::int64_t nowNs) {
    // The record, its tree node and its place in the age order.
    static_assert(sizeof(FrameAssembly) + 80 <= kRecordOverheadBytes);
    const auto [it, added] = assembly_.try_emplace(id);
    FrameAssembly& a = it->second;
    if (added) {
        a.type = h.type;
        a.count = h.count;
        // The record keeps its place in the age order so that erase() can unlink it directly.
        a.age = ageOrder_.insert(ageOrder_.end(), Age{id, nowNs});
        hold(a, kRecordOverheadBytes, 0);
    }
    return a;
}

void P2PReassembler::hold(FrameAssembly& a, std::size_t add, std::size_t release) {
    a.heldBytes = a.heldBytes + add - release;
    bufferedBytes_ = bufferedBytes_ + add - release;
}

bool P2PReassembler::recoverFec(FrameAssembly& a) {
    bool rebuilt = false;
    for (const auto& [start, p] : a.parity) {
        // Empty parity could only rebuild an empty fragment, which stays missing.
        if (p.groupSize == 0 || start >= a.count || p.bytes.isEmpty())
            continue;
        // With count 5 and one group from 0 of size 16, the group ends at 5. If 0, 1, 3 and 4 are
        // present, the first gap gives missing = 2.
        const int end = std::min(int(start) + int(p.groupSize), int(a.count));
        // The fragments of the group that are present, and the first gap among them.
        int present = 0, missing = -1, expect = start;
        for (auto f = a.fragments.lower_bound(start); f != a.fragments.end() && f->first < end;
             ++f, ++present) {
            if (missing < 0 && f->first != expect)
                missing = expect;
            expect = f->first + 1;
        }
        // XOR can restore a fragment only when exactly one fragment of the group is absent.
        if (end - int(start) - present != 1)
            continue;
        // If there is no gap among the present fragments, the absent one is the group's last
        // fragment.
        if (missing < 0)
            missing = end - 1;
        QByteArray bytes = p.bytes;
        for (auto f = a.fragments.lower_bound(start); f != a.fragments.end() && f->first < end;
             ++f) {
            // Present fragments XOR only the bytes they have, matching the zero padding the sender
            // assumes.
            const int n = std::min(int(bytes.size()), int(f->second.size()));
            for (int k = 0; k < n; ++k)
                bytes[k] = char(bytes[k] ^ f->second[k]);
        }
        // For the message's last fragment, the announced length cuts off the parity's padding.
        // Other rebuilt fragments keep the parity's full length.
        if (missing == a.count - 1)
            bytes.truncate(std::min(int(p.lastFragmentLength), int(bytes.size())));
        if (bytes.isEmpty())
            continue;  // an empty entry would still read as missing
        hold(a, kEntryOverheadBytes + std::size_t(bytes.size()), 0);
        a.fragments.emplace(std::uint16_t(missing), std::move(bytes));
        a.rebuilt.push_back(std::uint16_t(missing));
        ++a.received;
        rebuilt = true;
    }
    return rebuilt;
}

void P2PReassembler::finish(std::uint32_t id, Outcome* out) {
    const auto it = assembly_.find(id);
    const FrameAssembly& a = it->second;
    int length = 0;
    // The length is summed first so the message is built with one allocation, and fragments join
    // in index order.
    for (const auto& [index, f] : a.fragments)
        length += int(f.size());
    QByteArray message;
    message.reserve(length);
    for (const auto& [index, f] : a.fragments)
        message += f;
    counters_.expected += a.count;
    // Rebuilt fragments count as lost here, and arrivedLate() takes one back when the original
    // shows up.
    counters_.lost += std::uint32_t(a.count - a.receivedDirect);
    if (!a.rebuilt.empty()) {
        rebuiltOf_[id] = a.rebuilt;
        rebuiltOrder_.push_back(id);
        // Only the last kRememberedRebuilt messages keep their rebuilt indices.
        while (rebuiltOrder_.size() > kRememberedRebuilt) {
            rebuiltOf_.erase(rebuiltOrder_.front());
            rebuiltOrder_.pop_front();
        }
    }
    out->complete = true;
    out->type = a.type;
    out->message = std::move(message);
    markFrameDone(id);
    erase(it);
}

// An incomplete message given up: counted as lost, its late fragments ignored.
void P2PReassembler::drop(std::uint32_t id, Outcome* out) {
    const auto it = assembly_.find(id);
    const FrameAssembly& a = it->second;
    counters_.expected += a.count;
    counters_.lost += std::uint32_t(a.count - a.receivedDirect);
    if (a.type == kMedia) {
        const auto first = a.fragments.find(0);
        // With fragment 0 missing, the tag byte cannot be read, so the loss is counted as video.
        if (first == a.fragments.end() || first->second[0] == kVideoFrameTag)
            out->videoLost = true;
    }
    out->lostAny = true;
    markFrameDone(id);
    erase(it);
}

void P2PReassembler::arrivedLate(const P2PHeader& h) {
    const auto it = rebuiltOf_.find(h.id);
    if (it == rebuiltOf_.end())
        return;
    std::vector<std::uint16_t>& rebuilt = it->second;
    const auto index = std::find(rebuilt.begin(), rebuilt.end(), h.index);
    if (index == rebuilt.end())
        return;
    // Once only: a second copy of it says nothing more. A report already
    // sent keeps what it said.
    rebuilt.erase(index);
    if (counters_.lost > 0)
        --counters_.lost;
}

void P2PReassembler::enforceCap(Outcome* out) {
    // Each drop removes the oldest record, so the loop ends once the buffer is under the cap or no
    // records are left.
    while (bufferedBytes_ > maxBufferedBytes_ && !ageOrder_.empty())
        drop(ageOrder_.front().id, out);
}

void P2PReassembler::purge(std::int64_t nowNs, Outcome* out) {
    // Records are created in time order, so the expired ones lead the age order.
    std::vector<std::uint32_t> expired;
    for (const Age& age : ageOrder_) {
        if (nowNs - age.firstSeenNs <= kExpiryNs)
            break;
        expired.push_back(age.id);
    }
    std::sort(expired.begin(), expired.end());
    for (const std::uint32_t id : expired)
        drop(id, out);
}

void P2PReassembler::erase(std::map<std::uint32_t, FrameAssembly>::iterator it) {
    bufferedBytes_ -= it->second.heldBytes;
    ageOrder_.erase(it->second.age);
    assembly_.erase(it);
}

void P2PReassembler::markFrameDone(std::uint32_t id) {
    // An id already remembered keeps its single place in doneOrder_.
    if (!doneIds_.insert(id).second)
        return;
    doneOrder_.push_back(id);
    // Once an id falls out of doneIds_, its late datagrams can open a new record.
    while (doneOrder_.size() > kDoneIds) {
        doneIds_.erase(doneOrder_.front());
        doneOrder_.pop_front();
    }
}

P2PReassembler::Counters P2PReassembler::takeCounters() {
    std::lock_guard<std::mutex> lock(assemblyMutex_);
    const Counters c = counters_;
    // Each call reports only what happened since the previous call.
    counters_ = Counters();
    return c;
}

void P2PReassembler::clear() {
    std::lock_guard<std::mutex> lock(assemblyMutex_);
    assembly_.clear();
    ageOrder_.clear();
    bufferedBytes_ = 0;
    doneIds_.clear();
    doneOrder_.clear();
    rebuiltOf_.clear();
    rebuiltOrder_.clear();
    counters_ = Counters();
}

std::size_t P2PReassembler::pending() const {
    std::lock_guard<std::mutex> lock(assemblyMutex_);
    return assembly_.size();
}

std::size_t P2PReassembler::bufferedBytes() const {
    std::lock_guard<std::mutex> lock(assemblyMutex_);
    return bufferedBytes_;
}

}  // namespace vexora
