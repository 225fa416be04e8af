#include "session/viewer/DisplayGeometry.h"

#include <algorithm>
#include <cmath>

namespace vexora {
namespace {

// Sizing arithmetic for the viewer window, worked out only from its arguments and kept nowhere
// between calls. remoteLogicalSize turns host pixels into local logical pixels, fitKeepAspect and
// fitToFrame choose canvas and window sizes, zoomAfter steps through kZoomSteps, and applyMonitors
// folds a host notice into a Monitors record.
constexpr double kBaseDpi = 96.0;
constexpr int kMinRoom = 100;
constexpr double kScreenShare = 0.9;
constexpr int kMinWindowWidth = 640;
constexpr int kMinWindowHeight = 400;

}  // namespace

QSize DisplayGeometry::remoteLogicalSize(const QSize& remoteScreen, const QSize& frame,
                                         int displayMode, double ratio, int dpi) {
    // In doubles: the host's figures are its own, and a huge size with a tiny
    // dpi would overflow any integer.
    double w = remoteScreen.width() >= 1 ? remoteScreen.width() : frame.width();
    double h = remoteScreen.height() >= 1 ? remoteScreen.height() : frame.height();
    if (w < 1 || h < 1)
        return QSize(-1, -1);
    const double r = ratio > 0 ? ratio : 1.0;
    if (displayMode == 3) {
        const double d = dpi >= 1 ? dpi : kBaseDpi;
        // The r factor is cancelled by the division below, so mode 3 ends as width times 96 / dpi:
        // 1920 at dpi 144 gives 1280.
        w *= r * kBaseDpi / d;
        h *= r * kBaseDpi / d;
    }
    // Rounds half up and never goes below 1: 1279.5 gives 1280.
    w = std::max(1.0, std::trunc(w / r + 0.5));
    h = std::max(1.0, std::trunc(h / r + 0.5));
    if (!(w <= kMaxLogical) || !(h <= kMaxLogical))
        return QSize(-1, -1);
    return QSize(int(w), int(h));
}

QSize DisplayGeometry::fitKeepAspect(const QSize& logical, const QSize& room) {
    // A room of 100 pixels or less either way leaves the size unchanged, as does a size that
    // already fits.
    if (room.width() > kMinRoom && room.height() > kMinRoom &&
        (logical.width() > room.width() || logical.height() > room.height()))
        return logical.scaled(room, Qt::KeepAspectRatio);
    return logical;
}

QSize DisplayGeometry::fitToFrame(const QSize& frame, const QSize& available, int extra) {
    if (frame.width() < 1 || frame.height() < 1)
        return QSize(kMinWindowWidth, kMinWindowHeight);
    const double aspect = double(frame.width()) / frame.height();
    extra = std::max(extra, 0);
    // Example: frame 1920x1080, available 1920x1080, extra 40. Width is 1728, height 972 + 40 =
    // 1012, which exceeds the limit of 972, so height becomes 972 and width becomes trunc(1.777...
    // × 932) = 1656.
    double w = std::min(std::trunc(kScreenShare * available.width()), double(frame.width()));
    double h = std::trunc(w / aspect) + extra;
    const double limit = std::trunc(kScreenShare * available.height());
    if (h > limit) {
        h = limit;
        w = std::trunc(aspect * (h - extra));
    }
    // The window never gets smaller than the minimum nor larger than a widget can be.
    const auto bound = [](double v, int low) {
        return int(std::clamp(v, double(low), double(kMaxLogical)));
    };
    return QSize(bound(w, kMinWindowWidth), bound(h, kMinWindowHeight));
}

int DisplayGeometry::zoomAfter(int percent, int delta) {
    const auto it = std::find(kZoomSteps.begin(), kZoomSteps.end(), percent);
    // A percent missing from kZoomSteps starts at index 2, the 100 entry. Delta is clamped to ±8
    // before the addition, so a huge delta cannot overflow. Example: 125 with delta -3 gives 50.
    const int current = it != kZoomSteps.end() ? int(it - kZoomSteps.begin()) : 2;
    const int next = std::clamp(current + std::clamp(delta, -8, 8), 0, int(kZoomSteps.size()) - 1);
    return kZoomSteps[size_t(next)];
}

bool DisplayGeometry::applyMonitors(const QJsonObject& payload, Monitors* m) {
    // A missing or non-numeric count reads as 1, and the index is clamped into 0..count-1.
    m->count = std::max(1, payload.value(QLatin1String("count")).toInt(1));
    m->index = std::clamp(payload.value(QLatin1String("index")).toInt(0), 0, m->count - 1);
    const int w = payload.value(QLatin1String("w")).toInt(0);
    const int h = payload.value(QLatin1String("h")).toInt(0);
    const int dpi = payload.value(QLatin1String("dpi")).toInt(0);
    bool changed = false;
    // An unshowable size keeps the known one, but a valid dpi is still applied on its own.
    const bool showable = w > 0 && h > 0 && w <= kMaxLogical && h <= kMaxLogical;
    if (showable && (w != m->width || h != m->height)) {
        m->width = w;
        m->height = h;
        changed = true;
    }
    if (dpi >= 1 && dpi != m->dpi) {
        m->dpi = dpi;
        changed = true;
    }
    return changed;
}

}  // namespace vexora
