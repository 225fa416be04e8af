#pragma once

class QAction;
class QPixmap;
class QSystemTrayIcon;
class QWidget;

namespace vexora {

// Makes the agent's tray icon and its menu, both Qt children of the window. The
// icon is made whether or not a tray is running: an icon set visible shows up
// in a tray that starts later.
class AgentTray {
public:
    struct Parts {
        QSystemTrayIcon* icon = nullptr;
        QAction* open = nullptr;  // "打开主窗"
        QAction* help = nullptr;  // "一键求助"
        QAction* quit = nullptr;  // "退出"
    };

    static Parts create(QWidget* window);
    // The 64 × 64 icon picture on a transparent ground.
    static QPixmap iconPixmap();
};

}  // namespace vexora
