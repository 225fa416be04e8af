/*
 * Holds early signals in arrival order within the limits of PendingSignals. Each add first drops
 * expired entries, then trims the new payload's candidate list, then evicts the oldest entries
 * until the new one fits. takeFor hands back the matching entries and empties the buffer. bytes_
 * tracks the summed size of the entries held.
 */
#include "session/PendingSignals.h"

#include "core/JsonWire.h"
#include "core/p2p/P2PCandidatePayload.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <utility>

namespace vexora {
namespace {

const QLatin1String kCandidates("candidates");

// A transport reads no more than the first kMaxEntries of a list: the rest is
// not kept.
qint64 cutCandidates(QJsonObject& payload) {
    const QJsonValue value = payload.value(kCandidates);
    if (!value.isArray())
        return 0;
    const QJsonArray list = value.toArray();
    const qsizetype keep = P2PCandidatePayload::kMaxEntries;
    if (list.size() <= keep)
        return 0;
    QJsonArray kept;
    for (qsizetype i = 0; i < keep; ++i)
        kept.append(list.at(i));
    payload.insert(kCandidates, kept);
    // Returns how many entries were cut: a list 12 longer than kMaxEntries returns 12.
    return list.size() - keep;
}

qint64 sizeOf(const PendingSignal& s) {
    // An estimate in bytes: the compact payload JSON plus two bytes per UTF-16 unit of each
    // string, so a 300-byte payload with 20 string characters counts 340.
    return JsonWire::write(s.payload).size() +
           2 * (s.callId.size() + s.kind.size() + s.from.size());
}

}  // namespace

PendingSignals::Dropped PendingSignals::add(PendingSignal s, std::int64_t nowMs) {
    Dropped dropped;
    // Expired entries are removed without being counted in the result.
    dropExpired(nowMs, nullptr);
    dropped.candidates = cutCandidates(s.payload);
    const qint64 bytes = sizeOf(s);
    // An entry larger than the whole budget is never held and counts as one dropped entry.
    if (bytes > kMaxBytes) {
        ++dropped.entries;
    } else {
        // Evicts the oldest entry until there is room for one more entry and its bytes.
        while (!list_.isEmpty() && (list_.size() >= kMax || bytes_ + bytes > kMaxBytes))
            dropFirst(&dropped);
        list_.append(Entry{std::move(s), bytes, nowMs});
        bytes_ += bytes;
    }
    if (dropped.any()) {
        // first is true only on the first add that drops anything since the last takeFor.
        dropped.first = !dropSeen_;
        dropSeen_ = true;
    }
    return dropped;
}

QList<PendingSignal> PendingSignals::takeFor(const QString& peer, const QString& callId,
                                             std::int64_t nowMs) {
    dropExpired(nowMs, nullptr);
    QList<PendingSignal> out;
    for (Entry& e : std::exchange(list_, {})) {
        PendingSignal& s = e.signal;
        // An empty peer matches nothing, yet the buffer is still cleared.
        if (!peer.isEmpty() && s.from == peer && (s.callId.isEmpty() || s.callId == callId))
            out.append(std::move(s));
    }
    bytes_ = 0;
    dropSeen_ = false;
    return out;
}

void PendingSignals::dropExpired(std::int64_t nowMs, Dropped* dropped) {
    while (!list_.isEmpty() && nowMs - list_.first().atMs > kMaxAgeMs)
        dropFirst(dropped);
}

void PendingSignals::dropFirst(Dropped* dropped) {
    bytes_ -= list_.first().bytes;
    list_.removeFirst();
    if (dropped)
        ++dropped->entries;
}

}  // namespace vexora
