#pragma once

#include "core/App.h"
#include "session/ControllerPeer.h"

#include <QHash>
#include <QList>
#include <QString>

namespace vexora {

// Who takes part in the session of one process, copied for one decision.
struct SessionParties {
    AppRole role = AppRole::Agent;
    bool hasWindow = false;
    QString peerId;  // controller: the callee; agent: the primary controller
    QString callId;
    QList<ControllerPeer> extras;          // agent: further controllers of the window
    QHash<QString, QString> fileChannels;  // agent: extra file channel call id -> controller
    QString pendingPeer;                   // controller: callee of the call in flight
    QString pendingCallId;
};

// The one rule on senders: the server writes "from", so it is the only thing a
// session can trust about who sent a message. A message is acted on only when
// its sender is the party that the message speaks for.
class SenderRule {
public:
    // `type` is the signalling type, `kind` the kind of a "signal" (else empty),
    // `callId` the message's "call_id".
    static bool allows(const SessionParties& s, const QString& type, const QString& kind,
                       const QString& from, const QString& callId);

private:
    static bool allowsBye(const SessionParties& s, const QString& from, const QString& callId);
    static bool allowsSignal(const SessionParties& s, const QString& kind, const QString& from);
    static bool isController(const SessionParties& s, const QString& from);
};

}  // namespace vexora
