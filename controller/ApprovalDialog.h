#pragma once

#include <QDialog>
#include <QJsonObject>
#include <QString>

class QLabel;
class QPushButton;

namespace vexora {

class RestClient;

// The approver's decision on one authorisation request: shows who asks for
// which device, counts down to the request's expiry and posts approve or deny
// once. Deletes itself when closed.
//
// The expiry is the server's time: the time left is taken against the server's
// clock (its replies' "Date") when the request arrives and then counted down on
// the monotonic clock, so neither this machine's clock being off nor its being
// set moves the deadline. At the deadline the dialog asks the server and closes
// once the server no longer waits on the request; a request that looks expired
// already on arrival is shown, marked so, until the server says so too.
class ApprovalDialog : public QDialog {
    Q_OBJECT
public:
    ApprovalDialog(RestClient* rest, QJsonObject request, QWidget* parent);

signals:
    void decided(QString text);

private:
    void countdown();
    void decide(bool approve);
    // The deadline on the monotonic clock from the server's "expires_at".
    void setDeadline();
    void askServer();

    RestClient* rest_;  // not owned
    qint64 requestId_ = 0;
    qint64 expiry_ = 0;
    qint64 deadlineMs_ = 0;  // steadyMs() at the expiry
    bool asking_ = false;    // a state request is out
    qint64 nextAskMs_ = 0;   // steadyMs() before which the server is not asked again
    bool decided_ = false;
    QString operatorName_;
    QLabel* countdownLabel_;
    QPushButton* approveButton_;
    QPushButton* denyButton_;
};

}  // namespace vexora
