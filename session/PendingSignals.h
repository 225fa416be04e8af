#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

namespace vexora {

// A "signal" that arrived before the session window existed. The sender is kept
// so that only the new session's peer is replayed.
struct PendingSignal {
    QString callId;  // may be empty
    QString kind;
    QJsonObject payload;
    QString from;
};

// The hub's buffer of early "ice" signals: bounded, oldest dropped first.
class PendingSignals {
public:
    static constexpr int kMax = 16;

    void add(const PendingSignal& s);
    // The entries from `peer` whose call id is empty or `callId`, in arrival
    // order; the buffer is empty afterwards, entries of other calls included.
    QList<PendingSignal> takeFor(const QString& peer, const QString& callId);
    int size() const { return int(list_.size()); }

private:
    QList<PendingSignal> list_;
};

}  // namespace vexora
