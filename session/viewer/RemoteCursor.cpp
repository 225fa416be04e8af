/*
 * Keeps the last shape and position the host reported for its pointer, and turns them into what
 * the canvas draws: either a cursor shape for the local pointer or the tip of an overlay arrow in
 * picture coordinates.
 */
#include "session/viewer/RemoteCursor.h"

#include "session/viewer/CursorShapes.h"

#include <QtGlobal>

#include <cmath>

namespace vexora {
namespace {

// A non-finite fraction (NaN or infinity) becomes 0, so the tip lands on the top or left edge.
// Other values are clamped into 0..1, so 1.3 draws at the right or bottom edge.
double unitClamp(double v) {
    return std::isfinite(v) ? qBound(0.0, v, 1.0) : 0.0;
}

}  // namespace

void RemoteCursor::setShape(int cursorId, bool hidden) {
    shapeKnown_ = true;
    shape_ = cursorId;
    shapeHidden_ = hidden;
}

void RemoteCursor::setPosition(const QJsonObject& payload) {
    // A missing or non-numeric field reads as 0, and a missing "hidden" reads as false. Values are
    // stored unclamped; overlayTip clamps them when drawing.
    x_ = payload.value(QLatin1String("xn")).toDouble(0.0);
    y_ = payload.value(QLatin1String("yn")).toDouble(0.0);
    positionHidden_ = payload.value(QLatin1String("hidden")).toBool(false);
    positionKnown_ = true;
}

std::optional<Qt::CursorShape> RemoteCursor::canvasShape(bool anotherHoldsToken) const {
    if (anotherHoldsToken)
        return std::nullopt;
    // Before any shape message the canvas shows no pointer at all rather than a guessed one.
    if (!shapeKnown_ || shapeHidden_)
        return Qt::BlankCursor;
    return CursorShapes::fromWindowsId(shape_);
}

std::optional<QPointF> RemoteCursor::overlayTip(const QRect& picture) const {
    if (!positionKnown_ || positionHidden_ || !picture.isValid())
        return std::nullopt;
    // Example: a picture at (100,50) sized 800×600 with xn 0.5 and yn 0.25 gives the tip
    // (500,200).
    return QPointF(picture.left() + unitClamp(x_) * picture.width(),
                   picture.top() + unitClamp(y_) * picture.height());
}

}  // namespace vexora
