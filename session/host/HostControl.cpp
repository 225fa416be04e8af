/*
 * Keeps the control token holder and tells every controller about it and about the host
 * information. Each change broadcasts at once and arms a repeat counter, which tick spends one
 * repeat at a time. joined and left adjust the token after the controller list has changed, and
 * dropHolder clears everything when the session closes.
 */
#include "session/host/HostControl.h"

#include <utility>

namespace vexora {

const QString HostControl::kNone = QStringLiteral("none");

namespace {

constexpr int kJoinRepeats = 5;
constexpr int kChangeRepeats = 3;
constexpr int kFrameHostInfoResends = 2;

}  // namespace

HostControl::HostControl(const ControllerList& controllers, Hooks hooks)
    : controllers_(controllers), hooks_(std::move(hooks)) {}

void HostControl::setControlHolder(const QString& holder, int repeats) {
    const QString old = std::exchange(holder_, holder);
    // What the old holder pressed must not stay down under the new one.
    if (old != holder && hooks_.holderChanged)
        hooks_.holderChanged(old, holder);
    broadcastControlState();
    // The counter is set after the first broadcast, so kChangeRepeats means 1 + 3 sends in all. It
    // is reset even when the holder is unchanged.
    controlStateRepeats_ = repeats;
    hooks_.log(QStringLiteral("🎮 控制令牌 → ") + holder);
}

void HostControl::broadcastControlState() {
    if (!hooks_.send)
        return;
    const QJsonObject payload{{QStringLiteral("holder"), holder_}};
    for (const ControllerPeer& c : controllers_.all()) {
        if (!c.peerId.isEmpty())
            hooks_.send(c.peerId, c.callId, QStringLiteral("control_state"), payload);
    }
}

void HostControl::onControlRequest(const QString& kind, const QString& from) {
    if (from.isEmpty())
        return;
    if (kind == QLatin1String("release_control")) {
        // A release from anyone but the holder is ignored.
        if (from == holder_)
            setControlHolder(kNone, kChangeRepeats);
        return;
    }
    if (kind != QLatin1String("req_control"))
        return;
    bool viewOnly = false;
    // Requests from peers outside the session are dropped without a log.
    if (!findController(from, &viewOnly))
        return;
    if (viewOnly) {
        hooks_.log(QStringLiteral("🚫 %1 是仅查看身份,拒绝其请求控制").arg(from));
        return;
    }
    setControlHolder(from, kChangeRepeats);
}

bool HostControl::findController(const QString& peer, bool* viewOnly) const {
    if (peer == controllers_.peerId()) {
        *viewOnly = controllers_.primaryViewOnly();
        return true;
    }
    for (const ControllerPeer& c : controllers_.extras()) {
        if (c.peerId == peer) {
            *viewOnly = c.viewOnly;
            return true;
        }
    }
    return false;
}

void HostControl::joined() {
    // The holder called again to only view: it lets go of the token, as with
    // "release_control".
    bool viewOnly = false;
    if (holder_ != kNone && findController(holder_, &viewOnly) && viewOnly) {
        setControlHolder(kNone, kJoinRepeats);
        return;
    }
    broadcastControlState();
    controlStateRepeats_ = kJoinRepeats;
}

void HostControl::left(const ControllerList::Removal& r) {
    using Kind = ControllerList::Removal::Kind;
    const QString primary = controllers_.peerId();
    // A departing holder's token goes to the primary, or to nobody if the primary only views.
    const QString fallback = controllers_.primaryViewOnly() ? kNone : primary;
    if (r.kind == Kind::Extra) {
        if (holder_ == r.leftPeer)
            setControlHolder(fallback, kChangeRepeats);
    } else if (r.kind == Kind::Promoted) {
        if (holder_ == r.leftPeer) {
            setControlHolder(fallback, kJoinRepeats);
        } else {
            broadcastControlState();
            controlStateRepeats_ = kJoinRepeats;
        }
    }
}

void HostControl::dropHolder() {
    const QString old = std::exchange(holder_, kNone);
    if (old != kNone && hooks_.holderChanged)
        hooks_.holderChanged(old, kNone);
    // Zeroing both counters keeps tick silent after the session closes.
    controlStateRepeats_ = 0;
    hostInfoResends_ = 0;
}

void HostControl::broadcastHostInfo(bool afterFrame) {
    if (!hooks_.send || !hooks_.monitors)
        return;
    const QJsonObject monitors = hooks_.monitors();
    // Without a capture nothing is sent, and no resends are armed.
    if (monitors.isEmpty())
        return;
    const QJsonObject caps{{QStringLiteral("text"), true},
                           {QStringLiteral("text_clipboard"), true},
                           {QStringLiteral("win_focus"), false},
                           {QStringLiteral("wgc"), false}};
    const QJsonObject enc{{QStringLiteral("codec"), QStringLiteral("OpenH264")},
                          {QStringLiteral("hw"), false}};
    for (const ControllerPeer& c : controllers_.all()) {
        if (c.peerId.isEmpty())
            continue;
        hooks_.send(c.peerId, c.callId, QStringLiteral("monitors"), monitors);
        hooks_.send(c.peerId, c.callId, QStringLiteral("host_caps"), caps);
        hooks_.send(c.peerId, c.callId, QStringLiteral("enc_info"), enc);
    }
    // tick calls with false so the resends don't re-arm themselves, giving three sends in all
    // after a frame.
    if (afterFrame)
        hostInfoResends_ = kFrameHostInfoResends;
}

void HostControl::tick() {
    // Each tick sends at most one repeat of each kind.
    if (controlStateRepeats_ > 0) {
        broadcastControlState();
        --controlStateRepeats_;
    }
    if (hostInfoResends_ > 0) {
        broadcastHostInfo(false);
        --hostInfoResends_;
    }
}

}  // namespace vexora
