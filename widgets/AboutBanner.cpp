/*
 * Paints the About dialog's top band: a brand gradient across the full width, the mark at 44 px,
 * then the title in white and the subtitle in light grey. The constructor fixes the height at 78,
 * which the vertical placements rely on, so the mark sits (78 − 44) / 2 = 17 px from the top.
 */
#include "widgets/AboutBanner.h"

#include "widgets/Logo.h"

#include <QPainter>

namespace vexora {

AboutBanner::AboutBanner(QWidget* parent) : QWidget(parent) {
    setFixedHeight(78);
}

AboutBanner::~AboutBanner() = default;

QString AboutBanner::brandPhrase() {
    return QStringLiteral("Vexora 网络科技");
}

void AboutBanner::paintEvent(QPaintEvent*) {
    const int w = width();
    const int h = height();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.fillRect(rect(), brandGradient(QPointF(0, 0), QPointF(w - 1, 0)));
    drawLogoAt(&p, 14, (h - 44) / 2, 44);

    QFont f = font();
    f.setPointSize(15);
    f.setWeight(QFont::DemiBold);
    p.setFont(f);
    p.setPen(Qt::white);
    // The text rects end at w − 51, which keeps the text clear of the close button that
    // AboutDialog places at the band's width − 44.
    p.drawText(QRect(QPoint(72, 10), QPoint(w - 51, 37)), Qt::AlignLeft | Qt::AlignVCenter, title_);
    f.setPointSize(10);
    f.setWeight(QFont::Normal);
    p.setFont(f);
    p.setPen(QColor(0xE6, 0xE8, 0xF0));
    p.drawText(QRect(QPoint(72, 38), QPoint(w - 51, 59)), Qt::AlignLeft | Qt::AlignVCenter,
               subtitle_);
}

}  // namespace vexora
