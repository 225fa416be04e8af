#pragma once

#include "controller/DeviceModel.h"

#include <QDialog>
#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;

namespace vexora {

class DeviceCard;

// The controller's view of the cafés and their devices: a café filter, online
// and offline counts, a switch that folds offline devices away, and one
// DeviceCard per device in a grid that reflows with the view's width. Filter,
// selection, fold choices and scroll position survive the periodic refreshes;
// cards are reused by device key. The cards emit this widget's signals.
//
// A card is a widget of some tens of kilobytes: up to kEagerCards devices each
// has one; a bigger feed gets cards only for the rows in and next to the view
// (and the selected device), made as they come into view. The grid holds at
// most kMaxRows rows (a widget's height is bounded); a line under it says how
// many devices it leaves out.
//
// Threads: GUI thread only.
class DeviceDashboard : public QWidget {
    Q_OBJECT
public:
    explicit DeviceDashboard(QWidget* parent = nullptr);

    void setCafes(const QJsonArray& cafes);
    void clear();
    int deviceCount() const;
    int onlineCount() const;
    qint64 currentCafeId() const;
    void setSelectedKey(const QString& key);
    bool offlineCollapsed() const;
    void relayout(bool keepScroll);
    void onFilterChanged(int index);
    void onToggleOffline();
    bool eventFilter(QObject* watched, QEvent* event) override;

    // A card's gesture hands its request to the connect flow, whose handlers may
    // refresh or log out and so remove it: the card holds a gesture while it is
    // on the stack, and removed cards are deleted only once none is held.
    void beginGesture() { ++gestureDepth_; }
    void endGesture();
    // False for a card that a refresh or logout removed.
    bool isCurrent(const DeviceCard* card) const;
    // The open maintenance overview shows an ended login's data: clear() closes it.
    void trackOverview(QDialog* dialog) { overview_ = dialog; }

    // "Now" in seconds since the epoch for the change lines; the current time
    // unless a test sets a clock of its own.
    void setClock(std::function<qint64()> nowSecs) { nowSecs_ = std::move(nowSecs); }

    static constexpr int kEagerCards = 300;
    static constexpr int kMaxRows = 40000;

    QList<CafeGroup> groups;
    QHash<QString, DeviceCard*> cards;
    QHash<qint64, bool> offlineOverride;
    QString selectedKey;

signals:
    void connectRequested(QString sig, QString name, QString mode);
    void refreshRequested();
    void maintenanceRequested(QString sig, QString name);
    void downloadsRequested();

private:
    void fillFilter(qint64 keepCafeId);
    bool eager() const { return deviceTotal_ <= kEagerCards; }
    // Cards of the laid-out devices that need one: placed, selected, shown;
    // every other card hidden (or, for a big feed, retired).
    void placeCards();
    void retire(DeviceCard* card);
    void sweepRetired();

    QComboBox* filter = nullptr;
    QLabel* counts = nullptr;
    QLabel* emptyText = nullptr;
    QLabel* moreText = nullptr;
    QPushButton* foldSwitch = nullptr;
    QScrollArea* scroll = nullptr;
    QWidget* canvas = nullptr;
    QList<QPointer<DeviceCard>> retired_;
    QPointer<QDialog> overview_;
    std::function<qint64()> nowSecs_;
    int gestureDepth_ = 0;
    // The last layout: the devices in grid order, how many of them the grid
    // holds, its columns and card width.
    QList<DeviceInfo> shown_;
    qsizetype gridCount_ = 0;
    int cols_ = 1;
    int cardWidth_ = 1;
    int deviceTotal_ = 0;
};

// Devices of one café (0: all), online first, otherwise in the server's order.
QList<DeviceInfo> devicesOfCafe(const QList<CafeGroup>& groups, qint64 cafeId);
QList<DeviceInfo> visibleDevices(const QList<CafeGroup>& groups, qint64 cafeId, bool onlineOnly);
// "123456789" as "123 456 789"; any other length unchanged.
QString formatDeviceCode(const QString& code);

}  // namespace vexora
