#pragma once

#include <QDialog>
#include <QJsonObject>
#include <QString>

class QLabel;
class QPushButton;

namespace vexora {

class RestClient;

// The approver's decision on one authorisation request: shows who asks for
// which device, counts down to the request's expiry (closing at once when it
// has passed) and posts approve or deny once. Deletes itself when closed.
class ApprovalDialog : public QDialog {
    Q_OBJECT
public:
    ApprovalDialog(RestClient* rest, QJsonObject request, QWidget* parent);

signals:
    void decided(QString text);

private:
    void countdown();
    void decide(bool approve);

    RestClient* rest_;  // not owned
    qint64 requestId_ = 0;
    qint64 expiry_ = 0;
    QString operatorName_;
    QLabel* countdownLabel_;
    QPushButton* approveButton_;
    QPushButton* denyButton_;
};

}  // namespace vexora
