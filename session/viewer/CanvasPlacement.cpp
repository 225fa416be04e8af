#include "session/viewer/CanvasPlacement.h"

#include <algorithm>

namespace vexora {
namespace {

// Places the remote picture on the canvas. target picks an unzoomed rectangle by display mode;
// drawn scales that rectangle by the zoom and, on an axis where it overflows, shifts it by the
// scroll value. scrollRanges gives how far the zoomed rectangle exceeds the canvas.
// pointerFraction maps a position onto a drawn rectangle as fractions.
QRect centred(const QSize& widget, const QSize& size) {
    return QRect((widget.width() - size.width()) / 2, (widget.height() - size.height()) / 2,
                 size.width(), size.height());
}

// Truncates toward zero: 333 at 75 percent gives 249.
QSize zoomed(const QSize& size, int zoom) {
    return QSize(static_cast<int>(size.width() * zoom / 100.0),
                 static_cast<int>(size.height() * zoom / 100.0));
}

}  // namespace

QRect CanvasPlacement::target(const Input& in) {
    const QSize w = in.widget;
    switch (in.displayMode) {
        case 1:
            return QRect(QPoint(0, 0), w);
        case 2:
        case 3: {
            QSize s = in.remoteLogical.width() > 0 && in.remoteLogical.height() > 0
                          ? in.remoteLogical
                          : in.picture;
            // Modes 2 and 3 only ever shrink, so a logical size smaller than the canvas keeps its
            // size and is centred.
            if (s.width() > w.width() || s.height() > w.height())
                s = s.scaled(w, Qt::KeepAspectRatio);
            return centred(w, s);
        }
        default:
            return centred(w, in.picture.scaled(w, Qt::KeepAspectRatio));
    }
}

QRect CanvasPlacement::drawn(const Input& in) {
    const QRect t = target(in);
    if (in.zoomPercent == 100 || t.isEmpty())
        return t;
    const QSize d = zoomed(t.size(), in.zoomPercent);
    // An overflowing axis is offset by the scroll value; an axis that fits is centred exactly as
    // target does.
    const int x =
        d.width() > in.widget.width() ? -in.scrollX : (in.widget.width() - d.width()) >> 1;
    const int y =
        d.height() > in.widget.height() ? -in.scrollY : (in.widget.height() - d.height()) >> 1;
    return QRect(QPoint(x, y), d);
}

QSize CanvasPlacement::scrollRanges(const Input& in) {
    if (in.picture.isEmpty())
        return QSize(0, 0);
    const QRect t = target(in);
    if (in.zoomPercent == 100 || t.isEmpty())
        return QSize(0, 0);
    const QSize d = zoomed(t.size(), in.zoomPercent);
    // Example: a target 800 wide at zoom 150 becomes 1200, so a 1000-wide canvas scrolls over
    // 0..200.
    return QSize(std::max(0, d.width() - in.widget.width()),
                 std::max(0, d.height() - in.widget.height()));
}

bool CanvasPlacement::pointerFraction(const QRect& imageRect, const QPointF& pos, double* x,
                                      double* y) {
    if (!imageRect.isValid() || !imageRect.contains(pos.toPoint()))
        return false;
    *x = std::clamp((pos.x() - imageRect.left()) / std::max(imageRect.width(), 1), 0.0, 1.0);
    *y = std::clamp((pos.y() - imageRect.top()) / std::max(imageRect.height(), 1), 0.0, 1.0);
    return true;
}

}  // namespace vexora
