#pragma once

#include <QJsonObject>
#include <QPointF>
#include <QRect>

#include <optional>

namespace vexora {

// What the viewer knows of the host's pointer: its shape (a Windows cursor id)
// from the shape messages, and its position as fractions of the picture from
// the position messages, kept for the canvas to draw. Positions are kept as
// received; drawing clamps them.
//
// Over the canvas the viewer shows the host's shape as its own pointer, or no
// pointer while the shape is unknown or hidden. While another controller holds
// the control token the local pointer is the ordinary one and the canvas draws
// an arrow where the host's pointer is.
//
// Threads: GUI thread only.
class RemoteCursor {
public:
    void setShape(int cursorId, bool hidden);
    // {"xn", "yn", "hidden"}; "id" is not read.
    void setPosition(const QJsonObject& payload);

    bool shapeKnown() const { return shapeKnown_; }
    int shape() const { return shape_; }
    bool shapeHidden() const { return shapeHidden_; }
    bool positionKnown() const { return positionKnown_; }
    double x() const { return x_; }
    double y() const { return y_; }
    bool positionHidden() const { return positionHidden_; }

    // The canvas's pointer shape; none: the canvas's own cursor is unset, so
    // the ordinary local pointer shows.
    std::optional<Qt::CursorShape> canvasShape(bool anotherHoldsToken) const;
    // The tip of the overlay arrow on `picture` (where the picture is drawn),
    // the position clamped to it; none before a position or while hidden.
    std::optional<QPointF> overlayTip(const QRect& picture) const;

private:
    bool shapeKnown_ = false;
    int shape_ = 32512;  // arrow
    bool shapeHidden_ = false;
    bool positionKnown_ = false;
    double x_ = 0.0;
    double y_ = 0.0;
    bool positionHidden_ = false;
};

}  // namespace vexora
