/*
 * Finds device cards in a screenshot by their tiles. A candidate pixel must have the header's
 * light band 4 px to its left and 50 px to its right, ten rows down, and a 6×20 block starting
 * there must be all online-coloured or all offline-coloured. Hits within 60 px of a card already
 * found merge into it. Each card's right edge is then found along its body row, and the cards are
 * sorted into reading order.
 */
#include "tests/controller/CardsOnScreen.h"

#include <algorithm>
#include <cstdlib>

namespace vexora::test {
namespace {

// Strongly blue: blue above 200 and over 90 more than red, so (80, 120, 230) passes with a gap of
// 150.
bool onlineTile(QRgb p) {
    return qBlue(p) - qRed(p) > 90 && qBlue(p) > 200;
}
// Greyish blue: blue 18 to 38 above red, with red from 128 to 186. For example, (150, 160, 178)
// passes with a gap of 28, while pure white fails on the gap.
bool offlineTile(QRgb p) {
    const int d = qBlue(p) - qRed(p);
    return d >= 18 && d <= 38 && qRed(p) >= 128 && qRed(p) <= 186;
}

}  // namespace

bool near(QRgb p, const QColor& c, int tol) {
    return std::abs(qRed(p) - c.red()) <= tol && std::abs(qGreen(p) - c.green()) <= tol &&
           std::abs(qBlue(p) - c.blue()) <= tol;
}

QList<Card> cardsOn(const QImage& shot, const QRect& area) {
    const QRect a = area.intersected(shot.rect());
    // A tile hit only counts if every pixel of the 6 wide, 20 tall block lies inside the area and
    // passes the test. The first miss returns false.
    const auto block = [&](int x, int y, bool (*test)(QRgb)) {
        for (int dy = 0; dy < 20; ++dy) {
            for (int dx = 0; dx < 6; ++dx) {
                if (!a.contains(x + dx, y + dy) || !test(shot.pixel(x + dx, y + dy)))
                    return false;
            }
        }
        return true;
    };
    QList<Card> cards;
    // Stops 20 rows above the bottom, so the block's 20 rows and the band sample at y+10 stay
    // inside.
    for (int y = a.top(); y <= a.bottom() - 20; ++y) {
        for (int x = a.left(); x <= a.right(); ++x) {
            // The tile's left edge, with the header's band on both sides of
            // the 46 px tile: not a button of the same colours.
            const QColor band(0xf4, 0xf3, 0xff);
            if (!a.contains(x - 4, y) || !a.contains(x + 50, y) ||
                !near(shot.pixel(x - 4, y + 10), band, 3) ||
                !near(shot.pixel(x + 50, y + 10), band, 3))
                continue;
            const bool on = block(x, y, onlineTile);
            if (!on && !block(x, y, offlineTile))
                continue;
            // The scan runs top to bottom, left to right, so many pixels of one tile hit. Any hit
            // within 60 px on both axes is the same card, and only its corner is pulled up and
            // left by min.
            auto same = std::find_if(cards.begin(), cards.end(), [&](const Card& c) {
                return std::abs(c.tile.x() - x) < 60 && std::abs(c.tile.y() - y) < 60;
            });
            if (same == cards.end()) {
                cards.append({QPoint(x, y), on, 0});
                continue;
            }
            same->tile = QPoint(std::min(same->tile.x(), x), std::min(same->tile.y(), y));
        }
    }
    for (Card& c : cards) {
        // The card's white body, just below the header, ends where the canvas shows again.
        int x = c.tile.x() + 60;
        const int y = c.tile.y() + 52;
        // Walks right until the canvas colour or the area's edge. If y is below the area, the loop
        // never runs and right becomes tile.x + 59.
        while (x < a.right() && y <= a.bottom() &&
               !near(shot.pixel(x, y), QColor(0xee, 0xf1, 0xf8), 2))
            ++x;
        c.right = x - 1;
    }
    // Tiles more than 30 px apart vertically sort by y, and otherwise by x, so each row reads left
    // to right.
    std::sort(cards.begin(), cards.end(), [](const Card& l, const Card& r) {
        return std::abs(l.tile.y() - r.tile.y()) > 30 ? l.tile.y() < r.tile.y()
                                                      : l.tile.x() < r.tile.x();
    });
    return cards;
}

}  // namespace vexora::test
