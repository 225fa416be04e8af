/*
 * Builds the café dashboard and keeps its card grid in step with the feed. setCafes parses the
 * feed, refills the filter while keeping the chosen café, updates or creates cards by device key
 * and retires cards whose device is gone. relayout then works out the counts, the fold state, the
 * shown_ list, the columns, the card width and the canvas height. placeCards gives each card
 * absolute geometry on a canvas that only relayout sizes. Retired cards are hidden at once but
 * deleted only while gestureDepth_ is zero, and scrolling or a viewport resize runs placement
 * again.
 */
#include "controller/DeviceDashboard.h"

#include "controller/DeviceCard.h"
#include "widgets/OutsideText.h"
#include "widgets/WidgetFont.h"

#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace vexora {
namespace {

constexpr int kCardHeight = 320;
constexpr int kGap = 16;
// One row is a card plus the gap below it: 336 pixels.
constexpr int kRowStep = kCardHeight + kGap;
constexpr int kMinCardWidth = 220;
constexpr int kMaxCardWidth = 320;
// A viewport this wide or narrower keeps one column, however many cards would fit.
constexpr int kSingleColumnMax = 455;
// Without a user choice, a view with this many offline devices starts with them folded.
constexpr int kFoldAt = 6;

const QString kAllCafes = QStringLiteral("全部企业");

void fillBackground(QWidget* w) {
    w->setAutoFillBackground(true);
    QPalette pal = w->palette();
    pal.setColor(QPalette::All, QPalette::Window, QColor(QStringLiteral("#eef1f8")));
    w->setPalette(pal);
}

QList<DeviceInfo> collect(const QList<CafeGroup>& groups, qint64 cafeId, bool onlineOnly) {
    QList<DeviceInfo> out;
    for (const CafeGroup& g : groups) {
        if (cafeId != 0 && g.id != cafeId)
            continue;
        for (const DeviceInfo& d : g.devices) {
            if (!onlineOnly || d.online)
                out.append(d);
        }
    }
    // The comparator only puts online before offline and the sort is stable, so each half keeps
    // the server's order; onlineOnly has already dropped the offline half.
    std::stable_sort(out.begin(), out.end(), [](const DeviceInfo& a, const DeviceInfo& b) {
        return a.online && !b.online;
    });
    return out;
}

// Online and offline devices of one café (0: all), counted without copying the
// list: a feed may hold a hundred thousand.
std::pair<int, int> onlineAndOffline(const QList<CafeGroup>& groups, qint64 cafeId) {
    int online = 0;
    int offline = 0;
    for (const CafeGroup& g : groups) {
        if (cafeId != 0 && g.id != cafeId)
            continue;
        for (const DeviceInfo& d : g.devices)
            (d.online ? online : offline) += 1;
    }
    return {online, offline};
}

}  // namespace

QList<DeviceInfo> devicesOfCafe(const QList<CafeGroup>& groups, qint64 cafeId) {
    return collect(groups, cafeId, false);
}

QList<DeviceInfo> visibleDevices(const QList<CafeGroup>& groups, qint64 cafeId, bool onlineOnly) {
    return collect(groups, cafeId, onlineOnly);
}

QString formatDeviceCode(const QString& code) {
    if (code.size() != 9)
        return code;
    return code.left(3) + QLatin1Char(' ') + code.mid(3, 3) + QLatin1Char(' ') + code.mid(6);
}

