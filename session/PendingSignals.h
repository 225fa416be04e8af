#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <cstdint>

namespace vexora {

// A "signal" that arrived before the session window existed. The sender is kept
// so that only the new session's peer is replayed.
struct PendingSignal {
    QString callId;  // may be empty
    QString kind;
    QJsonObject payload;
    QString from;
};

// The hub's buffer of early "ice" signals. Anyone on the server can send them
// while no window exists, so what is held is bounded in count, in bytes and in
// time: a candidate list is cut to what a transport would read, the oldest
// entries go first, and an entry older than kMaxAgeMs is never replayed.
class PendingSignals {
public:
    static constexpr int kMax = 16;
    // The compact JSON of all entries held; a real peer's few candidates take
    // well under a kilobyte a message.
    static constexpr qint64 kMaxBytes = 64 * 1024;
    // A window follows its call's answer within a moment.
    static constexpr std::int64_t kMaxAgeMs = 15000;

    // What add() cut or dropped.
    struct Dropped {
        int entries = 0;        // held entries or the new one dropped
        qint64 candidates = 0;  // list entries cut from the new one
        bool first = false;     // the first drop since the buffer was last taken
        bool any() const { return entries > 0 || candidates > 0; }
    };

    Dropped add(PendingSignal s, std::int64_t nowMs);
    // The entries from `peer` whose call id is empty or `callId`, in arrival
    // order, none older than kMaxAgeMs; the buffer is empty afterwards,
    // entries of other calls included.
    QList<PendingSignal> takeFor(const QString& peer, const QString& callId, std::int64_t nowMs);
    int size() const { return int(list_.size()); }
    qint64 bytes() const { return bytes_; }

private:
    struct Entry {
        PendingSignal signal;
        qint64 bytes = 0;
        std::int64_t atMs = 0;
    };
    void dropExpired(std::int64_t nowMs, Dropped* dropped);
    void dropFirst(Dropped* dropped);

    QList<Entry> list_;
    qint64 bytes_ = 0;
    bool dropSeen_ = false;
};

}  // namespace vexora
