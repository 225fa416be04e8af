/*
 * Turns each pointer reading from the capture thread into messages: positions to every controller
 * while extras are present, and shape changes to the primary by aux packet or signal. disable only
 * sets two atomics; the capture thread clears its own last-sent state on its next update, so that
 * state never crosses threads.
 */
#include "session/host/CursorForwarder.h"

#include "media/capture/CursorInfo.h"
#include "session/CursorShapePacket.h"

#include <cmath>
#include <utility>

namespace vexora {
namespace {

// Smaller moves are jitter on the viewer's scale and not worth a message.
constexpr double kMoveEpsilon = 0.002;
// Controllers whose peer id has any other length get no positions.
constexpr int kPeerIdLength = 9;

}  // namespace

CursorForwarder::CursorForwarder(Hooks hooks) : hooks_(std::move(hooks)) {}

void CursorForwarder::disable() {
    forward_ = false;
    forget_ = true;
}

void CursorForwarder::update(const CursorInfo& cursor) {
    // -2 matches no shape id (a hidden pointer is -1), so the first shape after a disable is
    // always sent.
    if (forget_.exchange(false)) {
        lastId_ = -2;
        lastX_ = -1.0;
        lastY_ = -1.0;
    }
    if (!forward_ || !cursor.valid)
        return;
    const int id = cursor.hidden ? -1 : cursor.shape;
    const QList<ControllerPeer> all = hooks_.controllers();
    // With the primary alone no positions go out: it moves its own pointer.
    if (all.size() > 1 && !sendPositions(all, cursor.x, cursor.y, id))
        return;
    // sendPositions compared id against the old lastId_, so this check still sees a shape change.
    if (id == lastId_ || all.isEmpty())
        return;
    lastId_ = id;
    if (hooks_.p2pConnected()) {
        hooks_.sendAux(CursorShapePacket::build(id));
        return;
    }
    hooks_.signal(all.first().peerId, all.first().callId, QStringLiteral("cursor"),
                  QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("hidden"), id < 0}});
}

bool CursorForwarder::sendPositions(const QList<ControllerPeer>& to, double x, double y, int id) {
    // A negative lastX_ means nothing has been sent yet. Example: last x 0.5, new x 0.5015, same y
    // and shape: skipped.
    if (lastX_ >= 0 && std::fabs(x - lastX_) <= kMoveEpsilon &&
        std::fabs(y - lastY_) <= kMoveEpsilon && id == lastId_)
        return false;
    lastX_ = x;
    lastY_ = y;
    const QJsonObject payload{{QStringLiteral("xn"), x},
                              {QStringLiteral("yn"), y},
                              {QStringLiteral("id"), id},
                              {QStringLiteral("hidden"), id < 0}};
    for (const ControllerPeer& c : to) {
        if (c.peerId.size() == kPeerIdLength)
            hooks_.signal(c.peerId, c.callId, QStringLiteral("cursor_pos"), payload);
    }
    return true;
}

}  // namespace vexora
