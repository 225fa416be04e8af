#pragma once

#include <QColor>
#include <QRect>
#include <QRectF>
#include <QString>

class QPainter;

namespace vexora {

// The level scale of the device view: 1 healthy, 2 warning, 3 critical,
// 4 informational; any other value is unknown.
QColor levelColor(int level);
QColor levelBackground(int level);
QString levelText(int level, bool isLoad);

// `text` in one line of `rect`, cut with an ellipsis at its right end.
void drawElided(QPainter& painter, const QRect& rect, const QString& text, const QColor& color,
                int pixelSize, bool bold, int alignment);
// Figures drawn in a 32 x 32 design square scaled to `rect`: 0 computer (and any
// unknown kind), 1 server, 4 health, 5 security, 6 load.
void paintDeviceGlyph(QPainter& painter, int kind, const QColor& color, const QRectF& rect);

}  // namespace vexora
