#pragma once

#include "controller/DeviceModel.h"

#include <QDialog>
#include <QPointer>
#include <QString>

class QLabel;
class QPushButton;

namespace vexora {

class DeviceDashboard;

// The read-only "设备维护概览" of one device: what its agent reported, taken
// once from a copy of the record, and a button that asks the dashboard's owner
// to open the web console. It keeps no pointer to the card, so a refresh that
// removes the card while the dialog is open leaves it working.
//
// Threads: GUI thread only.
class MaintenanceDialog : public QDialog {
    Q_OBJECT
public:
    MaintenanceDialog(const DeviceInfo& device, DeviceDashboard* owner, QWidget* parent);

    // The value label of the row named `row`; null when there is no such row.
    QLabel* valueOf(const QString& row) const;
    QPushButton* webButton() const { return webButton_; }

private:
    void addRow(const QString& label, const QString& value);
    void openWeb();

    QPointer<DeviceDashboard> owner_;
    QString deviceId_;
    QString name_;
    QPushButton* webButton_ = nullptr;
};

}  // namespace vexora
