#include "session/PendingSignals.h"

#include <utility>

namespace vexora {

void PendingSignals::add(const PendingSignal& s) {
    while (list_.size() >= kMax)
        list_.removeFirst();
    list_.append(s);
}

QList<PendingSignal> PendingSignals::takeFor(const QString& peer, const QString& callId) {
    QList<PendingSignal> out;
    for (PendingSignal& s : std::exchange(list_, {})) {
        if (!peer.isEmpty() && s.from == peer && (s.callId.isEmpty() || s.callId == callId))
            out.append(std::move(s));
    }
    return out;
}

}  // namespace vexora
