/*
 * Draws the header band: a filled background, the logo inset by 12 pixels, and the title and
 * subtitle in white beside it. Each setter stores its value and asks for a repaint.
 */
#include "session/BannerWidget.h"

#include "session/Logo.h"

#include <QPainter>

namespace vexora {

BannerWidget::BannerWidget(QWidget* parent) : QWidget(parent) {
    setFixedHeight(72);
}

BannerWidget::~BannerWidget() = default;

QSize BannerWidget::sizeHint() const {
    return {640, 72};
}

void BannerWidget::setTitle(const QString& title) {
    title_ = title;
    update();
}

void BannerWidget::setSubtitle(const QString& subtitle) {
    subtitle_ = subtitle;
    update();
}

void BannerWidget::setBadge(const QString& text, const QColor& colour) {
    badgeText_ = text;
    // An invalid colour leaves badgeColour_ unchanged.
    if (colour.isValid())
        badgeColour_ = colour;
    update();
}

void BannerWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(0x63, 0x66, 0xF1));
    drawLogoAt(&p, 12, 12, height() - 24);
    p.setPen(Qt::white);
    // Text starts 4 pixels past a square as wide as the band is high; at 640 by 72 the text box
    // starts at x 76 and is 548 wide.
    p.drawText(QRect(height() + 4, 10, width() - height() - 20, 26), Qt::AlignVCenter, title_);
    p.drawText(QRect(height() + 4, 40, width() - height() - 20, 22), Qt::AlignVCenter, subtitle_);
}

}  // namespace vexora
