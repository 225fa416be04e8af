/*
 * A modal dialog with two choosers, the default connect mode and the idle-logout minutes, preset
 * from the values it is given. Callers read modeIndex and idleMinutes after it is accepted.
 */
#include "controller/CtlSettingsDialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>

#include <algorithm>

namespace vexora {

CtlSettingsDialog::CtlSettingsDialog(int modeIndex, int idleMinutes, QWidget* parent)
    : QDialog(parent), modeBox_(new QComboBox(this)), idleBox_(new QComboBox(this)) {
    setWindowTitle(QStringLiteral("设置"));
    modeBox_->setObjectName(QStringLiteral("defaultModeBox"));
    // The order must match modeForIndex: 0 control, 1 view, 2 file.
    modeBox_->addItems(
        {QStringLiteral("远程控制"), QStringLiteral("仅查看"), QStringLiteral("文件传输")});
    modeBox_->setCurrentIndex(clampMode(modeIndex));
    idleBox_->setObjectName(QStringLiteral("idleLogoutBox"));
    // Each item stores its minutes as item data; 0 means idle logout is off.
    for (int minutes : {0, 15, 30, 60, 240}) {
        idleBox_->addItem(
            minutes == 0 ? QStringLiteral("关闭") : QStringLiteral("%1 分钟").arg(minutes),
            minutes);
    }
    // A stored value that is not a choice leaves "关闭" current.
    idleBox_->setCurrentIndex(std::max(0, idleBox_->findData(idleMinutes)));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* form = new QFormLayout(this);
    form->addRow(QStringLiteral("默认连接方式"), modeBox_);
    form->addRow(QStringLiteral("无操作自动退出登录"), idleBox_);
    form->addRow(buttons);
}

int CtlSettingsDialog::modeIndex() const {
    return modeBox_->currentIndex();
}

int CtlSettingsDialog::idleMinutes() const {
    // The stored data, not the shown text: "30 分钟" gives 30.
    return idleBox_->currentData().toInt();
}

int CtlSettingsDialog::clampMode(int index) {
    // A stored 5 becomes 2, and -1 becomes 0.
    return std::clamp(index, 0, 2);
}

}  // namespace vexora
