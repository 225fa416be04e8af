#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace vexora {

// Page 0 of the controller window: one centred card with the three login tabs
// (account and password, SMS code, QR code) and the message line under them.
// It only lays the widgets out; OperatorLogin drives them. Every text that
// comes from the server is shown as plain text.
class LoginPage : public QWidget {
    Q_OBJECT
public:
    explicit LoginPage(QWidget* parent = nullptr);

    QTabWidget* loginTabs = nullptr;
    QLineEdit* userEdit = nullptr;
    QLineEdit* passwordEdit = nullptr;
    QCheckBox* rememberBox = nullptr;
    QPushButton* passwordLoginButton = nullptr;
    QLineEdit* phoneEdit = nullptr;
    QLineEdit* codeEdit = nullptr;
    QPushButton* sendCodeButton = nullptr;
    QPushButton* smsLoginButton = nullptr;
    QLabel* qrLabel = nullptr;
    QLabel* qrHintLabel = nullptr;
    QPushButton* qrRefreshButton = nullptr;
    QPushButton* qrDoneButton = nullptr;
    QLabel* loginMsgLabel = nullptr;

private:
    QWidget* buildPasswordTab();
    QWidget* buildSmsTab();
    QWidget* buildQrTab();
};

}  // namespace vexora
