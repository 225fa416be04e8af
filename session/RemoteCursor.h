#pragma once

#include <QJsonObject>

namespace vexora {

// What the viewer knows of the host's pointer: its shape (a Windows cursor id)
// from the shape messages, and its position as fractions of the picture from
// the position messages, kept for the canvas to draw. Positions are kept as
// received; drawing clamps them.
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
