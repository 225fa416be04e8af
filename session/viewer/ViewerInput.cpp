/*
 * Sends the viewer's input and session requests to the host. Input goes over the peer link's
 * control channel when connected and through signalling otherwise, and every message is addressed
 * with the peer and call id. It records held keys and buttons so they can be released, tracks
 * token-mode control as the host reports it, keeps the monitor index to request, and sends the
 * view area only once it is steady and has changed enough. Context callbacks supply the status
 * bar, link, clock, timers and canvas refresh.
 */
#include "session/viewer/ViewerInput.h"

#include "core/App.h"
#include "core/JsonWire.h"
#include "core/Signaling.h"
#include "session/PeerLink.h"

#include <QJsonDocument>
#include <QSettings>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace vexora {
namespace {

constexpr int kMonitorStatusMs = 2000;
constexpr int kQualityStatusMs = 3000;
constexpr int kControlStatusMs = 3000;
constexpr int kTokenStatusMs = 5000;
// A granted request is answered within a round trip and repeated three times a
// second apart; a refused one never is.
constexpr int kControlAnswerMs = 5000;
// The recheck at 850 ms comes just after the 800 ms steadiness window, so an unchanged area passes
// on that call.
constexpr int kViewSizeRecheckMs = 850;
constexpr std::int64_t kViewSizeSteadyMs = 800;
constexpr double kViewSizeChange = 0.03;

QString qualityLabel(int mode) {
    // Out-of-range modes clamp: 0 reads as 1 and 7 as 4; 3 takes the default label.
    switch (std::clamp(mode, 1, 4)) {
        case 1:
            return QStringLiteral("高清优先");
        case 2:
            return QStringLiteral("流畅优先");
        case 4:
            return QStringLiteral("极致");
        default:
            return QStringLiteral("均衡");
    }
}

// More than 3 % away from what was sent; a zero sent size counts as 1.
bool changedEnough(int now, int sent) {
    // For example, a sent width of 1000 and now 1031 gives 0.031 and counts, while 1030 gives
    // exactly 0.03 and does not.
    return double(std::abs(now - sent)) / std::max(sent, 1) > kViewSizeChange;
}

}  // namespace

ViewerInput::ViewerInput(Context context) : ctx_(std::move(context)) {}

QJsonObject ViewerInput::addressed(QJsonObject body) const {
    // Any to or call_id already in body is overwritten.
    body.insert(QStringLiteral("to"), ctx_.peerId);
    body.insert(QStringLiteral("call_id"), ctx_.callId);
    return body;
}

void ViewerInput::signal(const QString& kind, const std::optional<QJsonObject>& payload) {
    if (!ctx_.sig)
        return;
    QJsonObject m = addressed({{QStringLiteral("kind"), kind}});
    if (payload)
        m.insert(QStringLiteral("payload"), *payload);
    ctx_.sig->send(QStringLiteral("signal"), m);
}

void ViewerInput::status(const QString& text, int ms) {
    if (ctx_.status)
        ctx_.status(text, ms);
}

void ViewerInput::sendInput(const QJsonObject& message) {
    PeerLink* link = ctx_.link ? ctx_.link() : nullptr;
    if (link && link->state() == P2PState::Connected) {
        QJsonObject stamped = message;
        // Only the link path adds the "t" timestamp; the signalling path sends the message
        // unstamped.
        stamped.insert(QStringLiteral("t"), static_cast<qint64>(ctx_.clock()));
        const QByteArray bytes = JsonWire::write(stamped);
        // Key and mouse-button messages go twice while moves and wheel go once; a failed first
        // send falls back to signalling.
        if (link->sendControl(bytes)) {
            const QString kind = message.value(QLatin1String("kind")).toString();
            if (kind == QLatin1String("key") || kind == QLatin1String("mouse_btn"))
                link->sendControl(bytes);
            return;
        }
    }
    if (ctx_.sig)
        ctx_.sig->send(QStringLiteral("input"), message);
}

void ViewerInput::sendMouseMove(double x, double y) {
    if (!gated())
        sendInput(addressed(InputMapping::mouseMove(x, y)));
}

void ViewerInput::sendMouseButton(const QString& btn, bool down) {
    // The button is removed first, so a repeated press is not listed twice and a release clears it
    // even when gated.
    heldButtons_.removeAll(btn);
    if (gated())
        return;
    if (down)
        heldButtons_.append(btn);
    sendInput(addressed(InputMapping::mouseButton(btn, down)));
}

void ViewerInput::sendWheel(int dx, int dy) {
    if (!gated())
        sendInput(addressed(InputMapping::wheel(dx, dy)));
}

void ViewerInput::sendKey(std::uint32_t vk, bool down, bool ext) {
    // The key is dropped first for the same reason; ext is kept so the release matches the press.
    heldKeys_.erase(vk);
    if (gated())
        return;
    if (down)
        heldKeys_[vk] = ext;
    sendInput(addressed(InputMapping::keyMessage({vk, down, ext})));
}

void ViewerInput::releaseHeld() {
    // The containers are moved out first because sendKey and sendMouseButton erase from them;
    // clear() follows because a moved-from container's state is unspecified. Releases take the
    // normal path, so none is sent while gated.
    const std::map<std::uint32_t, bool> keys = std::move(heldKeys_);
    const QList<QString> buttons = std::move(heldButtons_);
    heldKeys_.clear();
    heldButtons_.clear();
    for (const auto& [vk, ext] : keys)
        sendKey(vk, false, ext);
    for (const QString& btn : buttons)
        sendMouseButton(btn, false);
}

