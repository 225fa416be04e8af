#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

namespace vexora::test {

// The picture that the demo puts on the agent's screen: a two-colour
// checkerboard whose top-left 2x2 cells are all the first colour, so a picture
// that arrives mirrored, turned or shifted by a cell does not pass for it. It
// is an X bitmap for `xsetroot -bitmap`, which keeps the agent's desktop free
// of windows; the check samples the middle of each cell, away from the edges
// that video coding blurs.
class DemoPattern {
public:
    static constexpr int kWidth = 1024;
    static constexpr int kHeight = 640;
    static constexpr int kCellWidth = 128;
    static constexpr int kCellHeight = 80;

    static QSize size() { return QSize(kWidth, kHeight); }
    static QColor foreground() { return QColor(0xe8, 0x50, 0x1e); }
    static QColor background() { return QColor(0x1e, 0x6e, 0xe8); }

    // The colour the pattern has at (x, y) of the agent's screen.
    static QColor at(int x, int y);
    // The whole screen as an XBM file.
    static QByteArray xbm();
    // Points of the agent's screen that the check looks at: five per cell.
    static QList<QPoint> samples();
    // How many samples differ from the pattern when the agent's screen is shown
    // scaled into `area` of `shot`; `first` describes the first miss.
    static int mismatches(const QImage& shot, const QRect& area, QString* first = nullptr);
};

}  // namespace vexora::test
