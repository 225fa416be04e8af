#pragma once

#include "session/ControllerPeer.h"

#include <QList>
#include <QMutex>
#include <QString>

#include <functional>

namespace vexora {

// The controllers of one session window: the primary (whose call made the
// window) and up to three extra ones in order of joining. `controllersMutex_`
// guards all of it; the GUI thread writes, the host's capture and audio
// threads take copies. Nothing is sent while it is held.
class ControllerList {
public:
    static constexpr int kMaxExtras = 3;

    // What a removal did. PrimaryAlone: the primary left and no extra took its place.
    struct Removal {
        enum class Kind { None, Extra, Promoted, PrimaryAlone } kind = Kind::None;
        QString leftPeer;   // the controller that left
        int remaining = 0;  // extra controllers left afterwards
    };

    ControllerList(const QString& peerId, const QString& callId);

    QString peerId() const;
    QString callId() const;
    bool primaryViewOnly() const;
    void setPrimaryViewOnly(bool viewOnly);

    int extraCount() const;
    // The primary first, then the extras in order.
    QList<ControllerPeer> all() const;
    QList<ControllerPeer> extras() const;
    // With a call id: the primary's or an extra's call; without: the peer is the
    // primary or an extra.
    bool has(const QString& peer, const QString& callId) const;
    bool isExtra(const QString& peer) const;

    // Appends, or replaces the entry of a controller that is already an extra
    // (its new call supersedes the old one). False when full.
    bool add(const ControllerPeer& c, int* countAfter);
    // An extra by call id (else by peer id) leaves; or the primary leaves and
    // the first extra that `mayLead` accepts (any, without it) takes its place.
    // `mayLead` runs under the lock.
    Removal remove(const QString& peerId, const QString& callId,
                   const std::function<bool(const QString& peer)>& mayLead = {});
    // Empties the extras and returns them (the window's close).
    QList<ControllerPeer> takeExtras();

private:
    mutable QMutex controllersMutex_;
    ControllerPeer primary_;
    QList<ControllerPeer> extras_;
};

}  // namespace vexora
