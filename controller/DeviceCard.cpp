/*
 * Shows one device record from a DeviceDashboard as a fixed-size card. setDevice stores the
 * record, sets the two buttons' enabled state and rebuilds the accessibility texts and tooltips.
 * paintEvent draws everything else from that stored record, first the header and then the status
 * area. The remote button, a double click, Enter and the context menu all end in connectWith.
 * connectWith checks that the owner still holds this card, selects it and emits the owner's
 * connectRequested signal. Each of those paths wraps its handler in a GestureScope.
 */
#include "controller/DeviceCard.h"

#include "controller/DeviceCardPaint.h"
#include "controller/DeviceDashboard.h"
#include "controller/MaintenanceDialog.h"
#include "widgets/OutsideText.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>

namespace vexora {
namespace {

// Used both as the palette's Window colour for the auto-filled background and as paintEvent's
// first fill, so the corners outside the rounded border match the background.
const QColor kCardBackground(0xee, 0xf1, 0xf8);

// Holds the owner's gesture count while a card's handler is on the stack.
class GestureScope {
public:
    // The owner must not be null when the scope is made, because it is dereferenced here without a
    // check.
    explicit GestureScope(DeviceDashboard* owner) : owner_(owner) { owner_->beginGesture(); }
    // The QPointer is null if the dashboard was destroyed while the handler ran, for example by a
    // slot of the emitted signal; endGesture is then skipped.
    ~GestureScope() {
        if (owner_)
            owner_->endGesture();
    }
    // Copying is disabled so that each scope pairs exactly one beginGesture with one endGesture.
    GestureScope(const GestureScope&) = delete;
    GestureScope& operator=(const GestureScope&) = delete;

private:
    QPointer<DeviceDashboard> owner_;
};

}  // namespace

DeviceCard::DeviceCard(DeviceDashboard* owner_, QWidget* parent) : QWidget(parent), owner(owner_) {
    // The painting and the button geometry below are laid out for this height: the buttons span y
    // 270 to 308.
    setFixedHeight(320);
    setMinimumWidth(220);
    // Strong focus lets a click or Tab give the card focus, so Enter can connect and focusInEvent
    // can select the card.
    setFocusPolicy(Qt::StrongFocus);
    setObjectName(QStringLiteral("deviceCard"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::All, QPalette::Window, kCardBackground);
    setPalette(pal);

    remoteButton = new QPushButton(QStringLiteral("→  远程连接"), this);
    remoteButton->setObjectName(QStringLiteral("remoteConnect"));
    remoteButton->setMinimumHeight(38);
    remoteButton->setStyleSheet(QStringLiteral(
        "QPushButton{background:qlineargradient(x1:0,y1:0,x2:1,y2:1,stop:0 #7765ef,stop:1 "
        "#4c68e7);color:white;border:0;border-radius:9px;font-weight:700;font-size:13px;padding:"
        "4px 6px;}QPushButton:hover{background:#6b61ed;}QPushButton:pressed{background:#5145ce;}"
        "QPushButton:disabled{background:#edf0f6;color:#939dae;}QPushButton:focus{border:2px "
        "solid #b4c0ff;}"));
    maintenanceButton = new QPushButton(QStringLiteral("维护概览"), this);
    maintenanceButton->setObjectName(QStringLiteral("webMaintenance"));
    maintenanceButton->setStyleSheet(QStringLiteral(
        "QPushButton{background:#f0f2fa;color:#626d89;border:0;border-radius:9px;font-size:11px;"
        "padding:4px;}QPushButton:hover{background:#e7e9fb;color:#6257d9;}QPushButton:disabled{"
        "color:#a2aabc;}"));
    maintenanceButton->setToolTip(
        QStringLiteral("查看此设备已上报的维护摘要，并可继续打开网页维护中心。"));
    QObject::connect(remoteButton, &QPushButton::clicked, this, [this] {
        const GestureScope scope(owner);
        // Checked again here because the record may have changed since the button's enabled state
        // was last set.
        if (canConnect())
            connectWith(QString());
    });
    QObject::connect(maintenanceButton, &QPushButton::clicked, this,
                     [this] { showMaintenanceDialog(); });
}

// The button states and the repaint happen on every call, because painted fields such as
// cpuPercent or the levels are not in this comparison. An empty stored key, as on the first call,
// forces the texts to be built.
void DeviceCard::setDevice(const DeviceInfo& d) {
    // A refresh mostly brings every device again unchanged: the texts below are
    // rebuilt only when something that they show has changed.
    const bool textsChanged = device.key.isEmpty() || d.name != device.name ||
                              d.cafeName != device.cafeName || d.deviceId != device.deviceId ||
                              d.osName != device.osName || d.version != device.version ||
                              d.online != device.online || d.permRemote != device.permRemote;
    device = d;
    remoteButton->setEnabled(canConnect());
    maintenanceButton->setEnabled(d.permRemote);
    update();
    if (!textsChanged)
        return;
    const QString name = OutsideText::plain(d.name);
    setAccessibleName(name + QStringLiteral("，") +
                      (d.online ? QStringLiteral("在线") : QStringLiteral("离线")));
    const QString system = d.osName + (d.version.isEmpty() ? QStringLiteral(" · 版本未上报")
                                                           : QStringLiteral(" · v") + d.version);
    setToolTip(OutsideText::toolTip({d.name, d.cafeName, formatDeviceCode(d.deviceId), system}));
    remoteButton->setAccessibleName(QStringLiteral("远程连接：") + name);
    // The order gives priority to the permission message, then the offline message. When neither
    // case applies and the device code is empty, the previous tooltip stays.
    if (!d.permRemote)
        remoteButton->setToolTip(QStringLiteral("当前账号没有此企业的远程权限"));
    else if (!d.online)
        remoteButton->setToolTip(QStringLiteral("设备离线，重新上线后可连接"));
    else if (!d.deviceId.isEmpty())
        remoteButton->setToolTip(
            QStringLiteral("使用上方所选模式连接；右键卡片可选择仅查看或文件传输"));
}

void DeviceCard::showMaintenanceDialog() {
    // Mirrors the maintenance button's enabled state, which follows permRemote alone.
    if (!device.permRemote)
        return;
    // A child of the window, not of the card: a refresh that retires this card
    // while the dialog is open leaves it working (it holds a copy of the record).
    auto* dialog = new MaintenanceDialog(device, owner, owner ? owner->window() : window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (owner)
        owner->trackOverview(dialog);
    dialog->open();
}

bool DeviceCard::canConnect() const {
    // All three must hold. For example, an online device with an empty deviceId cannot be
    // connected.
    return device.online && device.permRemote && !device.deviceId.isEmpty();
}

void DeviceCard::connectWith(const QString& mode) {
    // A card that a refresh removed while its menu was open asks for nothing.
    if (!owner || !owner->isCurrent(this))
        return;
    // The signal carries a copy, so its values stay fixed even if a slot replaces this card's
    // record during the emit.
    const DeviceInfo d = device;
    owner->setSelectedKey(d.key);
    emit owner->connectRequested(d.deviceId, d.name, mode);
}

void DeviceCard::mousePressEvent(QMouseEvent* event) {
    // Only the left button selects and takes focus. A right click reaches contextMenuEvent
    // separately.
    if (event->button() == Qt::LeftButton) {
        setFocus(Qt::OtherFocusReason);
        owner->setSelectedKey(device.key);
    }
    QWidget::mousePressEvent(event);
}

void DeviceCard::mouseDoubleClickEvent(QMouseEvent* event) {
    // Other buttons are ignored outright; the base handler is not called for them.
    if (event->button() != Qt::LeftButton)
        return;
    const GestureScope scope(owner);
    if (canConnect())
        connectWith(QString());
}

void DeviceCard::keyPressEvent(QKeyEvent* event) {
    // Both Return and the keypad's Enter connect. Other keys go to the base class, so normal key
    // handling still works.
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    const GestureScope scope(owner);
    if (canConnect())
        connectWith(QString());
}

void DeviceCard::focusInEvent(QFocusEvent* event) {
    // Focus gained by Tab also selects the card, keeping keyboard and mouse selection in step.
    owner->setSelectedKey(device.key);
    QWidget::focusInEvent(event);
}

void DeviceCard::contextMenuEvent(QContextMenuEvent* event) {
    // A child of the card: a refresh that retires the card closes it, and a
    // choice reaches only a card that still exists.
    auto* menu = new QMenu(this);
    // Gone once closed, chosen or not; the entry's action runs before that.
    connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
    // Labels are UTF-8 display text. Modes are Latin-1 strings passed to connectWith, whereas the
    // button, double click and Enter paths pass an empty mode.
    const std::pair<const char*, const char*> entries[] = {
        {"远程控制", "control"}, {"仅查看", "view"}, {"文件传输", "file"}};
    const bool enabled = canConnect();
    for (const auto& [label, mode] : entries) {
        QAction* a = menu->addAction(QString::fromUtf8(label));
        a->setEnabled(enabled);
        // The mode is captured by value, so the lambda does not depend on the entries array after
        // this function returns.
        connect(a, &QAction::triggered, this, [this, chosen = QString::fromLatin1(mode)] {
            const GestureScope scope(owner);
            // The record may have changed while the menu was open: check again.
            if (canConnect())
                connectWith(chosen);
        });
    }
    menu->popup(event->globalPos());
}

void DeviceCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int w = width();
    const int h = height();
    // The fill is drawn without antialiasing so it covers the edge pixels fully. The rounded
    // border after it is antialiased.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillRect(0, 0, w, h, kCardBackground);
    p.setRenderHint(QPainter::Antialiasing, true);
    if (selected)
        p.setPen(QPen(QColor(QStringLiteral("#9d91f5")), 2.0));
    else
        p.setPen(QPen(QColor(QStringLiteral("#e0e5f0")), 1.0));
    p.setBrush(Qt::white);
    // Inset by one pixel so the pen, up to 2 wide when selected, stays inside the widget.
    p.drawRoundedRect(QRectF(1, 1, w - 2, h - 2), 14, 14);
    p.setPen(Qt::NoPen);
    paintHeader(p, w);
    paintStatus(p, w);
}

void DeviceCard::paintHeader(QPainter& p, int w) {
    const QColor band(QStringLiteral("#f4f3ff"));
    p.setBrush(band);
    p.drawRoundedRect(QRectF(2, 2, w - 4, 62), 12, 12);
    // Squares off the band's lower corners: the rounded rect ends at y 64, and this strip from 44
    // to 64 leaves only the top corners rounded.
    p.fillRect(QRect(2, 44, w - 4, 20), band);

    QLinearGradient tile(QPointF(12, 12), QPointF(58, 58));
    tile.setColorAt(0,
                    QColor(device.online ? QStringLiteral("#7983f2") : QStringLiteral("#b1b9c9")));
    tile.setColorAt(1,
                    QColor(device.online ? QStringLiteral("#5758d9") : QStringLiteral("#8994a9")));
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(12, 12, 46, 46), 12, 12);
    // Glyph 1 is used for the "server" category and 0 for every other category.
    paintDeviceGlyph(p, device.category == QLatin1String("server") ? 1 : 0, Qt::white,
                     QRectF(20, 20, 30, 30));
    p.setBrush(Qt::NoBrush);
    const int left = Qt::AlignLeft | Qt::AlignVCenter;
    // Narrower than the line below, leaving room for the status pill at w − 72.
    drawElided(p, QRect(70, 13, w - 150, 20), categoryLabel(device.category),
               QColor(QStringLiteral("#7264c7")), 11, true, left);
    const QColor muted(QStringLiteral("#989bb2"));
    drawElided(p, QRect(70, 35, w - 83, 18), device.cafeName, muted, 11, false, left);

    // Online maps to level 1 and offline to level 0 for the pill's colours.
    const int level = device.online ? 1 : 0;
    p.setPen(QPen(muted, 1));
    p.setBrush(levelBackground(level));
    p.drawRoundedRect(QRectF(w - 72, 14, 60, 22), 10, 10);
    drawElided(p, QRect(w - 72, 14, 60, 22),
               device.online ? QStringLiteral("• 在线") : QStringLiteral("• 离线"),
               levelColor(level), 11, true, Qt::AlignCenter);
    p.setPen(Qt::NoPen);

    drawElided(p, QRect(14, 72, w - 28, 24), device.name, QColor(QStringLiteral("#263151")), 15,
               true, left);
    drawElided(p, QRect(14, 98, w - 28, 20), formatDeviceCode(device.deviceId),
               QColor(QStringLiteral("#7b87a3")), 12, true, left);
    const QString system =
        (device.osName.isEmpty() ? QStringLiteral("系统未上报") : device.osName) +
        QStringLiteral(" · ") +
        (device.version.isEmpty() ? QStringLiteral("版本未上报")
                                  : QStringLiteral("v") + device.version);
    drawElided(p, QRect(14, 121, w - 28, 19), system, QColor(QStringLiteral("#939bb0")), 11, false,
               left);
}

void DeviceCard::paintStatus(QPainter& p, int w) {
    const int left = Qt::AlignLeft | Qt::AlignVCenter;
    // Three equal tiles with 5-pixel gaps. With w = 220, t = 61 and the tiles start at x 13, 79
    // and 145; the last one ends at 206, leaving a 14-pixel margin.
    const int t = (w - 36) / 3;
    const std::pair<int, const char*> tiles[] = {
        {device.healthLevel, "健康"}, {device.securityLevel, "安全"}, {device.loadLevel, "负荷"}};
    for (int i = 0; i < 3; ++i) {
        const int level = tiles[i].first;
        const int x = 13 + i * (t + 5);
        p.setPen(Qt::NoPen);
        p.setBrush(levelBackground(level));
        p.drawRoundedRect(QRectF(x, 146, t, 42), 8, 8);
        paintDeviceGlyph(p, 4 + i, levelColor(level), QRectF(x + 6, 153, 12, 12));
        drawElided(p, QRect(x + 22, 149, t - 25, 20), QString::fromUtf8(tiles[i].second),
                   levelColor(level), 10, false, left);
        // The second argument is true only for the third tile, the load level.
        drawElided(p, QRect(x + 3, 167, t - 6, 18), levelText(level, i == 2), levelColor(level), 11,
                   true, Qt::AlignCenter);
    }
    // With w = 220, b = 93 and the two bars start at x 14 and 112.
    const int b = (w - 33) / 2;
    const std::pair<int, const char*> bars[] = {{device.cpuPercent, "CPU "},
                                                {device.memoryPercent, "内存 "}};
    for (int j = 0; j < 2; ++j) {
        const int v = bars[j].first;
        const int x = 14 + j * (b + 5);
        // A negative value means the figure is absent: a dash is shown and only the empty track is
        // drawn.
        const QString value = v >= 0 ? QString::number(v) + QLatin1Char('%') : QStringLiteral("—");
        drawElided(p, QRect(x, 193, b, 19), QString::fromUtf8(bars[j].second) + value,
                   QColor(QStringLiteral("#8893ad")), 10, false, left);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(QStringLiteral("#edf0f7")));
        p.drawRoundedRect(QRectF(x, 215, b, 3), 1.5, 1.5);
        if (v >= 0) {
            // Level 3 applies at 90% or more, level 2 at 70% or more, and level 4 otherwise. For
            // example, v = 75 with b = 93 gives level 2 and a fill 69.75 pixels wide.
            p.setBrush(levelColor(v >= 90 ? 3 : v >= 70 ? 2 : 4));
            p.drawRoundedRect(QRectF(x, 215, (v * b) / 100.0, 3), 1.5, 1.5);
        }
    }
    p.setPen(Qt::NoPen);
    p.setBrush(levelBackground(device.changeLevel));
    p.drawRoundedRect(QRectF(13, 229, w - 26, 24), 7, 7);
    drawElided(p, QRect(20, 231, w - 40, 20), QStringLiteral("↻  ") + device.changeText,
               levelColor(device.changeLevel), 11, false, left);
    // Drawn between the change strip, which ends at y 253, and the buttons at y 270.
    if (!device.permRemote)
        drawElided(p, QRect(14, 254, w - 28, 15), QStringLiteral("当前账号无远程权限"),
                   QColor(QStringLiteral("#b77a21")), 10, false, left);
}

void DeviceCard::resizeEvent(QResizeEvent*) {
    const int w = width();
    // About 37% of the inner width goes to the maintenance button. With w = 220, m = int(188 ×
    // 0.37) = 69, so the maintenance button covers x 12 to 81 and the remote button covers 89 to
    // 208, leaving 8 pixels between them and 12 at each edge.
    const int m = int((w - 32) * 0.37);
    maintenanceButton->setGeometry(12, 270, m, 38);
    remoteButton->setGeometry(m + 20, 270, w - 32 - m, 38);
}

}  // namespace vexora
