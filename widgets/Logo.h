#pragma once

#include <QLinearGradient>

class QPainter;
class QPointF;
class QRectF;

// The product mark: a rounded, glossy gradient square with a white ring, a
// curve and a dot. Painted, never loaded, so it scales to any size.
namespace vexora {

// Paints the mark into `r`; the mark is square with the side r.width() (the
// height is not used). The painter's state is saved and restored.
void drawLogo(QPainter* painter, const QRectF& r);

// drawLogo into the square (x, y, size, size).
void drawLogoAt(QPainter* painter, double x, double y, double size);

// The three-colour gradient of the mark and the banners, from `start` to `end`.
QLinearGradient brandGradient(const QPointF& start, const QPointF& end);

}  // namespace vexora
