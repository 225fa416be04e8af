#pragma once

#include "controller/DeviceModel.h"

#include <QWidget>

class QPushButton;

namespace vexora {

class DeviceDashboard;

// The tile of one device in the dashboard: identity, online state, maintenance
// summary and two buttons, painted from its own copy of the record on every
// paint. Its gestures select the card and ask the owner for a connection,
// only while the device is online, permitted and has an id.
//
// Threads: GUI thread only.
class DeviceCard : public QWidget {
public:
    DeviceCard(DeviceDashboard* owner, QWidget* parent);

    void setDevice(const DeviceInfo& device);
    void showMaintenanceDialog();

    DeviceDashboard* owner;
    DeviceInfo device;
    QPushButton* remoteButton = nullptr;
    QPushButton* maintenanceButton = nullptr;
    bool selected = false;  // written by the dashboard

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    bool canConnect() const;
    void connectWith(const QString& mode);
    void paintHeader(QPainter& p, int w);
    void paintStatus(QPainter& p, int w);
};

}  // namespace vexora
