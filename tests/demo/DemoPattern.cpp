#include "tests/demo/DemoPattern.h"

#include <cstdlib>

namespace vexora::test {
namespace {

// Per channel: flat areas survive H.264 and scaling within a few levels, while
// the two colours differ by more than 100 in every channel.
constexpr int kTolerance = 48;

bool close(QRgb a, const QColor& b) {
    return std::abs(qRed(a) - b.red()) <= kTolerance &&
           std::abs(qGreen(a) - b.green()) <= kTolerance &&
           std::abs(qBlue(a) - b.blue()) <= kTolerance;
}

}  // namespace

QColor DemoPattern::at(int x, int y) {
    const int col = x / kCellWidth;
    const int row = y / kCellHeight;
    const bool corner = col < 2 && row < 2;
    return (corner || (col + row) % 2 == 0) ? foreground() : background();
}

QByteArray DemoPattern::xbm() {
    QByteArray out = "#define vexora_demo_width " + QByteArray::number(kWidth) +
                     "\n#define vexora_demo_height " + QByteArray::number(kHeight) +
                     "\nstatic unsigned char vexora_demo_bits[] = {";
    const int rowBytes = (kWidth + 7) / 8;
    const int total = rowBytes * kHeight;
    for (int i = 0; i < total; ++i) {
        const int y = i / rowBytes;
        const int x0 = (i % rowBytes) * 8;
        // XBM: the first pixel of a byte is its least significant bit; 1 is the foreground.
        int byte = 0;
        for (int bit = 0; bit < 8 && x0 + bit < kWidth; ++bit) {
            if (at(x0 + bit, y) == foreground())
                byte |= 1 << bit;
        }
        // Twelve values a line, as bitmap tools write them: some readers take short lines only.
        out += (i % 12 == 0) ? "\n   " : " ";
        out += "0x" + QByteArray::number(byte, 16).rightJustified(2, '0');
        out += (i == total - 1) ? "};\n" : ",";
    }
    return out;
}

QList<QPoint> DemoPattern::samples() {
    QList<QPoint> out;
    const int dx = kCellWidth / 4;
    const int dy = kCellHeight / 4;
    for (int y = kCellHeight / 2; y < kHeight; y += kCellHeight) {
        for (int x = kCellWidth / 2; x < kWidth; x += kCellWidth)
            out << QPoint(x, y) << QPoint(x - dx, y - dy) << QPoint(x + dx, y - dy)
                << QPoint(x - dx, y + dy) << QPoint(x + dx, y + dy);
    }
    return out;
}

int DemoPattern::mismatches(const QImage& shot, const QRect& area, QString* first) {
    const QList<QPoint> points = samples();
    if (shot.isNull() || area.isEmpty()) {
        if (first)
            *first = QStringLiteral("no picture");
        return int(points.size());
    }
    int misses = 0;
    for (const QPoint& p : points) {
        const int x = area.x() + int((p.x() + 0.5) * area.width() / kWidth);
        const int y = area.y() + int((p.y() + 0.5) * area.height() / kHeight);
        const QRgb seen = shot.valid(x, y) ? shot.pixel(x, y) : 0;
        const QColor want = at(p.x(), p.y());
        if (close(seen, want))
            continue;
        if (misses++ == 0 && first)
            *first = QStringLiteral("at (%1,%2) %3 instead of %4")
                         .arg(x)
                         .arg(y)
                         .arg(QColor(seen).name(), want.name());
    }
    return misses;
}

}  // namespace vexora::test
