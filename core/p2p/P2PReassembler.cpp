#include "core/p2p/P2PReassembler.h"

#include <algorithm>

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
    std::lock_guard<std::mutex> lock(assemblyMutex);
    if (doneIds.count(h.id) == 0 && store(h, payload, nowNs)) {
        const auto it = assembly.find(h.id);
        if (it != assembly.end() && it->second.count != 0 &&
            it->second.received == it->second.count)
            finish(h.id, &out);
    }
    purge(nowNs, &out);
    return out;
}

bool P2PReassembler::store(const P2PHeader& h, const std::uint8_t* payload, std::int64_t nowNs) {
    if (h.type == kParity) {
        // Parity never creates a record: it can only help fragments already seen.
        const auto it = assembly.find(h.id);
        if (it == assembly.end() || h.payloadLength < 4)
            return false;
        ParityRecord r;
        r.groupSize = getU16(payload);
        r.lastFragmentLength = getU16(payload + 2);
        r.bytes = QByteArray(reinterpret_cast<const char*>(payload) + 4, h.payloadLength - 4);
        it->second.parity[h.index] = std::move(r);
        while (recoverFec(it->second)) {
        }
        return true;
    }
    FrameAssembly& a = assembly[h.id];
    if (a.count == 0) {
        a.type = h.type;
        a.count = h.count;
        a.fragments.assign(h.count, QByteArray());
        a.firstSeenNs = nowNs;
    }
    if (h.index < a.fragments.size() && a.fragments[h.index].isEmpty() && h.payloadLength > 0) {
        a.fragments[h.index] = QByteArray(reinterpret_cast<const char*>(payload), h.payloadLength);
        ++a.received;
        ++a.receivedDirect;
        counters.bytes += h.payloadLength;
    }
    while (recoverFec(a)) {
    }
    return true;
}

bool P2PReassembler::recoverFec(FrameAssembly& a) {
    bool rebuilt = false;
    for (const auto& [start, p] : a.parity) {
        if (p.groupSize == 0 || start >= a.count)
            continue;
        const int end = std::min(int(start) + int(p.groupSize), int(a.count));
        int missing = -1, missingCount = 0;
        for (int i = start; i < end; ++i) {
            if (a.fragments[std::size_t(i)].isEmpty()) {
                missing = i;
                ++missingCount;
            }
        }
        if (missingCount != 1)
            continue;
        QByteArray bytes = p.bytes;
        for (int i = start; i < end; ++i) {
            if (i == missing)
                continue;
            const QByteArray& f = a.fragments[std::size_t(i)];
            const int n = std::min(int(bytes.size()), int(f.size()));
            for (int k = 0; k < n; ++k)
                bytes[k] = char(bytes[k] ^ f[k]);
        }
        if (missing == a.count - 1)
            bytes.truncate(std::min(int(p.lastFragmentLength), int(bytes.size())));
        if (bytes.isEmpty())
            continue;  // an empty entry would still read as missing
        a.fragments[std::size_t(missing)] = std::move(bytes);
        ++a.received;
        rebuilt = true;
    }
    return rebuilt;
}

void P2PReassembler::finish(std::uint32_t id, Outcome* out) {
    FrameAssembly& a = assembly[id];
    QByteArray message;
    for (const QByteArray& f : a.fragments)
        message += f;
    counters.expected += a.count;
    counters.lost += std::uint32_t(a.count - a.receivedDirect);
    out->complete = true;
    out->type = a.type;
    out->message = std::move(message);
    markFrameDone(id);
    assembly.erase(id);
}

void P2PReassembler::purge(std::int64_t nowNs, Outcome* out) {
    for (auto it = assembly.begin(); it != assembly.end();) {
        const FrameAssembly& a = it->second;
        if (nowNs - a.firstSeenNs <= kExpiryNs) {
            ++it;
            continue;
        }
        counters.expected += a.count;
        counters.lost += std::uint32_t(a.count - a.receivedDirect);
        if (a.type == kMedia && (a.fragments.empty() || a.fragments[0].isEmpty() ||
                                 a.fragments[0][0] == kVideoFrameTag))
            out->videoLost = true;
        out->lostAny = true;
        markFrameDone(it->first);
        it = assembly.erase(it);
    }
}

void P2PReassembler::markFrameDone(std::uint32_t id) {
    if (!doneIds.insert(id).second)
        return;
    doneOrder.push_back(id);
    while (doneOrder.size() > kDoneIds) {
        doneIds.erase(doneOrder.front());
        doneOrder.pop_front();
    }
}

P2PReassembler::Counters P2PReassembler::takeCounters() {
    std::lock_guard<std::mutex> lock(assemblyMutex);
    const Counters c = counters;
    counters = Counters();
    return c;
}

void P2PReassembler::clear() {
    std::lock_guard<std::mutex> lock(assemblyMutex);
    assembly.clear();
    doneIds.clear();
    doneOrder.clear();
    counters = Counters();
}

std::size_t P2PReassembler::pending() const {
    std::lock_guard<std::mutex> lock(assemblyMutex);
    return assembly.size();
}

}  // namespace vexora
