#pragma once

#include <QPointF>
#include <QRect>
#include <QSize>

namespace vexora {

// Where the session canvas draws the remote picture, how far its scroll bars
// reach, and where a pointer falls on the picture. Pure; GUI thread.
class CanvasPlacement {
public:
    struct Input {
        int displayMode = 0;  // 0 fit, 1 stretch, 2 and 3 remote logical size
        QSize widget;         // the canvas
        QSize picture;        // the decoded picture
        QSize remoteLogical;  // the remote screen in local logical pixels; may be empty
        int zoomPercent = 100;
        int scrollX = 0;
        int scrollY = 0;
    };

    // The unzoomed rectangle for the display mode.
    static QRect target(const Input& in);
    // The rectangle the picture is drawn into, zoom and scrolling applied.
    static QRect drawn(const Input& in);
    // Horizontal and vertical scroll ranges (0 = no bar).
    static QSize scrollRanges(const Input& in);
    // The pointer as fractions 0..1 of imageRect; false outside it or when
    // there is no picture.
    static bool pointerFraction(const QRect& imageRect, const QPointF& pos, double* x, double* y);
};

}  // namespace vexora