DeviceDashboard::DeviceDashboard(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("deviceDashboard"));
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(12, 12, 12, 12);
    col->setSpacing(12);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("我的企业"), this);
    setWidgetFont(title, 14, QFont::Bold);
    header->addWidget(title);
    header->addStretch(1);
    auto* downloads = new QPushButton(QStringLiteral("↓ 被控端下载"), this);
    downloads->setObjectName(QStringLiteral("agentDownloads"));
    downloads->setToolTip(
        QStringLiteral("打开网站下载页，选择适合目标电脑的平台；Linux / macOS 当前提供源码。"));
    auto* refresh = new QPushButton(QStringLiteral("↻ 刷新"), this);
    refresh->setObjectName(QStringLiteral("refreshDevices"));
    header->addWidget(downloads);
    header->addWidget(refresh);
    col->addLayout(header);

    auto* filterRow = new QHBoxLayout;
    filter = new QComboBox(this);
    filter->setObjectName(QStringLiteral("cafeFilter"));
    filter->setMinimumWidth(160);
    // Café names come from the server: a long one must not widen the row.
    filter->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    filter->setMinimumContentsLength(12);
    filter->addItem(kAllCafes, QVariant::fromValue<qint64>(0));
    counts = new QLabel(this);
    counts->setObjectName(QStringLiteral("deviceCounts"));
    foldSwitch = new QPushButton(this);
    foldSwitch->setObjectName(QStringLiteral("toggleOffline"));
    filterRow->addWidget(filter);
    filterRow->addWidget(counts, 1);
    filterRow->addWidget(foldSwitch);
    col->addLayout(filterRow);

    scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("deviceScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // relayout alone sizes the canvas, to the viewport's width and the grid's height.
    scroll->setWidgetResizable(false);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // With the bar always shown, the viewport's width stays the same when the grid grows past the
    // view, so the column count does not change when scrolling starts.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setStyleSheet(
        QStringLiteral("QScrollArea,QScrollArea>QWidget>QWidget{background:#eef1f8;border:0;}"));
    canvas = new QWidget;
    canvas->setObjectName(QStringLiteral("deviceCanvas"));
    fillBackground(canvas);
    scroll->setWidget(canvas);
    // Viewport resizes reach eventFilter, which reflows the grid to the new width.
    scroll->viewport()->installEventFilter(this);
    col->addWidget(scroll, 1);

    emptyText = new QLabel(canvas);
    emptyText->setObjectName(QStringLiteral("deviceEmpty"));
    emptyText->setTextFormat(Qt::PlainText);
    emptyText->setWordWrap(true);
    emptyText->setAlignment(Qt::AlignCenter);
    emptyText->setStyleSheet(
        QStringLiteral("color:#8994ad;background:transparent;font-size:13px;"));
    moreText = new QLabel(canvas);
    moreText->setObjectName(QStringLiteral("deviceMore"));
    moreText->setTextFormat(Qt::PlainText);
    moreText->setAlignment(Qt::AlignCenter);
    moreText->setStyleSheet(emptyText->styleSheet());
    moreText->hide();
    // A big feed makes the cards of the rows that scroll into view.
    connect(scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        // An eager feed already has a card for every device, so only a big feed needs placement on
        // scroll.
        if (!eager())
            placeCards();
    });

    connect(filter, &QComboBox::currentIndexChanged, this, &DeviceDashboard::onFilterChanged);
    connect(foldSwitch, &QPushButton::clicked, this, &DeviceDashboard::onToggleOffline);
    connect(refresh, &QPushButton::clicked, this, &DeviceDashboard::refreshRequested);
    connect(downloads, &QPushButton::clicked, this, &DeviceDashboard::downloadsRequested);
    // With no groups yet, this shows the empty-state text and hides the fold switch.
    relayout(true);
}

int DeviceDashboard::deviceCount() const {
    int n = 0;
    for (const CafeGroup& g : groups)
        n += int(g.devices.size());
    return n;
}

int DeviceDashboard::onlineCount() const {
    int n = 0;
    for (const CafeGroup& g : groups) {
        for (const DeviceInfo& d : g.devices)
            n += d.online ? 1 : 0;
    }
    return n;
}

qint64 DeviceDashboard::currentCafeId() const {
    // The all item carries 0, which collect and onlineAndOffline read as every café.
    return filter->currentData(Qt::UserRole).toLongLong();
}

void DeviceDashboard::fillFilter(qint64 keepCafeId) {
    // Blocked, so a refresh neither runs onFilterChanged nor scrolls to the top.
    const QSignalBlocker block(filter);
    filter->clear();
    filter->addItem(kAllCafes, QVariant::fromValue<qint64>(0));
    for (const CafeGroup& g : groups)
        filter->addItem(OutsideText::plain(g.name), QVariant::fromValue<qint64>(g.id));
    // A café missing from the new feed gives -1 and the view falls back to all cafés: with café 7
    // chosen, a feed of only café 3 selects all.
    const int index =
        filter->findData(QVariant::fromValue<qint64>(keepCafeId), Qt::UserRole, Qt::MatchExactly);
    filter->setCurrentIndex(index < 0 ? 0 : index);
}

void DeviceDashboard::setCafes(const QJsonArray& cafes) {
    groups = parseCafes(cafes, nowSecs_ ? nowSecs_() : QDateTime::currentSecsSinceEpoch());
    // currentCafeId is read before fillFilter clears the box, so the choice from before the
    // refresh is the one kept.
    fillFilter(currentCafeId());
    // Set before the loop so eager() judges the new feed. Up to kEagerCards devices, each device
    // gets a card here; a bigger feed only updates the cards it already has and leaves the rest to
    // placeCards.
    deviceTotal_ = deviceCount();
    QSet<QString> present;
    present.reserve(deviceTotal_);
    for (const CafeGroup& g : groups) {
        for (const DeviceInfo& d : g.devices) {
            present.insert(d.key);
            DeviceCard* card = cards.value(d.key);
            if (!card && eager()) {
                card = new DeviceCard(this, canvas);
                cards.insert(d.key, card);
            }
            if (card)
                card->setDevice(d);
        }
    }
    // Cards of devices missing from the feed go, and a selection held by such a card is dropped
    // with it.
    for (auto it = cards.begin(); it != cards.end();) {
        if (present.contains(it.key())) {
            ++it;
            continue;
        }
        if (it.key() == selectedKey)
            selectedKey.clear();
        retire(it.value());
        it = cards.erase(it);
    }
    relayout(true);
}

