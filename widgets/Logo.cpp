/*
 * Paints the product mark with painter calls and gives the gradient that the banners share.
 * drawLogo scales every coordinate by s = area.width(). It fills a rounded square with the
 * diagonal gradient and adds a radial gloss clipped to that square. It then strokes a white ring
 * and a curve and fills a white dot. drawLogoAt only builds the square rectangle for it.
 */
#include "widgets/Logo.h"

#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRadialGradient>
#include <QRectF>

namespace vexora {

QLinearGradient brandGradient(const QPointF& start, const QPointF& end) {
    QLinearGradient g(start, end);
    g.setColorAt(0.0, QColor(0x06, 0xB6, 0xD4));
    g.setColorAt(0.5, QColor(0x63, 0x66, 0xF1));
    g.setColorAt(1.0, QColor(0xC0, 0x26, 0xD3));
    return g;
}

void drawLogo(QPainter* painter, const QRectF& area) {
    const double s = area.width();
    const QRectF r(area.x(), area.y(), s, s);
    // Paired with the restore at the end, so the caller's pen, brush, render hints and clip come
    // back unchanged.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);

    QPainterPath square;
    square.addRoundedRect(r, 0.22 * s, 0.22 * s);
    painter->fillPath(square, brandGradient(r.topLeft(), r.bottomRight()));

    // The gloss clip narrows the caller's clip and is undone by restoring, so
    // neither the gloss nor the strokes after it spill outside the caller's clip.
    painter->save();
    painter->setClipPath(square, Qt::IntersectClip);
    QRadialGradient gloss(QPointF(r.x() + 0.18 * s, r.y() + 0.05 * s), 0.55 * s);
    gloss.setColorAt(0.0, QColor(255, 255, 255, 70));
    gloss.setColorAt(1.0, QColor(255, 255, 255, 0));
    painter->fillRect(r, gloss);
    painter->restore();

    painter->setPen(QPen(Qt::white, 0.045 * s, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
    painter->setBrush(Qt::NoBrush);
    const QPointF ring(r.x() + 0.32 * s, r.y() + 0.68 * s);
    painter->drawEllipse(ring, 0.14 * s, 0.14 * s);

    const QPointF dot(r.x() + 0.72 * s, r.y() + 0.32 * s);
    // The curve starts on the ring at 45° up-right: 0.098·s on each axis is about the radius
    // 0.14·s. It ends just at the dot's lower-left edge, 0.07·s on each axis, or about 0.1·s from
    // its centre.
    QPainterPath curve(ring + QPointF(0.098 * s, -0.098 * s));
    curve.cubicTo(QPointF(r.x() + 0.52 * s, r.y() + 0.63 * s),
                  QPointF(r.x() + 0.52 * s, r.y() + 0.37 * s), dot + QPointF(-0.07 * s, 0.07 * s));
    painter->drawPath(curve);

    painter->setPen(Qt::NoPen);
    painter->setBrush(Qt::white);
    painter->drawEllipse(dot, 0.1 * s, 0.1 * s);
    painter->restore();
}

void drawLogoAt(QPainter* painter, double x, double y, double size) {
    drawLogo(painter, QRectF(x, y, size, size));
}

}  // namespace vexora
