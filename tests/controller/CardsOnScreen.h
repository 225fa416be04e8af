#pragma once

#include <QColor>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QRect>

namespace vexora::test {

// Whether each channel of `p` is within `tol` of `c`.
bool near(QRgb p, const QColor& c, int tol);

// A device card as the screen shows it: found by its tile, whose colour says
// online (blue) or offline (grey).
struct Card {
    QPoint tile;  // the tile's left edge, about 12 px right of and 16 below the card's corner
    bool online = false;
    int right = 0;  // the card's last column
    QPoint body() const { return {(tile.x() + right) / 2, tile.y() + 148}; }
};

// The cards inside `area` of a screenshot of the controller, in reading order.
QList<Card> cardsOn(const QImage& shot, const QRect& area);

}  // namespace vexora::test
