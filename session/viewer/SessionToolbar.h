#pragma once

#include <QString>

class QAction;
class QLabel;
class QMenu;
class QPoint;
class QToolBar;
class QWidget;

namespace vexora {

class RemoteSessionWindow;

// The viewer's session toolbar: its actions in their order with code-drawn
// icons, the statistics label at its right end, and the display-mode, quality
// and capture menus. Actions and menu entries call the window's operations;
// the window tells the bar what to show.
//
// Threads: GUI thread only. The widgets are Qt children of the window.
class SessionToolbar {
public:
    // Adds the bar to `window` (both roles; a host never shows it).
    explicit SessionToolbar(RemoteSessionWindow* window);

    QToolBar* bar() const { return bar_; }
    QLabel* statsLabel() const { return statsLabel_; }
    // The tool button of `action`; null when the bar has none.
    QWidget* button(QAction* action) const;

    // Display-mode and capture menus open below their buttons, the quality
    // menu at the pointer; each returns at once, the choice acts later.
    void showDisplayModeMenu();
    void showQualityMenu();
    void showCaptureMenu();

    void showFullScreen(bool fullScreen);
    void showTakeOver(bool on);
    void showMuted(bool muted);
    // Visible from two monitors on, with the current one's number.
    void showMonitors(int count, int index);
    // Token mode: the control action appears with `text`.
    void showControl(const QString& text);
    void setStats(const QString& richText);

    QAction* disconnectAction = nullptr;
    QAction* displayModeAction = nullptr;
    QAction* zoomInAction = nullptr;
    QAction* zoomOutAction = nullptr;
    QAction* takeOverAction = nullptr;
    QAction* controlAction = nullptr;
    QAction* captureAction = nullptr;
    QAction* muteAction = nullptr;
    QAction* qualityAction = nullptr;
    QAction* sendFileAction = nullptr;
    QAction* chatAction = nullptr;
    QAction* inviteAction = nullptr;
    QAction* winKeyAction = nullptr;
    QAction* monitorAction = nullptr;

private:
    void makeBar();
    void makeActions();
    void makeStats();
    QAction* add(const QString& tooltip, const QString& glyph, const QString& text = {});
    // Below `action`'s button, or `fallback` without one.
    bool below(QAction* action, QPoint* at) const;
    QMenu* newMenu() const;

    RemoteSessionWindow* window_;  // the owner
    QToolBar* bar_ = nullptr;      // Qt children of the window
    QLabel* statsLabel_ = nullptr;
};

}  // namespace vexora
