/*
 * Builds a read-only form of one device's reported state from a copy of its record, with one
 * selectable plain-text label per row, a Close button and a button that passes the device's id and
 * name to the dashboard. Each value label takes its row's caption as its object name, which is how
 * valueOf finds it again. The id and name are kept as copies, so the web button still works after
 * the record is gone.
 */
#include "controller/MaintenanceDialog.h"

#include "controller/DeviceCardPaint.h"
#include "controller/DeviceDashboard.h"
#include "widgets/OutsideText.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>

namespace vexora {
namespace {

// Shown in place of an empty operating system or version.
const QString kNotReported = QStringLiteral("未上报");

QString orNotReported(const QString& text) {
    return text.isEmpty() ? kNotReported : text;
}

// A negative percent shows as a dash: -1 gives "—" and 37 gives "37%".
QString percentText(int percent) {
    return percent < 0 ? QStringLiteral("—") : QString::number(percent) + QLatin1Char('%');
}

// Offline is tested first, so an offline device whose summary is also stale gets the offline text.
QString summaryState(const DeviceInfo& d) {
    if (!d.online)
        return QStringLiteral("设备离线，以下状态显示未知");
    if (!d.summaryFresh)
        return QStringLiteral("摘要待更新，以下状态显示未知");
    return QStringLiteral("最近上报有效");
}

}  // namespace

MaintenanceDialog::MaintenanceDialog(const DeviceInfo& d, DeviceDashboard* owner, QWidget* parent)
    : QDialog(parent), owner_(owner), deviceId_(d.deviceId), name_(d.name) {
    setObjectName(QStringLiteral("maintenanceDialog"));
    setWindowTitle(QStringLiteral("设备维护概览"));
    setMinimumWidth(400);
    // Created with the dialog as parent, the form becomes the dialog's layout. addRow reaches it
    // through layout(), so it must exist before the first row is added.
    auto* form = new QFormLayout(this);
    addRow(QStringLiteral("设备"), d.name);
    addRow(QStringLiteral("企业"), d.cafeName);
    addRow(QStringLiteral("识别码"), formatDeviceCode(d.deviceId));
    addRow(QStringLiteral("系统 / 版本"),
           orNotReported(d.osName) + QStringLiteral(" / ") + orNotReported(d.version));
    addRow(QStringLiteral("摘要状态"), summaryState(d));
    addRow(QStringLiteral("健康 / 安全 / 负荷"),
           levelText(d.healthLevel, false) + QStringLiteral(" / ") +
               levelText(d.securityLevel, false) + QStringLiteral(" / ") +
               levelText(d.loadLevel, true));
    addRow(QStringLiteral("CPU / 内存"),
           percentText(d.cpuPercent) + QStringLiteral(" / ") + percentText(d.memoryPercent));
    addRow(QStringLiteral("每日变化"), d.changeText);
    addRow(QStringLiteral("网页维护"),
           QStringLiteral("打开后请在网页登录，并从设备列表选择此设备。此处只读取已上报摘要；"
                          "详细采集设置保持不变。"));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    webButton_ = buttons->addButton(QStringLiteral("打开网页维护"), QDialogButtonBox::ActionRole);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(webButton_, &QPushButton::clicked, this, &MaintenanceDialog::openWeb);
    form->addRow(buttons);
}

void MaintenanceDialog::addRow(const QString& label, const QString& value) {
    // Names and versions come from the server and the agent: never markup, bounded.
    auto* text = new QLabel(OutsideText::plain(value), this);
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The caption doubles as the object name so that valueOf can find the label; if two rows
    // shared a caption, valueOf would return only one of them.
    text->setObjectName(label);
    static_cast<QFormLayout*>(layout())->addRow(label, text);
}

QLabel* MaintenanceDialog::valueOf(const QString& row) const {
    return findChild<QLabel*>(row, Qt::FindDirectChildrenOnly);
}

// If the dashboard has been destroyed, the QPointer is null and the dialog just closes. Otherwise
// the request is emitted as the dashboard's signal before accept.
void MaintenanceDialog::openWeb() {
    if (owner_)
        emit owner_->maintenanceRequested(deviceId_, name_);
    accept();
}

}  // namespace vexora
