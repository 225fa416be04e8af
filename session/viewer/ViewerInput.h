#pragma once

#include "session/viewer/InputMapping.h"

#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace vexora {

class PeerLink;
class Signaling;

// What the viewer sends to the host besides media requests: input messages
// (peer to peer when the link is connected, else over signalling), the
// control token as the viewer sees it, the monitor switch, the picture
// quality, the capabilities announced at the start and the view-size reports.
//
// Held keys and buttons are remembered so that focus loss, close and the end
// of take-over can release them: a key left down on the host would stay down.
// Key and button messages over the link go twice, byte for byte the same
// (same "t"): a lost datagram must not lose a press or a release, and the
// host drops the repeat.
//
// Threads: GUI thread only; the session window forwards to it.
class ViewerInput {
public:
    struct Context {
        QPointer<Signaling> sig;  // not owned; may be null, or go before this does
        // The window's link; null before it exists.
        std::function<PeerLink*()> link;
        QString peerId;  // the host
        QString callId;
        std::function<std::int64_t()> clock;  // steady ms
        std::function<void(const QString& text, int ms)> status;
        // The token flags changed or the caps went out: repaint the canvas
        // and re-apply its cursor shape.
        std::function<void()> refreshCanvas;
        // The picture area to report in device pixels ((0, 0): no limit);
        // none while nothing can be reported yet (no video, no picture).
        std::function<std::optional<QSize>()> viewArea;
        // Calls sendViewSize again after `ms`.
        std::function<void(int ms)> recheckViewSize;
        // Calls controlUnanswered(request) after `ms`, unless the window is gone.
        std::function<void(int ms, int request)> awaitControl;
    };

    explicit ViewerInput(Context context);

    void sendInput(const QJsonObject& message);
    void sendMouseMove(double x, double y);
    void sendMouseButton(const QString& btn, bool down);
    void sendWheel(int dx, int dy);
    void sendKey(std::uint32_t vk, bool down, bool ext);
    void requestMonitor();
    // Stores the mode in the settings and tells the host.
    void setQuality(int mode);
    void requestControl();
    // The host hands the token over by its next "control_state" and refuses in
    // silence: a request `request` that is still waiting is told as refused.
    void controlUnanswered(int request);
    void onControlState(const QJsonObject& payload);
    // `quality`: the window's saved choice, announced unless it is the default.
    void sendSessionCaps(int quality);
    void sendViewSize();
    // Sends the release of every key and button this viewer holds down.
    void releaseHeld();

    bool tokenMode() const { return tokenMode_; }
    bool ownsControl() const { return ownsControl_; }
    // "🎮 控制中" or "✋ 请求控制" once in token mode; empty before.
    const QString& controlText() const { return controlText_; }
    // The host's monitors, from its "monitors" notice: the count and the
    // current index, from which the next request counts on.
    void setMonitors(int count, int current);
    int monitorCount() const { return monitorCount_; }
    int requestedMonitor() const { return requestedMonitor_; }
    QList<std::uint32_t> heldKeys() const;
    QList<QString> heldButtons() const { return heldButtons_; }

private:
    bool gated() const { return tokenMode_ && !ownsControl_; }
    QJsonObject addressed(QJsonObject body) const;
    void signal(const QString& kind, const std::optional<QJsonObject>& payload);
    void status(const QString& text, int ms);

    Context ctx_;
    bool tokenMode_ = false;
    bool ownsControl_ = true;
    QString controlText_;
    int controlRequest_ = 0;  // counts the requests sent
    int monitorCount_ = 1;
    int requestedMonitor_ = 0;
    QSize measured_{-1, -1};
    QSize sent_{-1, -1};
    std::int64_t viewSizeChangedMs_ = 0;
    std::map<std::uint32_t, bool> heldKeys_;  // virtual key → keypad flag
    QList<QString> heldButtons_;
};

}  // namespace vexora