void DeviceDashboard::clear() {
    if (overview_)
        overview_->reject();
    groups.clear();
    deviceTotal_ = 0;
    offlineOverride.clear();
    selectedKey.clear();
    for (DeviceCard* card : std::as_const(cards))
        retire(card);
    cards.clear();
    // With groups empty only the all item is left, so the filter returns to 0.
    fillFilter(0);
    scroll->verticalScrollBar()->setValue(0);
    relayout(false);
}

void DeviceDashboard::retire(DeviceCard* card) {
    // Hidden at once; deleted once no gesture of any card is on the stack. Its
    // open context menu goes with it: left open, it would float over whatever
    // takes the card's place, and choosing from it would do nothing.
    card->hide();
    for (QMenu* menu : card->findChildren<QMenu*>())
        menu->close();
    retired_.append(card);
    sweepRetired();
}

void DeviceDashboard::sweepRetired() {
    if (gestureDepth_ > 0)
        return;
    // QPointer skips cards that were already destroyed, for example together with their parent.
    for (const QPointer<DeviceCard>& card : std::as_const(retired_)) {
        if (card)
            card->deleteLater();
    }
    retired_.clear();
}

void DeviceDashboard::endGesture() {
    // Only the end of the outermost gesture sweeps; a nested one returns while the depth is still
    // above zero.
    if (--gestureDepth_ == 0)
        sweepRetired();
}

bool DeviceDashboard::isCurrent(const DeviceCard* card) const {
    // value() gives null for a missing key, and a card replaced under the same key compares
    // unequal, so both read as not current.
    return cards.value(card->device.key) == card;
}

void DeviceDashboard::setSelectedKey(const QString& key) {
    selectedKey = key;
    for (DeviceCard* card : std::as_const(cards)) {
        const bool sel = card->device.key == key;
        if (card->selected != sel) {
            card->selected = sel;
            card->update();
        }
    }
}

bool DeviceDashboard::offlineCollapsed() const {
    const qint64 f = currentCafeId();
    const auto it = offlineOverride.constFind(f);
    if (it != offlineOverride.constEnd())
        return it.value();
    // Without an override for this view the fold follows the count: 5 offline devices show
    // expanded, 6 fold.
    return onlineAndOffline(groups, f).second >= kFoldAt;
}

