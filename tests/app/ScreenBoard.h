#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>

namespace vexora::test {

// A checkerboard of 8 x 5 cells over a whole screen of `size`, whose top-left
// 2 x 2 cells are all `a`: a picture of it at another size, a turned or a
// shifted one does not pass as it.
struct ScreenBoard {
    QSize size;
    QColor a;
    QColor b;

    QColor at(int x, int y) const;
    // The board as an X bitmap (xsetroot -bitmap), `a` for the set bits.
    QByteArray xbm() const;
    // Where `shot` shows the board inside `within`: rows and columns with at
    // least 40 pixels of its colours; empty when none.
    QRect area(const QImage& shot, const QRect& within) const;
    // Empty when `area` of `shot` shows the board at `sent` (the size the
    // frames have), else what differs.
    QString mismatch(const QImage& shot, const QRect& area, const QSize& sent) const;
};

}  // namespace vexora::test
