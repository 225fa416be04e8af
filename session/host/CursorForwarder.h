#pragma once

#include "session/ControllerPeer.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <atomic>
#include <functional>

namespace vexora {

struct CursorInfo;

// The host's pointer sent to the controllers once the primary viewer draws the
// pointer itself: positions only while extra controllers watch (the primary
// moves its own pointer), the shape to the primary whenever it changes, over
// the direct link when it is up, else as a signalling message.
//
// Threads: enable/disable on the GUI thread; update on the capture thread,
// which alone owns what was sent last. Every hook is called on the capture
// thread; the owner queues the signalling ones to the GUI thread in order.
class CursorForwarder {
public:
    struct Hooks {
        // The primary first, then the extras; a copy taken under the list's lock.
        std::function<QList<ControllerPeer>()> controllers;
        std::function<bool()> p2pConnected;
        std::function<bool(const QByteArray& packet)> sendAux;
        std::function<void(const QString& to, const QString& callId, const QString& kind,
                           const QJsonObject& payload)>
            signal;
    };

    explicit CursorForwarder(Hooks hooks);

    // GUI thread. The viewer asked to draw the pointer itself.
    void enable() { forward_ = true; }
    // GUI thread. Back to the pointer drawn into the video; what was sent is
    // forgotten, so the next enable sends the shape again.
    void disable();
    bool enabled() const { return forward_.load(); }

    // Capture thread: one reading of the pointer.
    void update(const CursorInfo& cursor);

private:
    bool sendPositions(const QList<ControllerPeer>& to, double x, double y, int id);

    Hooks hooks_;
    std::atomic<bool> forward_{false};
    std::atomic<bool> forget_{false};  // set by disable, taken by the capture thread
    // Capture thread only.
    int lastId_ = -2;
    double lastX_ = -1.0;
    double lastY_ = -1.0;
};

}  // namespace vexora
