/*
 * Draws the mark as an antialiased rounded square in the brand colour, with corners 22% of the
 * side; save and restore keep the caller's painter state.
 */
#include "session/Logo.h"

#include <QColor>
#include <QPainter>
#include <QRectF>

namespace vexora {

void drawLogo(QPainter* painter, const QRectF& r) {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(0x63, 0x66, 0xF1));
    // Only the width is used, so a rect that is not square gives a square of its width.
    const double s = r.width();
    painter->drawRoundedRect(QRectF(r.x(), r.y(), s, s), 0.22 * s, 0.22 * s);
    painter->restore();
}

void drawLogoAt(QPainter* painter, double x, double y, double size) {
    drawLogo(painter, QRectF(x, y, size, size));
}

}  // namespace vexora
