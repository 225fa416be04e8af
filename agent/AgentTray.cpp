#include "agent/AgentTray.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>

namespace vexora {
namespace {

// Holds the place of the shared program logo painter until it joins this layer.
void drawAgentLogo(QPainter* p, double x, double y, double size) {
    p->setRenderHint(QPainter::Antialiasing);
    p->setPen(Qt::NoPen);
    p->setBrush(QColor(0x4F, 0x46, 0xE5));
    p->drawRoundedRect(QRectF(x, y, size, size), size * 0.2, size * 0.2);
    p->setBrush(Qt::white);
    const QPointF v[3] = {{x + size * 0.22, y + size * 0.25},
                          {x + size * 0.5, y + size * 0.78},
                          {x + size * 0.78, y + size * 0.25}};
    p->drawPolygon(v, 3);
}

}  // namespace

QPixmap AgentTray::iconPixmap() {
    QPixmap pm(64, 64);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    drawAgentLogo(&p, 0, 0, 64);
    return pm;
}

AgentTray::Parts AgentTray::create(QWidget* window) {
    Parts parts;
    parts.icon = new QSystemTrayIcon(QIcon(iconPixmap()), window);
    parts.icon->setToolTip(QStringLiteral("Vexora企业版被控端"));
    auto* menu = new QMenu(window);
    parts.open = menu->addAction(QStringLiteral("打开主窗"));
    parts.help = menu->addAction(QStringLiteral("一键求助"));
    menu->addSeparator();
    parts.quit = menu->addAction(QStringLiteral("退出"));
    parts.icon->setContextMenu(menu);
    return parts;
}

}  // namespace vexora
