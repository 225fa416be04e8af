#pragma once

#include "core/RestReply.h"

#include <QImage>
#include <QObject>
#include <QString>

#include <functional>

class QTimer;

namespace vexora {

class LoginPage;
class RestClient;

// The three operator logins (password, SMS code, QR code), the remembered
// login and the login state. It sends the requests and fills the login page;
// each login reply goes to the window's common step through `onReply`, which
// calls applyReply and does the rest of a success.
//
// Threads: GUI thread only.
class OperatorLogin : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        std::function<void(const RestReply&)> onReply;  // the window's common step
        std::function<QByteArray()> passKey;            // the saved-password key
        // A remembered login that the settings file did not take, said as it is.
        std::function<void(const QString&)> unsaved;
    };

    OperatorLogin(RestClient* rest, LoginPage* page, QTimer* smsTimer, QTimer* wechatTimer,
                  Hooks hooks, QObject* parent);

    void loginPassword();
    void sendSmsCode();
    void onSmsCountdownTick();
    void loginSms();
    void startWechat();
    void pollWechat();
    void onLoginTabChanged(int index);

    // First part of the common step: clears loginBusy and, on success, takes
    // the token and the identity (loggedIn set). False with the message line
    // filled otherwise.
    bool applyReply(const RestReply& reply);
    // Fills the fields from the remembered login.
    void restoreFields();
    // Idle logout: the remembered password and the password field are forgotten.
    void forgetPassword();

    bool loggedIn = false;
    bool loginBusy = false;
    QString accountName;
    QString accountRole;
    QString ctrlId;
    QString ctrlToken;
    QString wsUrl;
    int smsCountdown = 0;
    QString wechatQid;
    int wechatPollCount = 0;

    static constexpr int kSmsCountdownS = 60;
    static constexpr int kMaxWechatPolls = 90;

    // The QR symbol of `text` with a 4-module quiet zone, one pixel a module;
    // a null image when the text does not fit a symbol.
    static QImage qrImage(const QString& text);

private:
    // Empty when saved; otherwise what to tell the operator.
    QString rememberLogin(const QString& user, const QString& password);
    void onWechatCode(const RestReply& reply);
    void onWechatPoll(const RestReply& reply);
    void wechatExpired();

    RestClient* rest_;
    LoginPage* page_;
    QTimer* smsTimer_;
    QTimer* wechatTimer_;
    Hooks hooks_;
};

}  // namespace vexora
