#include "session/SenderRule.h"

#include <QSet>

namespace vexora {
namespace {

// Kinds that any controller of a hosted session may send. Everything else that
// reaches the window ("ice" for the one transport, "view_size" of the main view,
// "lat_pong" of the host's own probe, and kinds forwarded to the transport)
// belongs to the primary controller alone.
const QSet<QString>& anyControllerKinds() {
    static const QSet<QString> kinds{
        QStringLiteral("lat_ping"),      QStringLiteral("nack"),
        QStringLiteral("quality"),       QStringLiteral("lat_report"),
        QStringLiteral("cursor_local"),  QStringLiteral("cursor"),
        QStringLiteral("req_control"),   QStringLiteral("release_control"),
        QStringLiteral("control_state"), QStringLiteral("cursor_pos"),
        QStringLiteral("monitors"),      QStringLiteral("host_caps"),
        QStringLiteral("enc_info"),      QStringLiteral("codec_caps"),
        QStringLiteral("tile_nack"),     QStringLiteral("e2ekey"),
        QStringLiteral("netinfo"),       QStringLiteral("relay_cong"),
        QStringLiteral("ice-file"),
    };
    return kinds;
}

}  // namespace

bool SenderRule::allows(const SessionParties& s, const QString& type, const QString& kind,
                        const QString& from, const QString& callId) {
    if (from.isEmpty())
        return false;
    if (type == QLatin1String("call_response"))
        return s.role == AppRole::Controller && !s.pendingPeer.isEmpty() && from == s.pendingPeer;
    if (type == QLatin1String("bye"))
        return allowsBye(s, from, callId);
    if (type == QLatin1String("signal"))
        return allowsSignal(s, kind, from);
    if (type == QLatin1String("push_msg"))
        return s.role == AppRole::Controller && s.hasWindow && from == s.peerId;
    if (type == QLatin1String("input"))
        return s.role == AppRole::Agent && s.hasWindow && isController(s, from);
    return false;
}

bool SenderRule::allowsBye(const SessionParties& s, const QString& from, const QString& callId) {
    // A named call belongs to one party, and only that party may end it.
    if (!callId.isEmpty()) {
        if (s.fileChannels.contains(callId))
            return s.fileChannels.value(callId) == from;
        if (callId == s.callId)
            return from == s.peerId;
        for (const ControllerPeer& c : s.extras) {
            if (c.callId == callId)
                return c.peerId == from;
        }
        if (s.role == AppRole::Controller && !s.pendingPeer.isEmpty() && callId == s.pendingCallId)
            return from == s.pendingPeer;
    }
    if (from == s.peerId || isController(s, from))
        return true;
    if (s.role == AppRole::Controller)
        return from == s.pendingPeer;
    for (auto it = s.fileChannels.cbegin(); it != s.fileChannels.cend(); ++it) {
        if (it.value() == from)
            return true;
    }
    return false;
}

bool SenderRule::allowsSignal(const SessionParties& s, const QString& kind, const QString& from) {
    // Before the window, "ice" is buffered with its sender; the replay checks it.
    if (!s.hasWindow)
        return true;
    if (s.role == AppRole::Controller || !anyControllerKinds().contains(kind))
        return from == s.peerId;
    return isController(s, from);
}

bool SenderRule::isController(const SessionParties& s, const QString& from) {
    if (from.isEmpty())
        return false;
    if (s.role == AppRole::Agent && from == s.peerId)
        return true;
    for (const ControllerPeer& c : s.extras) {
        if (c.peerId == from)
            return true;
    }
    return false;
}

}  // namespace vexora