QList<std::uint32_t> ViewerInput::heldKeys() const {
    QList<std::uint32_t> out;
    for (const auto& entry : heldKeys_)
        out.append(entry.first);
    return out;
}

void ViewerInput::setMonitors(int count, int current) {
    monitorCount_ = count;
    requestedMonitor_ = current;
}

void ViewerInput::requestMonitor() {
    if (!ctx_.sig || monitorCount_ < 2)
        return;
    // The host takes the index modulo its count; the count is the host's
    // figure, so the next index wraps instead of overflowing.
    requestedMonitor_ = requestedMonitor_ < INT_MAX ? requestedMonitor_ + 1 : 0;
    // Never over the link and never gated: switching only changes what is seen.
    ctx_.sig->send(QStringLiteral("input"), addressed(InputMapping::setMonitor(requestedMonitor_)));
    // Nothing confirms the switch; the status only notes the request.
    status(QStringLiteral("已请求切换显示器…"), kMonitorStatusMs);
}

void ViewerInput::setQuality(int mode) {
    // The mode is stored before it is sent, and it is stored even when no signalling is present.
    settings().setValue(QStringLiteral("Session/Quality"), mode);
    signal(QStringLiteral("quality"), QJsonObject{{QStringLiteral("mode"), mode}});
    status(QStringLiteral("画质 → ") + qualityLabel(mode), kQualityStatusMs);
}

void ViewerInput::requestControl() {
    // Requests exist only in token mode, which the first control_state turns on.
    if (!tokenMode_ || !ctx_.sig)
        return;
    // The token moves only with the host's next "control_state".
    if (ownsControl_) {
        signal(QStringLiteral("release_control"), std::nullopt);
        status(QStringLiteral("已请求释放控制权…"), kControlStatusMs);
    } else {
        signal(QStringLiteral("req_control"), std::nullopt);
        status(QStringLiteral("已请求控制权…"), kControlStatusMs);
        // Each request gets a new number, so a late timeout for an older request is ignored by
        // controlUnanswered.
        ++controlRequest_;
        if (ctx_.awaitControl)
            ctx_.awaitControl(kControlAnswerMs, controlRequest_);
    }
}

void ViewerInput::controlUnanswered(int request) {
    if (request != controlRequest_ || ownsControl_)
        return;
    status(QStringLiteral("🚫 控制请求未获同意(仅查看的会话不能取得控制权)"), kTokenStatusMs);
}

void ViewerInput::onControlState(const QJsonObject& payload) {
    const QString holder = payload.value(QLatin1String("holder")).toString();
    // A control_state without a holder changes nothing.
    if (holder.isEmpty())
        return;
    // This viewer holds control when the holder equals its own device id.
    const bool own = ctx_.sig && holder == ctx_.sig->deviceId();
    const bool wasTokenMode = tokenMode_;
    tokenMode_ = true;
    // The button text is refreshed on every state, even when ownership is unchanged.
    controlText_ = own ? QStringLiteral("🎮 控制中") : QStringLiteral("✋ 请求控制");
    // After the first state, an unchanged ownership produces no status or refresh.
    if (wasTokenMode && ownsControl_ == own)
        return;
    ownsControl_ = own;
    // The host releases what it pressed for the old holder.
    if (!own) {
        // The held lists are emptied without sending releases.
        heldKeys_.clear();
        heldButtons_.clear();
    }
    if (own)
        status(QStringLiteral("🎮 你拥有控制权"), kTokenStatusMs);
    else if (holder == QLatin1String("none"))
        status(QStringLiteral("👁 当前无人持有控制权，可点「请求控制」"),
               kTokenStatusMs);
    else
        status(QStringLiteral("👁 仅查看 — 控制权在 %1").arg(holder), kTokenStatusMs);
    if (ctx_.refreshCanvas)
        ctx_.refreshCanvas();
}

void ViewerInput::sendSessionCaps(int quality) {
    if (!ctx_.sig)
        return;
    // The viewer draws the pointer itself: the host stops drawing it into frames.
    signal(QStringLiteral("cursor_local"), QJsonObject{});
    signal(QStringLiteral("codec_caps"), QJsonObject{{QStringLiteral("hevc"), false}});
    // Mode 3 is neither stored nor sent.
    if (quality != 3)
        setQuality(quality);
    if (ctx_.refreshCanvas)
        ctx_.refreshCanvas();
}

void ViewerInput::sendViewSize() {
    if (!ctx_.sig || !ctx_.viewArea)
        return;
    const std::optional<QSize> area = ctx_.viewArea();
    if (!area)
        return;
    const int w = area->width();
    const int h = area->height();
    const std::int64_t now = ctx_.clock();
    // A new size is only recorded and a recheck scheduled; it is sent by a later call that finds
    // the same area 800 ms on.
    if (*area != measured_) {
        measured_ = *area;
        viewSizeChangedMs_ = now;
        if (ctx_.recheckViewSize)
            ctx_.recheckViewSize(kViewSizeRecheckMs);
        return;
    }
    if (now - viewSizeChangedMs_ < kViewSizeSteadyMs)
        return;
    const int sentW = sent_.width();
    // The area is sent when nothing has been sent yet (an unset QSize has width -1), when the
    // width moves to or from zero, or when either side changes by more than 3 %.
    const bool send = sentW < 0 || ((w == 0) != (sentW == 0)) ||
                      (w != 0 && (changedEnough(w, sentW) || changedEnough(h, sent_.height())));
    if (!send)
        return;
    sent_ = *area;
    signal(QStringLiteral("view_size"),
           QJsonObject{{QStringLiteral("w"), w}, {QStringLiteral("h"), h}});
}

}  // namespace vexora
