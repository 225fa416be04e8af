/*
 * Builds and updates the session window's toolbar: a fixed, icon-only bar of actions wired to the
 * window's slots, then an expanding spacer and a statistics label at the far end. The constructor
 * must call makeBar first, because makeActions and makeStats add to the bar it creates, and
 * widgets appear in the order they are added. The window calls the show* methods to open
 * short-lived menus and to mirror its own state (full screen, take-over, mute, monitors, control
 * text) back into the actions. The toolbar keeps no session state of its own beyond these widgets.
 */
#include "session/viewer/SessionToolbar.h"

#include "session/RemoteSessionWindow.h"
#include "session/viewer/ToolIcons.h"

#include <QAction>
#include <QCursor>
#include <QLabel>
#include <QMenu>
#include <QSizePolicy>
#include <QToolBar>
#include <QToolButton>

#include <array>

namespace vexora {
namespace {

// Style for the bar and all its buttons, including the checked look used by the checkable
// take-over and mute actions.
const char kBarStyle[] =
    "QToolBar { background: #E4E4E7; border: none;            border-bottom: 1px solid "
    "#C4C4C8;            spacing: 2px; padding: 3px 8px; }QToolBar::separator { background: "
    "#C4C4C8; width: 1px; margin: 6px 6px; }QToolBar QToolButton { background: transparent;     "
    "                   border: none; padding: 6px 8px; min-width: 20px;                        "
    "border-radius: 6px; }QToolBar QToolButton:hover { background: #CBCBD2; }QToolBar "
    "QToolButton:pressed { background: #B9B9C2; }QToolBar QToolButton:checked { background: "
    "#C7DCFA; }";
// Set only on the disconnect button's own widget, where it overrides the bar's button rule.
const char kDisconnectStyle[] =
    "QToolButton { background: #DC2626; border: none;   border-radius: 6px; padding: 6px 8px; "
    "}QToolButton:hover { background: #B91C1C; }";
const char kStatsStyle[] = "color: #3F3F46; padding: 0 10px; font-size: 10pt;";

struct ModeEntry {
    bool fullScreen;
    int mode;
    const char* label;
};
// Each row gives the pair passed straight to setDisplayMode. Row 2 is the first windowed entry,
// and the menu draws a separator before it.
const std::array<ModeEntry, 6> kModes{{
    {true, 0, "全屏（保持比例）"},
    {true, 1, "全屏拉伸（填满屏幕）"},
    {false, 0, "窗口 · 适应窗口"},
    {false, 1, "窗口 · 拉伸填满"},
    {false, 2, "窗口 · 1:1 原生"},
    {false, 3, "窗口 · 按被控端缩放"},
}};

struct QualityEntry {
    int value;
    const char* label;
};
// The value is what setQuality receives, and it is compared with quality() to tick the current
// row.
const std::array<QualityEntry, 4> kQualities{{
    {1, "🎨 高清优先（码率拉满，帧率服从画质）"},
    {2, "⚡ 流畅优先（保帧率，省码率）"},
    {3, "⚖ 均衡（默认）"},
    {4, "🚀 极致（最高画质 + 帧率）"},
}};

}  // namespace

SessionToolbar::SessionToolbar(RemoteSessionWindow* window) : window_(window) {
    makeBar();
    makeActions();
    makeStats();
}

void SessionToolbar::makeBar() {
    bar_ = window_->addToolBar(QStringLiteral("session"));
    bar_->setMovable(false);
    bar_->setFloatable(false);
    bar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    bar_->setIconSize(QSize(ToolIcons::kLogical, ToolIcons::kLogical));
    // The palette colours repeat the style sheet's greys, and autoFillBackground makes the bar
    // paint its Window colour itself.
    QPalette pal = bar_->palette();
    pal.setColor(QPalette::Window, QColor(0xE4, 0xE4, 0xE7));
    pal.setColor(QPalette::Button, QColor(0xE4, 0xE4, 0xE7));
    pal.setColor(QPalette::WindowText, QColor(0x3F, 0x3F, 0x46));
    pal.setColor(QPalette::ButtonText, QColor(0x3F, 0x3F, 0x46));
    bar_->setPalette(pal);
    bar_->setAutoFillBackground(true);
    bar_->setStyleSheet(QLatin1String(kBarStyle));
}

QAction* SessionToolbar::add(const QString& tooltip, const QString& glyph, const QString& text) {
    // With an empty text, the button gets a line icon drawn from the glyph, and the disconnect
    // glyph passes true for its own look. Otherwise it gets a text icon. For example, add(tip,
    // "zoomin") gets a line icon named by the tip, while add(tip, {}, "🎮") gets a text icon.
    const QIcon icon = text.isEmpty() ? ToolIcons::lineIcon(glyph, glyph == "disconnect")
                                      : ToolIcons::textIcon(text);
    QAction* a = bar_->addAction(icon, text.isEmpty() ? tooltip : text);
    a->setToolTip(tooltip);
    return a;
}

void SessionToolbar::makeActions() {
    RemoteSessionWindow* w = window_;
    disconnectAction = add(QStringLiteral("断开"), QStringLiteral("disconnect"));
    // Each lambda captures the window pointer and is connected with the window as context, so the
    // connection ends when the window is destroyed.
    QObject::connect(disconnectAction, &QAction::triggered, w, [w] { w->close(); });
    // The bar may have no widget for the action; in that case the red style is simply not applied.
    if (QWidget* b = button(disconnectAction))
        b->setStyleSheet(QLatin1String(kDisconnectStyle));
    displayModeAction = add(QStringLiteral("全屏 / 显示模式"), QStringLiteral("fullscreen"));
    QObject::connect(displayModeAction, &QAction::triggered, w, [w] { w->showDisplayModeMenu(); });
    zoomInAction = add(QStringLiteral("放大"), QStringLiteral("zoomin"));
    QObject::connect(zoomInAction, &QAction::triggered, w, [w] { w->setZoom(+1); });
    zoomOutAction = add(QStringLiteral("缩小"), QStringLiteral("zoomout"));
    QObject::connect(zoomOutAction, &QAction::triggered, w, [w] { w->setZoom(-1); });
    takeOverAction = add(QStringLiteral("接管键鼠（Ctrl+Shift 释放）"), QStringLiteral("capture"));
    takeOverAction->setCheckable(true);
    QObject::connect(takeOverAction, &QAction::triggered, w, [w](bool on) { w->setTakeOver(on); });
    controlAction =
        add(QStringLiteral("独占控制令牌：点击请求/释放控制权"), {}, QStringLiteral("🎮"));
    // Hidden until showControl first gives it text.
    controlAction->setVisible(false);
    QObject::connect(controlAction, &QAction::triggered, w, [w] { w->requestControl(); });
    bar_->addSeparator();
    captureAction = add(QStringLiteral("截图 / 录制"), QStringLiteral("camera"));
    QObject::connect(captureAction, &QAction::triggered, w, [w] { w->showCaptureMenu(); });
    bar_->addSeparator();
    muteAction = add(QStringLiteral("静音"), QStringLiteral("volume"));
    muteAction->setCheckable(true);
    QObject::connect(muteAction, &QAction::triggered, w, [w] { w->toggleMute(); });
    bar_->addSeparator();
    qualityAction = add(QStringLiteral("画质：高清 / 流畅 / 均衡 / 极致"), {}, QStringLiteral("⚡"));
    QObject::connect(qualityAction, &QAction::triggered, w, [w] { w->showQualityMenu(); });
    bar_->addSeparator();
    sendFileAction = add(QStringLiteral("传输文件"), {}, QStringLiteral("📁"));
    QObject::connect(sendFileAction, &QAction::triggered, w, [w] { w->chooseFileToSend(); });
    chatAction = add(QStringLiteral("发送消息"), {}, QStringLiteral("💬"));
    QObject::connect(chatAction, &QAction::triggered, w, [w] { w->toggleChat(); });
    inviteAction = add(QStringLiteral("邀请同事协助"), {}, QStringLiteral("🤝"));
    QObject::connect(inviteAction, &QAction::triggered, w, [w] { emit w->requestInvite(); });
    winKeyAction = add(QStringLiteral("Win 键"), QStringLiteral("winkey"));
    // Presses and releases 91, the code InputMapping gives Super_L, with the keypad flag off.
    QObject::connect(winKeyAction, &QAction::triggered, w, [w] {
        w->sendKey(91, true, false);
        w->sendKey(91, false, false);
    });
    // Added directly rather than through add() because its icon is the numbered monitor icon. It
    // stays hidden until showMonitors reports two or more monitors.
    monitorAction = bar_->addAction(ToolIcons::monitorIcon(0), QStringLiteral("切换显示器"));
    monitorAction->setToolTip(QStringLiteral("切换显示器"));
    monitorAction->setVisible(false);
    QObject::connect(monitorAction, &QAction::triggered, w, [w] { w->requestMonitor(); });
}

void SessionToolbar::makeStats() {
    auto* spacer = new QWidget(bar_);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    bar_->addWidget(spacer);
    statsLabel_ = new QLabel(bar_);
    statsLabel_->setTextFormat(Qt::RichText);
    // Placeholder until the first setStats call; the label renders rich text.
    statsLabel_->setText(QStringLiteral("—×— · — FPS · — KB/s · —ms"));
    statsLabel_->setStyleSheet(QLatin1String(kStatsStyle));
    bar_->addWidget(statsLabel_);
}

QWidget* SessionToolbar::button(QAction* action) const {
    return action ? bar_->widgetForAction(action) : nullptr;
}

// Stores the global bottom-left corner of the action's button so a menu opens just beneath it.
// Returns false, leaving *at untouched, when there is no button.
bool SessionToolbar::below(QAction* action, QPoint* at) const {
    QWidget* b = button(action);
    if (!b)
        return false;
    *at = b->mapToGlobal(b->rect().bottomLeft());
    return true;
}

// Each menu is a child of the window that pops up and returns at once, and
// deletes itself once closed: a session that ends while it is open takes the
// menu with the window, with no loop of the menu's left on a stack.
QMenu* SessionToolbar::newMenu() const {
    auto* menu = new QMenu(window_);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    return menu;
}

// The menu is rebuilt on each opening, so its ticks follow the window's current full-screen flag
// and display mode. A row is ticked only when both values match.
void SessionToolbar::showDisplayModeMenu() {
    QMenu* menu = newMenu();
    for (const ModeEntry& e : kModes) {
        // Compares addresses to find row 2 inside the range loop.
        if (&e == &kModes[2])
            menu->addSeparator();
        QAction* a = menu->addAction(QString::fromUtf8(e.label));
        a->setCheckable(true);
        a->setChecked(e.fullScreen == window_->fullScreenMode() &&
                      e.mode == window_->displayMode());
        RemoteSessionWindow* w = window_;
        const bool full = e.fullScreen;
        const int mode = e.mode;
        QObject::connect(a, &QAction::triggered, w,
                         [w, full, mode] { w->setDisplayMode(full, mode); });
    }
    QPoint at;
    // Without a button position, the menu opens at the mouse pointer.
    if (!below(displayModeAction, &at))
        at = QCursor::pos();
    menu->popup(at);
}

void SessionToolbar::showQualityMenu() {
    QMenu* menu = newMenu();
    for (const QualityEntry& e : kQualities) {
        QAction* a = menu->addAction(QString::fromUtf8(e.label));
        a->setCheckable(true);
        a->setChecked(e.value == window_->quality());
        RemoteSessionWindow* w = window_;
        const int value = e.value;
        QObject::connect(a, &QAction::triggered, w, [w, value] { w->setQuality(value); });
    }
    // The quality menu always opens at the mouse pointer.
    menu->popup(QCursor::pos());
}

void SessionToolbar::showCaptureMenu() {
    QPoint at;
    // Unlike the display-mode menu, this menu does not open at all when the button's position is
    // unknown.
    if (!below(captureAction, &at))
        return;
    QMenu* menu = newMenu();
    RemoteSessionWindow* w = window_;
    QObject::connect(menu->addAction(QStringLiteral("📸 拍照（截图）")),
                     &QAction::triggered, w, [w] { w->takeScreenshot(); });
    // The label is chosen from recording() when the menu opens and does not change while the menu
    // is open.
    const QString record =
        w->recording() ? QStringLiteral("⏹ 停止录制") : QStringLiteral("⏺ 录视频");
    QObject::connect(menu->addAction(record), &QAction::triggered, w,
                     [w] { w->toggleRecording(); });
    menu->popup(at);
}

void SessionToolbar::showFullScreen(bool fullScreen) {
    // Only the text switches between two symbols; the icon set by add() is kept.
    displayModeAction->setText(fullScreen ? QStringLiteral("⧉") : QStringLiteral("⛶"));
}

void SessionToolbar::showTakeOver(bool on) {
    // setChecked emits toggled, not triggered, so mirroring the state here does not call
    // setTakeOver again.
    takeOverAction->setChecked(on);
    takeOverAction->setText(on ? QStringLiteral("✋") : QStringLiteral("🕹"));
    takeOverAction->setToolTip(on ? QStringLiteral("已接管（Ctrl+Shift 释放）")
                                  : QStringLiteral("接管键鼠（Ctrl+Shift 释放）"));
}

void SessionToolbar::showMuted(bool muted) {
    muteAction->setChecked(muted);
    muteAction->setIcon(
        ToolIcons::lineIcon(muted ? QStringLiteral("mute") : QStringLiteral("volume")));
    muteAction->setToolTip(muted ? QStringLiteral("取消静音") : QStringLiteral("静音"));
}

// The index is 0-based, while the icon and tooltip show it 1-based: index 1 of 3 reads "2/3" with
// monitorIcon(2). Below two monitors the action hides and keeps its old icon.
void SessionToolbar::showMonitors(int count, int index) {
    monitorAction->setVisible(count >= 2);
    if (count < 2)
        return;
    monitorAction->setIcon(ToolIcons::monitorIcon(index + 1));
    monitorAction->setToolTip(QStringLiteral("切换显示器（当前 %1/%2）").arg(index + 1).arg(count));
}

void SessionToolbar::showControl(const QString& text) {
    // Every call makes the action visible, and nothing in the toolbar hides it again.
    controlAction->setVisible(true);
    controlAction->setText(text);
}

void SessionToolbar::setStats(const QString& richText) {
    // The text is shown as rich text, as set in makeStats.
    statsLabel_->setText(richText);
}

}  // namespace vexora
