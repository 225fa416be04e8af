#pragma once

#include <QDialog>
#include <QJsonObject>

class QLabel;

namespace vexora {

// The invited operator's pop-up: who invites to which device, "拒绝" or
// "接受并连接"; it counts down 60 seconds (of PopupClock) and then closes
// without answering. Deletes itself when closed.
class IncomingInviteDialog : public QDialog {
    Q_OBJECT
public:
    IncomingInviteDialog(QJsonObject invite, QWidget* parent);

    static constexpr int kLifeSeconds = 60;

signals:
    void acceptInvite(qlonglong invite_id);
    void declineInvite(qlonglong invite_id);

private:
    void tick();

    qint64 inviteId = 0;
    int secondsLeft = kLifeSeconds;
    QLabel* countdownLabel_;
};

}  // namespace vexora
