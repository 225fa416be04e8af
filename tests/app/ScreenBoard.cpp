/*
 * Defines the colour of the 8 x 5 checkerboard at each pixel, writes the board as X bitmap text,
 * and finds and checks a picture of it in a screenshot. at is the one definition: xbm encodes it
 * bit by bit, and mismatch compares sampled screenshot pixels with it. area finds the picture's
 * bounding box first; mismatch then checks its shape and five points in each of the 40 cells.
 */
#include "tests/app/ScreenBoard.h"

#include <QPointF>

#include <cstdlib>

namespace vexora::test {
namespace {

// Each channel may differ by up to 48 and still count as the same colour.
constexpr int kTolerance = 48;

bool close(QRgb p, const QColor& c) {
    return std::abs(qRed(p) - c.red()) <= kTolerance &&
           std::abs(qGreen(p) - c.green()) <= kTolerance &&
           std::abs(qBlue(p) - c.blue()) <= kTolerance;
}

}  // namespace

QColor ScreenBoard::at(int x, int y) const {
    // With width 1024, x = 600 gives 4800 / 1024 = 4, the fifth column.
    const int col = x * 8 / size.width();
    const int row = y * 5 / size.height();
    // The 2 x 2 corner is forced to `a`: cell (col 0, row 1) would alternate to `b` but stays `a`,
    // which tells a turned or shifted picture apart.
    return ((col < 2 && row < 2) || (col + row) % 2 == 0) ? a : b;
}

QByteArray ScreenBoard::xbm() const {
    const int w = size.width();
    const int h = size.height();
    QByteArray out = "#define board_width " + QByteArray::number(w) +
                     "\n#define board_height " + QByteArray::number(h) +
                     "\nstatic unsigned char board_bits[] = {";
    // Rows are padded to whole bytes: a width of 801 takes 101 bytes per row.
    const int rowBytes = (w + 7) / 8;
    for (int i = 0; i < rowBytes * h; ++i) {
        const int y = i / rowBytes;
        const int x0 = (i % rowBytes) * 8;
        int byte = 0;
        // Bit 0 is the leftmost pixel of the byte; bits past the width stay 0.
        for (int bit = 0; bit < 8 && x0 + bit < w; ++bit) {
            if (at(x0 + bit, y) == a)
                byte |= 1 << bit;
        }
        // Twelve bytes per line of text.
        out += (i % 12 == 0) ? "\n   " : " ";
        out += "0x" + QByteArray::number(byte, 16).rightJustified(2, '0') + ",";
    }
    out.chop(1);
    return out + "};\n";
}

QRect ScreenBoard::area(const QImage& shot, const QRect& within) const {
    // Only pixels inside the screenshot are read.
    const QRect r = within.intersected(shot.rect());
    int top = -1, bottom = -1, left = -1, right = -1;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        int n = 0;
        for (int x = r.left(); x <= r.right(); ++x)
            n += close(shot.pixel(x, y), a) || close(shot.pixel(x, y), b);
        // A row or column counts with 40 or more pixels in either colour; the first and last such
        // form the box, gaps included.
        if (n >= 40) {
            top = top < 0 ? y : top;
            bottom = y;
        }
    }
    for (int x = r.left(); x <= r.right(); ++x) {
        int n = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            n += close(shot.pixel(x, y), a) || close(shot.pixel(x, y), b);
        if (n >= 40) {
            left = left < 0 ? x : left;
            right = x;
        }
    }
    // Empty when no row or no column qualifies.
    if (top < 0 || left < 0)
        return {};
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

QString ScreenBoard::mismatch(const QImage& shot, const QRect& area, const QSize& sent) const {
    if (area.isEmpty())
        return QStringLiteral("no picture of the board");
    const double want = double(sent.width()) / sent.height();
    const double seen = double(area.width()) / area.height();
    // Shapes within 2%: for sent 800x600 (1.333), an area of 400x300 passes and 400x400 (1.0) does
    // not.
    if (std::abs(seen / want - 1) > 0.02)
        return QStringLiteral("picture %1x%2, not of the shape of %3x%4")
            .arg(area.width())
            .arg(area.height())
            .arg(sent.width())
            .arg(sent.height());
    // The middle of each cell and four points around it.
    for (int row = 0; row < 5; ++row) {
        for (int col = 0; col < 8; ++col) {
            const double cx = (col + 0.5) / 8, cy = (row + 0.5) / 5;
            for (const QPointF d : {QPointF(0, 0), QPointF(-0.25, -0.25), QPointF(0.25, -0.25),
                                    QPointF(-0.25, 0.25), QPointF(0.25, 0.25)}) {
                // The four extra points lie a quarter cell from the middle, so all five stay
                // inside the cell.
                const double fx = cx + d.x() / 8, fy = cy + d.y() / 5;
                const QPoint s(area.x() + int(fx * area.width()),
                               area.y() + int(fy * area.height()));
                // The wanted colour is taken at the same fraction of the board's own size, so a
                // scaled picture is compared point for point.
                const QColor wantColour = at(int(fx * size.width()), int(fy * size.height()));
                // The first point that differs ends the check.
                if (!close(shot.pixel(s), wantColour))
                    return QStringLiteral("at (%1,%2) %3 instead of %4")
                        .arg(s.x())
                        .arg(s.y())
                        .arg(QColor(shot.pixel(s)).name(), wantColour.name());
            }
        }
    }
    return {};
}

}  // namespace vexora::test
