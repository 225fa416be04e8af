#pragma once

#include <QJsonObject>
#include <QSize>

#include <array>

namespace vexora {

// The viewer window's sizing rules: the remote screen in local logical pixels,
// the window fitted to it or to the first picture, the zoom steps, and what a
// "monitors" notice of the host changes. Pure: no widget, no screen.
class DisplayGeometry {
public:
    static constexpr std::array<int, 8> kZoomSteps{50, 75, 100, 125, 150, 200, 300, 400};
    // The largest widget Qt can show; a larger remote size cannot be shown.
    static constexpr int kMaxLogical = 16777215;

    // The remote screen (or, while unknown, the last picture) in local logical
    // pixels: mode 3 scales by 96 / dpi (dpi below 1 counts as 96), every mode
    // divides by the local device pixel ratio. (-1, -1) when nothing is known
    // or the result cannot be shown.
    static QSize remoteLogicalSize(const QSize& remoteScreen, const QSize& frame, int displayMode,
                                   double ratio, int dpi);

    // The canvas size for `logical` in `room` (the screen's available area
    // minus the window's decoration): scaled down keeping its aspect ratio
    // when it does not fit a room of more than 100 pixels each way.
    static QSize fitKeepAspect(const QSize& logical, const QSize& room);

    // The window size for a first picture of `frame` on an `available` screen
    // area, with `extra` pixels of window height outside the canvas.
    static QSize fitToFrame(const QSize& frame, const QSize& available, int extra);

    // The zoom after `delta` steps from `percent` (an unknown value counts as
    // 100); the same value at either end.
    static int zoomAfter(int percent, int delta);

    // The host's monitors as the viewer knows them.
    struct Monitors {
        int count = 1;
        int index = 0;
        int width = 0;  // the current monitor; 0 while unknown
        int height = 0;
        int dpi = 96;
    };
    // Applies a "monitors" notice {count, index, w, h, dpi}; true when the
    // size or the dpi changed. Sizes outside 1..kMaxLogical are ignored.
    static bool applyMonitors(const QJsonObject& payload, Monitors* monitors);
};

}  // namespace vexora
