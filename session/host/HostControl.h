#pragma once

#include "session/host/ControllerList.h"

#include <QJsonObject>
#include <QString>

#include <functional>

namespace vexora {

// The host's side of the control token and of what every controller is told:
// who holds the token ("control_state", repeated by the statistics tick so a
// lost message heals) and the host information ("monitors", "host_caps",
// "enc_info"). The token passes to whichever controller asks for it, unless that
// controller only views.
//
// Threads: GUI thread only. The controller list is read as copies; nothing is
// sent while its lock is held.
class HostControl {
public:
    static const QString kNone;

    struct Hooks {
        // One "signal" to one controller; null without a signalling client.
        std::function<void(const QString& to, const QString& callId, const QString& kind,
                           const QJsonObject& payload)>
            send;
        std::function<void(const QString& line)> log;
        // The holder changed (old, new); runs before the broadcast.
        std::function<void(const QString& from, const QString& to)> holderChanged;
        // The "monitors" payload; empty while there is no capture.
        std::function<QJsonObject()> monitors;
    };

    HostControl(const ControllerList& controllers, Hooks hooks);

    const QString& holder() const { return holder_; }
    int controlStateRepeats() const { return controlStateRepeats_; }
    int hostInfoResends() const { return hostInfoResends_; }
    void setHostInfoResends(int n) { hostInfoResends_ = n; }

    void setControlHolder(const QString& holder, int repeats);
    void broadcastControlState();
    void onControlRequest(const QString& kind, const QString& from);
    // A controller joined, or called again and its entry was replaced (a holder
    // that now only views lets go of the token).
    void joined();
    // The token's share of a departure that the list has already carried out.
    void left(const ControllerList::Removal& removal);
    // The session closes: nobody holds the token; nothing is sent.
    void dropHolder();
    // afterFrame: the capture's queued call; the tick repeats it twice more.
    void broadcastHostInfo(bool afterFrame);
    // The statistics tick's share: one repeat of each pending broadcast.
    void tick();

private:
    // False when `peer` is not a controller of the session.
    bool findController(const QString& peer, bool* viewOnly) const;

    const ControllerList& controllers_;
    Hooks hooks_;
    QString holder_ = kNone;
    int controlStateRepeats_ = 0;
    int hostInfoResends_ = 0;
};

}  // namespace vexora
