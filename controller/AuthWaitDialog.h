#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QTimer;

namespace vexora {

class RestClient;

// The requesting operator's wait for an approver: polls the authorisation
// request every two seconds for at most 90 seconds and reports exactly one
// outcome, once. Deletes itself when closed.
class AuthWaitDialog : public QDialog {
    Q_OBJECT
public:
    AuthWaitDialog(RestClient* rest, qint64 authzId, QString approverName, QString deviceName,
                   QWidget* parent);

    static constexpr int kWaitSeconds = 90;

signals:
    void approved(QString grant, QString device_password, QString sig_id);
    void failed(QString why);

private:
    void tick();
    void poll();
    void cancel();
    void fail(const QString& why);

    RestClient* rest_;  // not owned
    qint64 authzId_;
    int remaining_ = kWaitSeconds;
    bool finished_ = false;
    bool inFlight_ = false;
    QLabel* messageLabel_;
    QLabel* countdownLabel_;
    QTimer* tickTimer_;
};

}  // namespace vexora
