/*
 * Keeps one window's primary controller and up to kMaxExtras extras behind a single mutex, so
 * other threads get consistent copies rather than references. Lookups match by call id when one is
 * given, and by peer id otherwise. add replaces an extra with the same peer id before it tries to
 * append. remove searches the extras first and checks the primary only when no extra matched,
 * promoting the first extra that mayLead allows. takeExtras empties the extras in one locked step.
 */
#include "session/host/ControllerList.h"

#include <QMutexLocker>

#include <utility>

namespace vexora {

ControllerList::ControllerList(const QString& peerId, const QString& callId)
    : primary_{peerId, callId, false} {}

QString ControllerList::peerId() const {
    QMutexLocker lock(&controllersMutex_);
    return primary_.peerId;
}

QString ControllerList::callId() const {
    QMutexLocker lock(&controllersMutex_);
    return primary_.callId;
}

bool ControllerList::primaryViewOnly() const {
    QMutexLocker lock(&controllersMutex_);
    return primary_.viewOnly;
}

void ControllerList::setPrimaryViewOnly(bool viewOnly) {
    QMutexLocker lock(&controllersMutex_);
    primary_.viewOnly = viewOnly;
}

int ControllerList::extraCount() const {
    QMutexLocker lock(&controllersMutex_);
    return int(extras_.size());
}

QList<ControllerPeer> ControllerList::all() const {
    QMutexLocker lock(&controllersMutex_);
    // One locked copy, so the primary and the extras come from the same moment, even if a
    // promotion runs on the GUI thread right after.
    return QList<ControllerPeer>{primary_} + extras_;
}

QList<ControllerPeer> ControllerList::extras() const {
    QMutexLocker lock(&controllersMutex_);
    return extras_;
}

bool ControllerList::has(const QString& peer, const QString& callId) const {
    QMutexLocker lock(&controllersMutex_);
    // A non-empty call id decides alone: with the primary as peer "A" on call "c1", has("A", "c2")
    // is false.
    if (!callId.isEmpty()) {
        if (callId == primary_.callId)
            return true;
        for (const ControllerPeer& c : extras_) {
            if (c.callId == callId)
                return true;
        }
        return false;
    }
    // Without a call id, an empty peer never matches, whatever the entries hold.
    if (peer.isEmpty())
        return false;
    if (peer == primary_.peerId)
        return true;
    for (const ControllerPeer& c : extras_) {
        if (c.peerId == peer)
            return true;
    }
    return false;
}

bool ControllerList::isExtra(const QString& peer) const {
    QMutexLocker lock(&controllersMutex_);
    for (const ControllerPeer& c : extras_) {
        if (c.peerId == peer)
            return true;
    }
    return false;
}

bool ControllerList::add(const ControllerPeer& c, int* countAfter) {
    QMutexLocker lock(&controllersMutex_);
    bool done = false;
    // The same peer id is replaced in place and keeps its joining position; this runs before the
    // size check, so a full list still accepts a rejoining extra.
    for (ControllerPeer& e : extras_) {
        if (e.peerId == c.peerId) {
            e = c;
            done = true;
            break;
        }
    }
    // Only a new peer counts against kMaxExtras: with three extras, a fourth peer gets false and
    // countAfter still reports 3.
    if (!done && extras_.size() < kMaxExtras) {
        extras_.append(c);
        done = true;
    }
    if (countAfter)
        *countAfter = int(extras_.size());
    return done;
}

ControllerList::Removal ControllerList::remove(const QString& peerId, const QString& callId,
                                               const std::function<bool(const QString&)>& mayLead) {
    Removal r;
    // With both ids empty nothing is searched, so an empty peer id cannot match an entry with an
    // empty id.
    if (peerId.isEmpty() && callId.isEmpty())
        return r;
    QMutexLocker lock(&controllersMutex_);
    for (qsizetype i = 0; i < extras_.size(); ++i) {
        const ControllerPeer& e = extras_.at(i);
        // The same rule as has(). Extras are checked before the primary, so a peer id held by both
        // leaves as the extra.
        if (callId.isEmpty() ? e.peerId == peerId : e.callId == callId) {
            r.kind = Removal::Kind::Extra;
            r.leftPeer = e.peerId;
            extras_.removeAt(i);
            r.remaining = int(extras_.size());
            return r;
        }
    }
    const bool primaryLeft =
        callId.isEmpty() ? peerId == primary_.peerId : callId == primary_.callId;
    if (!primaryLeft)
        return r;
    r.leftPeer = primary_.peerId;
    qsizetype next = 0;
    // Refused extras are skipped and stay extras; a null mayLead stops at index 0. Example: extras
    // B and C with B refused gives next = 1, so C leads and B stays.
    while (next < extras_.size() && mayLead && !mayLead(extras_.at(next).peerId))
        ++next;
    // No acceptable extra: primary_ is left as it was, and the caller learns of it as PrimaryAlone
    // with leftPeer set.
    if (next == extras_.size()) {
        r.kind = Removal::Kind::PrimaryAlone;
        r.remaining = int(extras_.size());
        return r;
    }
    // takeAt removes the promoted entry from the extras, so with extras B and C and C promoted,
    // remaining is 1.
    primary_ = extras_.takeAt(next);
    r.kind = Removal::Kind::Promoted;
    r.remaining = int(extras_.size());
    return r;
}

QList<ControllerPeer> ControllerList::takeExtras() {
    QMutexLocker lock(&controllersMutex_);
    // The swap happens under the lock, so no add can land between the read and the clear.
    return std::exchange(extras_, {});
}

}  // namespace vexora
