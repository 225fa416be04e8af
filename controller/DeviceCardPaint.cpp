/*
 * Maps the level scale to colors and words, and draws the card's parts: one-line elided text and
 * line-art glyphs. paintDeviceGlyph draws each glyph in a 32 x 32 design square scaled to the
 * target rect, inside a save/restore pair, so the caller's painter state comes back unchanged.
 * drawElided has no such pair and leaves its font and pen set on the painter.
 */
#include "controller/DeviceCardPaint.h"
#include "widgets/OutsideText.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

namespace vexora {

// Level 4 has a color here and in levelBackground, but levelText gives it the same dash as an
// unknown level.
QColor levelColor(int level) {
    switch (level) {
        case 1:
            return QColor(QStringLiteral("#16855e"));
        case 2:
            return QColor(QStringLiteral("#a96c10"));
        case 3:
            return QColor(QStringLiteral("#cd424f"));
        case 4:
            return QColor(QStringLiteral("#3874d4"));
        default:
            return QColor(QStringLiteral("#8993a6"));
    }
}

QColor levelBackground(int level) {
    switch (level) {
        case 1:
            return QColor(QStringLiteral("#eaf8f0"));
        case 2:
            return QColor(QStringLiteral("#fff5df"));
        case 3:
            return QColor(QStringLiteral("#ffebee"));
        case 4:
            return QColor(QStringLiteral("#edf3ff"));
        default:
            return QColor(QStringLiteral("#f3f5fa"));
    }
}

// isLoad changes only the words for levels 2 and 3, so a load gauge reads differently from health
// or security at the same level.
QString levelText(int level, bool isLoad) {
    switch (level) {
        case 1:
            return QStringLiteral("正常");
        case 2:
            return isLoad ? QStringLiteral("繁忙") : QStringLiteral("关注");
        case 3:
            return isLoad ? QStringLiteral("过高") : QStringLiteral("异常");
        default:
            return QStringLiteral("—");
    }
}

void drawElided(QPainter& painter, const QRect& rect, const QString& text, const QColor& color,
                int pixelSize, bool bold, int alignment) {
    QFont font = painter.font();
    font.setPixelSize(pixelSize);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    painter.setFont(font);
    painter.setPen(color);
    // Names come from the server: bounded before the font measures them.
    const QString shown =
        QFontMetrics(font).elidedText(OutsideText::plain(text), Qt::ElideRight, rect.width());
    painter.drawText(rect, alignment, shown);
}

namespace {

void drawHealth(QPainter& p) {
    QPainterPath heart(QPointF(16, 28));
    heart.cubicTo(3, 19, -1, 13, 5, 7);
    heart.cubicTo(10, 2, 16, 9, 16, 9);
    heart.cubicTo(16, 9, 24, 1, 29, 8);
    heart.cubicTo(34, 15, 24, 23, 16, 28);
    heart.closeSubpath();
    p.drawPath(heart);
    // The pulse crosses the heart from x 5 to x 28, with one peak up to y 11 and one down to y 21.
    const QPointF pulse[] = {{5, 16}, {11, 16}, {14, 11}, {18, 21}, {22, 16}, {28, 16}};
    p.drawPolyline(pulse, 6);
}

void drawSecurity(QPainter& p) {
    const QPointF shield[] = {{16, 2}, {28, 7}, {25, 22}, {16, 30}, {7, 22}, {4, 7}, {16, 2}};
    p.drawPolyline(shield, 7);
    const QPointF tick[] = {{10, 15}, {14, 19}, {22, 11}};
    p.drawPolyline(tick, 3);
}

void drawLoad(QPainter& p) {
    // Angles are in sixteenths of a degree, so 0 to 180 * 16 is the upper half of the circle, down
    // to its centre line at y 17, where the side lines start.
    p.drawArc(QRectF(3, 4, 26, 26), 0, 180 * 16);
    p.drawLine(QPointF(3, 17), QPointF(3, 26));
    p.drawLine(QPointF(3, 26), QPointF(29, 26));
    p.drawLine(QPointF(29, 26), QPointF(29, 17));
    p.drawLine(QPointF(16, 22), QPointF(24, 10));
}

void drawServer(QPainter& p) {
    p.drawRoundedRect(QRectF(8, 3, 16, 26), 3, 3);
    for (int y : {8, 15, 22}) {
        p.drawLine(QPointF(12, y), QPointF(20, y));
        p.drawPoint(QPointF(11, y));
    }
}

void drawComputer(QPainter& p) {
    p.drawRoundedRect(QRectF(2, 4, 28, 20), 3, 3);
    p.drawLine(QPointF(3, 19), QPointF(29, 19));
    p.drawLine(QPointF(16, 24), QPointF(16, 29));
    p.drawLine(QPointF(10, 29), QPointF(22, 29));
}

}  // namespace

void paintDeviceGlyph(QPainter& painter, int kind, const QColor& color, const QRectF& rect) {
    painter.save();
    painter.translate(rect.topLeft());
    // The pen width of 1.5 is in design units and is scaled too: a 64 x 64 rect gives strokes 3
    // pixels wide.
    painter.scale(rect.width() / 32.0, rect.height() / 32.0);
    painter.setPen(QPen(color, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    // Kinds 2 and 3 have no figure of their own and fall to the computer, as does any other value.
    switch (kind) {
        case 1:
            drawServer(painter);
            break;
        case 4:
            drawHealth(painter);
            break;
        case 5:
            drawSecurity(painter);
            break;
        case 6:
            drawLoad(painter);
            break;
        default:
            drawComputer(painter);
            break;
    }
    painter.restore();
}

}  // namespace vexora
