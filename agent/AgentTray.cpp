#include "agent/AgentTray.h"
#include "widgets/Logo.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>

namespace vexora {
QPixmap AgentTray::iconPixmap() {
    QPixmap pm(64, 64);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    drawLogoAt(&p, 0, 0, 64);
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
