/*
 * Stores the latest pointer shape and position; a missing or non-number coordinate reads as 0, a
 * missing hidden flag as false, and each setter marks its half known.
 */
#include "session/RemoteCursor.h"

namespace vexora {

void RemoteCursor::setShape(int cursorId, bool hidden) {
    shapeKnown_ = true;
    shape_ = cursorId;
    shapeHidden_ = hidden;
}

void RemoteCursor::setPosition(const QJsonObject& payload) {
    x_ = payload.value(QLatin1String("xn")).toDouble(0.0);
    y_ = payload.value(QLatin1String("yn")).toDouble(0.0);
    positionHidden_ = payload.value(QLatin1String("hidden")).toBool(false);
    positionKnown_ = true;
}

}  // namespace vexora
