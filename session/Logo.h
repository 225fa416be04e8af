#pragma once

class QPainter;
class QRectF;

// Placeholder of the product mark until the banner work lands; same interface.
namespace vexora {

void drawLogo(QPainter* painter, const QRectF& r);
void drawLogoAt(QPainter* painter, double x, double y, double size);

}  // namespace vexora
