#pragma once

#include <QString>

class QLabel;
class QSystemTrayIcon;

namespace vexora {

// What the agent says while the server gives this computer's id to another
// connection: café computers installed from one disk image carry one
// enrolment, and the server keeps only the newest connection of an id. The
// main page's notice, the status line and the tray's tool tip say so and point
// to rejoining, which gives this computer an id of its own.
class SharedIdNotice {
public:
    static QString pageText(const QString& deviceCode);
    static QString statusText();
    // The tray's tool tip while no session runs (a session's own tip wins).
    static QString trayText(const QString& title);

    // `deviceCode` as the page shows it. A balloon appears only with `balloon`
    // (the first time, while the tray shows and the window does not).
    static void show(const QString& deviceCode, QLabel* page, QLabel* status, QSystemTrayIcon* tray,
                     bool balloon);
    static void hide(QLabel* page);
};

}  // namespace vexora
