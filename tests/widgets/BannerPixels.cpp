/*
 * Locates painted pixels in test images. Each public function gives boundsWhere a per-pixel test,
 * and boundsWhere scans the area clipped to the image.
 */
#include "tests/widgets/BannerPixels.h"

#include <QColor>

#include <cstdlib>
#include <functional>

namespace vexora::test {
namespace {

QRect boundsWhere(const QImage& image, const QRect& area,
                  const std::function<bool(int, int)>& ink) {
    QRect box;
    const QRect r = area & image.rect();
    for (int y = r.top(); y <= r.bottom(); ++y) {
        for (int x = r.left(); x <= r.right(); ++x) {
            if (ink(x, y))
                box |= QRect(x, y, 1, 1);
        }
    }
    return box;
}

}  // namespace

QRect inkBounds(const QImage& image, const QRect& area, int tolerance) {
    return boundsWhere(image, area, [&](int x, int y) {
        const QColor a = image.pixelColor(x, y);
        // The reference is row 0 of the same column, even when `area` starts lower. With tolerance
        // 8, red 49 against a reference of 40 counts as ink.
        const QColor b = image.pixelColor(x, 0);
        return std::abs(a.red() - b.red()) > tolerance ||
               std::abs(a.green() - b.green()) > tolerance ||
               std::abs(a.blue() - b.blue()) > tolerance;
    });
}

QRect whiteBounds(const QImage& image, const QRect& area, int minimum) {
    return boundsWhere(image, area, [&](int x, int y) {
        const QColor c = image.pixelColor(x, y);
        return c.red() >= minimum && c.green() >= minimum && c.blue() >= minimum;
    });
}

QRect opaqueBounds(const QImage& image) {
    return boundsWhere(image, image.rect(),
                       [&](int x, int y) { return image.pixelColor(x, y).alpha() > 0; });
}

}  // namespace vexora::test