void DeviceDashboard::relayout(bool keepScroll) {
    QScrollBar* bar = scroll->verticalScrollBar();
    const int oldScroll = bar->value();
    QWidget* viewport = scroll->viewport();
    // At least 1, so a viewport that is not shown yet still gives a usable width.
    const int width = std::max(1, viewport->width());
    const auto [online, offline] = onlineAndOffline(groups, currentCafeId());
    counts->setText(QStringLiteral("在线 %1 · 离线 %2").arg(online).arg(offline));
    const bool collapsed = offlineCollapsed();
    foldSwitch->setVisible(offline > 0);
    foldSwitch->setText(collapsed ? QStringLiteral("展开离线 ▾") : QStringLiteral("收起离线 ▴"));

    // A folded view passes onlineOnly, so shown_ then holds only the online devices.
    shown_ = visibleDevices(groups, currentCafeId(), collapsed);
    int cols = 1;
    int w = width;
    if (viewport->width() > kSingleColumnMax) {
        // Example: a 1000-pixel viewport gives (1000 + 16) / 236 = 4 columns of (1000 - 48) / 4 =
        // 238 pixels; 456 gives 2 columns of 220; 455 or less gives one column, capped at 320.
        cols = (width + kGap) / (kMinCardWidth + kGap);
        w = (width - (cols - 1) * kGap) / cols;
    }
    cols_ = cols;
    cardWidth_ = w < 2 ? 1 : std::min(w, kMaxCardWidth);
    // Devices beyond kMaxRows rows are counted in left and shown only as a number in the line
    // under the grid.
    gridCount_ = std::min<qsizetype>(shown_.size(), qsizetype(kMaxRows) * cols);
    const qsizetype left = shown_.size() - gridCount_;

    const int rows = int((gridCount_ + cols - 1) / cols);
    // There is no gap after the last row: 3 rows take 3 * 336 - 16 = 992 pixels.
    const int gridHeight = rows > 0 ? rows * kRowStep - kGap : 0;
    const int moreHeight = left > 0 ? 48 : 0;
    // The canvas is at least as tall as the viewport, so the empty text, sized to the view's
    // height, is in view.
    const int height = std::max(gridHeight + moreHeight, viewport->height());
    if (canvas->size() != QSize(width, height))
        canvas->resize(width, height);
    if (left > 0) {
        moreText->setText(QStringLiteral("还有 %1 台设备未显示，请按企业筛选查看。").arg(left));
        moreText->setGeometry(12, gridHeight + kGap, std::max(1, width - 24), moreHeight - kGap);
    }
    moreText->setVisible(left > 0);

    emptyText->setGeometry(12, 0, std::max(1, width - 24), std::max(120, viewport->height()));
    // One of three texts explains an empty grid: no café at all, every device of the view offline
    // and folded away, or a café with no devices.
    if (groups.isEmpty())
        emptyText->setText(
            QStringLiteral("暂无企业\n在后台创建企业并部署被控端后，设备会显示在这里。"));
    else if (offline > 0 && collapsed)
        emptyText->setText(QStringLiteral("离线设备已收起\n点击“展开离线”查看全部电脑。"));
    else
        emptyText->setText(QStringLiteral("该企业暂无设备\n安装被控端并加入企业后刷新。"));
    emptyText->setVisible(shown_.isEmpty());

    // Resizing the canvas can shorten the scroll range and clamp the value; setting the old value
    // again restores the position wherever the new range still reaches it.
    if (keepScroll)
        bar->setValue(oldScroll);
    // Called even when the scroll value did not change, because then valueChanged did not place
    // the cards.
    placeCards();
}

void DeviceDashboard::placeCards() {
    qsizetype first = 0;
    qsizetype last = gridCount_;
    if (!eager()) {
        // The rows in view and one beyond each edge.
        const int top = scroll->verticalScrollBar()->value();
        // Example: top 1000, viewport height 600 and 4 columns give rows 1 to 5, that is indices 4
        // to 23, capped at gridCount_.
        const int firstRow = std::max(0, top / kRowStep - 1);
        const int lastRow = (top + scroll->viewport()->height()) / kRowStep + 1;
        first = std::min<qsizetype>(qsizetype(firstRow) * cols_, gridCount_);
        last = std::min<qsizetype>(qsizetype(lastRow + 1) * cols_, gridCount_);
    }
    QSet<const DeviceCard*> placed;
    for (qsizetype i = first; i < last; ++i) {
        const DeviceInfo& d = shown_.at(i);
        DeviceCard* card = cards.value(d.key);
        // A big feed makes its cards here as rows come into view; an eager feed made all of them
        // in setCafes.
        if (!card && !eager()) {
            card = new DeviceCard(this, canvas);
            card->setDevice(d);
            cards.insert(d.key, card);
        }
        if (!card)
            continue;
        placed.insert(card);
        const QRect geo(int(i % cols_) * (cardWidth_ + kGap), int(i / cols_) * kRowStep, cardWidth_,
                        kCardHeight);
        if (card->geometry() != geo)
            card->setGeometry(geo);
        const bool sel = card->device.key == selectedKey;
        if (card->selected != sel) {
            card->selected = sel;
            card->update();
        }
        card->show();
    }
    // Each card not placed in this pass is hidden, including those of devices the filter or fold
    // leaves out and those beyond kMaxRows.
    for (auto it = cards.begin(); it != cards.end();) {
        DeviceCard* card = it.value();
        if (placed.contains(card)) {
            ++it;
            continue;
        }
        card->hide();
        // A big feed keeps no cards out of view, but the selected one (it may
        // hold the keyboard focus).
        if (eager() || it.key() == selectedKey) {
            ++it;
            continue;
        }
        retire(card);
        it = cards.erase(it);
    }
}

void DeviceDashboard::onFilterChanged(int) {
    // A new café starts at the top, so relayout does not restore the old position.
    scroll->verticalScrollBar()->setValue(0);
    relayout(false);
}

void DeviceDashboard::onToggleOffline() {
    // Stores the opposite of the current state: the first click on a view with 6 offline devices
    // stores false and shows them.
    offlineOverride[currentCafeId()] = !offlineCollapsed();
    relayout(true);
}

bool DeviceDashboard::eventFilter(QObject* watched, QEvent* event) {
    if (watched == scroll->viewport() && event->type() == QEvent::Resize)
        relayout(true);
    // The event is not consumed, so the viewport still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

}  // namespace vexora
