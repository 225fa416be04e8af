#pragma once

#include <QDialog>
#include <QJsonObject>

namespace vexora {

// The pop-up of a new help ticket: where and what, "稍后" or "立即远程".
// Closes itself 15 seconds (of PopupClock) after it was built. Deletes itself
// when closed.
class TicketPopup : public QDialog {
    Q_OBJECT
public:
    TicketPopup(QJsonObject ticket, QWidget* parent);

    static constexpr int kLifeSeconds = 15;

signals:
    void remoteNow(qlonglong ticket_id);

private:
    qint64 ticketId_ = 0;
};

}  // namespace vexora
