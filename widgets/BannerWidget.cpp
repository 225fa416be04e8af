/*
 * Paints the header band from its own stored texts. Each setter stores a value and calls update().
 * paintEvent then draws the gradient, the mark, the title and the subtitle, and draws the badge
 * only when its text is not empty.
 */
#include "widgets/BannerWidget.h"

#include "widgets/Logo.h"

#include <QFontMetrics>
#include <QPainter>

namespace vexora {
namespace {

// The fixed height. The text rows (10–35 and 40–61) and the mark's 12-pixel inset in paintEvent
// are laid out for it.
constexpr int kHeight = 72;

QFont sized(QFont f, int points, int weight = QFont::Normal) {
    f.setPointSize(points);
    f.setWeight(static_cast<QFont::Weight>(weight));
    return f;
}

}  // namespace

BannerWidget::BannerWidget(QWidget* parent) : QWidget(parent) {
    setFixedHeight(kHeight);
}

BannerWidget::~BannerWidget() = default;

QSize BannerWidget::sizeHint() const {
    return QSize(640, kHeight);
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
    if (colour.isValid())
        badgeColour_ = colour;
    update();
}

void BannerWidget::paintEvent(QPaintEvent*) {
    const int w = width();
    const int h = height();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.fillRect(rect(), brandGradient(QPointF(0, 0), QPointF(w - 1, 0)));
    // The mark's side is h - 24, which is 48 at height 72, so it ends at h - 12 = 60. The texts
    // start at h + 4 = 76.
    drawLogoAt(&p, 12, 12, h - 24);

    p.setPen(Qt::white);
    p.setFont(sized(font(), 16, QFont::DemiBold));
    p.drawText(QRect(QPoint(h + 4, 10), QPoint(w - 17, 35)), Qt::AlignLeft | Qt::AlignVCenter,
               title_);
    p.setPen(QColor(0xE6, 0xE8, 0xF0));
    p.setFont(sized(font(), 10));
    p.drawText(QRect(QPoint(h + 4, 40), QPoint(w - 17, 61)), Qt::AlignLeft | Qt::AlignVCenter,
               subtitle_);
    if (!badgeText_.isEmpty())
        paintBadge(p);
}

void BannerWidget::paintBadge(QPainter& p) {
    const QFont f = sized(font(), 10);
    const int t = QFontMetrics(f).horizontalAdvance(badgeText_);
    // The pill spans x - 16 to x + t + 14, which leaves 16 pixels free at the right. For example,
    // t = 50 on a 640-wide banner gives x = 560 and a pill from 544 to 624.
    const int x = width() - (t + 30);
    // Centres the 22-pixel pill vertically: y = 25 at height 72.
    const int y = (height() - 22) / 2;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 36));
    p.drawRoundedRect(QRectF(x - 16, y, t + 30, 22), 11, 11);
    p.setBrush(badgeColour_);
    p.drawEllipse(QRect(QPoint(x - 8, y + 7), QPoint(x - 1, y + 14)));
    p.setPen(Qt::white);
    p.setFont(f);
    p.drawText(QRect(QPoint(x + 4, y), QPoint(x + t + 9, y + 21)), Qt::AlignLeft | Qt::AlignVCenter,
               badgeText_);
}

}  // namespace vexora
