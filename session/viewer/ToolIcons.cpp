/*
 * Draws the toolbar's icons in code. blank makes a transparent pixmap of kLogical × kRatio device
 * pixels tagged with that ratio, so paint's callback draws in 20 × 20 logical units with
 * antialiasing. glyph scales the 24-unit design grid to those 20 units and sets a round-capped pen
 * before drawToolGlyph strokes the named shape. lineIcon and monitorIcon render one pixmap per
 * colour and register each under a QIcon mode and state.
 */
#include "session/viewer/ToolIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>

#include <cmath>
#include <functional>

namespace vexora {
namespace {

constexpr double kRatio = 2.0;
constexpr double kGrid = 24.0;
constexpr double kPenWidth = 1.7;
const QColor kNormal(0x3F, 0x3F, 0x46);
const QColor kActive(0x18, 0x18, 0x1B);
const QColor kChecked(0x1D, 0x4E, 0xD8);
const QColor kBadge(0x1D, 0x4E, 0xD8);

QPixmap blank() {
    // 20 × 2.0 gives 40 × 40 device pixels; with the ratio set, painter coordinates still run
    // 0..20.
    QPixmap pm(int(ToolIcons::kLogical * kRatio), int(ToolIcons::kLogical * kRatio));
    pm.setDevicePixelRatio(kRatio);
    // A new QPixmap's contents are undefined, so it is cleared to transparent before any drawing.
    pm.fill(Qt::transparent);
    return pm;
}

QPixmap paint(const std::function<void(QPainter&)>& draw) {
    QPixmap pm = blank();
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    draw(p);
    return pm;
}

void glyph(QPainter& p, const QString& name, const QColor& colour) {
    // save and restore keep the scale and pen from leaking into what the caller draws afterwards,
    // such as monitorIcon's badge, which is placed in unscaled logical units.
    p.save();
    // The pen width is in grid units and is scaled too: 1.7 × 20 / 24 ≈ 1.42 logical pixels.
    p.scale(ToolIcons::kLogical / kGrid, ToolIcons::kLogical / kGrid);
    p.setPen(QPen(colour, kPenWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    drawToolGlyph(&p, name);
    p.restore();
}

QPixmap glyphPixmap(const QString& name, const QColor& colour) {
    return paint([&](QPainter& p) { glyph(p, name, colour); });
}

void polyline(QPainter* p, std::initializer_list<QPointF> points, bool closed) {
    // A closed shape is drawn as a polygon with the current brush; glyph sets no brush, so it
    // stays an outline.
    const QPolygonF poly(points);
    if (closed)
        p->drawPolygon(poly);
    else
        p->drawPolyline(poly);
}

// A circle centred at (10.5, 10.5) with radius 6.5, a handle from near its rim to the lower right,
// and a horizontal bar; zoomin adds a vertical bar to make a plus.
void lens(QPainter* p) {
    p->drawEllipse(QRectF(4, 4, 13, 13));
    p->drawLine(QPointF(15.3, 15.3), QPointF(20, 20));
    p->drawLine(QPointF(7.6, 10.5), QPointF(13.4, 10.5));
}

void speaker(QPainter* p) {
    polyline(p, {{4, 9.5}, {8, 9.5}, {12, 5.5}, {12, 18.5}, {8, 14.5}, {4, 14.5}}, true);
}

// Angles in sixteenths of a degree, as QPainter takes them.
int arc(double degrees) {
    // For example arc(-60) = -960 and arc(120) = 1920: the volume arcs start 60° below three
    // o'clock and sweep 120° counter-clockwise, symmetric about the horizontal.
    return int(std::lround(degrees * 16));
}

}  // namespace

// Names are compared one by one; an unknown name falls through every branch and draws nothing.
void drawToolGlyph(QPainter* p, const QString& name) {
    if (name == QLatin1String("disconnect")) {
        p->drawLine(QPointF(6.5, 6.5), QPointF(17.5, 17.5));
        p->drawLine(QPointF(17.5, 6.5), QPointF(6.5, 17.5));
    } else if (name == QLatin1String("fullscreen")) {
        polyline(p, {{4, 9}, {4, 4}, {9, 4}}, false);
        polyline(p, {{15, 4}, {20, 4}, {20, 9}}, false);
        polyline(p, {{20, 15}, {20, 20}, {15, 20}}, false);
        polyline(p, {{9, 20}, {4, 20}, {4, 15}}, false);
    } else if (name == QLatin1String("zoomin")) {
        lens(p);
        p->drawLine(QPointF(10.5, 7.6), QPointF(10.5, 13.4));
    } else if (name == QLatin1String("zoomout")) {
        lens(p);
    } else if (name == QLatin1String("capture")) {
        polyline(p,
                 {{7, 4}, {7, 17}, {10.5, 13.8}, {13.2, 19.4}, {15.2, 18.5}, {12.6, 13}, {17, 13}},
                 true);
    } else if (name == QLatin1String("camera")) {
        p->drawRoundedRect(QRectF(3, 7.5, 18, 11.5), 2, 2);
        polyline(p, {{8, 7.5}, {9.6, 5}, {14.4, 5}, {16, 7.5}}, false);
        p->drawEllipse(QRectF(8.6, 9.8, 6.8, 6.8));
    } else if (name == QLatin1String("volume")) {
        speaker(p);
        p->drawArc(QRectF(11, 7, 7, 10), arc(-60), arc(120));
        p->drawArc(QRectF(11, 4.5, 11, 15), arc(-55), arc(110));
    } else if (name == QLatin1String("mute")) {
        speaker(p);
        p->drawLine(QPointF(15, 9.5), QPointF(20, 14.5));
        p->drawLine(QPointF(20, 9.5), QPointF(15, 14.5));
    } else if (name == QLatin1String("winkey")) {
        // Four 6.4-unit squares at 5 and 12.6 leave a 1.2-unit gap between them (5 + 6.4 = 11.4).
        for (const QPointF& at :
             {QPointF(5, 5), QPointF(12.6, 5), QPointF(5, 12.6), QPointF(12.6, 12.6)})
            p->drawRoundedRect(QRectF(at, QSizeF(6.4, 6.4)), 1.6, 1.6);
    } else if (name == QLatin1String("monitor")) {
        p->drawRoundedRect(QRectF(3, 4.5, 18, 12), 1.5, 1.5);
        p->drawLine(QPointF(9, 20), QPointF(15, 20));
        p->drawLine(QPointF(12, 16.5), QPointF(12, 20));
    }
}

QIcon ToolIcons::textIcon(const QString& character) {
    QIcon icon;
    icon.addPixmap(paint([&](QPainter& p) {
        QFont f = p.font();
        // An 18-pixel font in a 20-pixel box leaves a one-pixel margin on each side of a centred
        // character.
        f.setPixelSize(18);
        p.setFont(f);
        p.drawText(QRectF(0, 0, kLogical, kLogical), Qt::AlignCenter, character);
    }));
    return icon;
}

QIcon ToolIcons::lineIcon(const QString& name, bool white) {
    QIcon icon;
    // The white variant registers a single pixmap for the unchecked state only, in both the normal
    // and active modes.
    if (white) {
        const QPixmap pm = glyphPixmap(name, Qt::white);
        icon.addPixmap(pm, QIcon::Normal, QIcon::Off);
        icon.addPixmap(pm, QIcon::Active, QIcon::Off);
        return icon;
    }
    icon.addPixmap(glyphPixmap(name, kNormal), QIcon::Normal, QIcon::Off);
    icon.addPixmap(glyphPixmap(name, kActive), QIcon::Active, QIcon::Off);
    // One checked pixmap serves both modes, so hovering a checked button does not change its
    // colour.
    const QPixmap on = glyphPixmap(name, kChecked);
    icon.addPixmap(on, QIcon::Normal, QIcon::On);
    icon.addPixmap(on, QIcon::Active, QIcon::On);
    return icon;
}

QIcon ToolIcons::monitorIcon(int number) {
    const auto draw = [number](const QColor& colour) {
        return paint([&](QPainter& p) {
            glyph(p, QStringLiteral("monitor"), colour);
            // Below 1 only the plain monitor glyph is drawn.
            if (number < 1)
                return;
            // d = 0.62 × 20 = 12.4, so the badge occupies (7.6, 7.6) to (20, 20); the font is
            // int(0.46 × 20) = 9 pixels.
            const double d = 0.62 * kLogical;
            const QRectF badge(kLogical - d, kLogical - d, d, d);
            // No pen for the disc, so it has no outline; the pen is switched to white afterwards
            // for the digit.
            p.setPen(Qt::NoPen);
            p.setBrush(kBadge);
            p.drawEllipse(badge);
            QFont f = p.font();
            f.setPixelSize(int(0.46 * kLogical));
            f.setWeight(QFont::Bold);
            p.setFont(f);
            p.setPen(Qt::white);
            p.drawText(badge, Qt::AlignCenter, QString::number(number));
        });
    };
    QIcon icon;
    // draw is called once per colour; only the unchecked state is registered.
    icon.addPixmap(draw(kNormal), QIcon::Normal, QIcon::Off);
    icon.addPixmap(draw(kActive), QIcon::Active, QIcon::Off);
    return icon;
}

}  // namespace vexora
