/*
 * Runs the password, SMS-code and WeChat QR logins against the REST API and updates the login
 * page's fields, buttons and message lines as replies arrive. Each login drops the bearer token,
 * posts with client "ctrl" and passes its reply to hooks_.onReply, whose step calls applyReply to
 * record the identity and set loggedIn. Two timers owned by the caller drive the SMS resend
 * countdown and the QR polling, and the remembered login lives in the settings under Ctl/.
 */
#include "controller/OperatorLogin.h"

#include "controller/LoginPage.h"
#include "controller/SavedPassword.h"
#include "core/App.h"
#include "core/QrCode.h"
#include "core/RestClient.h"

#include <QCheckBox>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <exception>

namespace vexora {
namespace {

const QString kExpiredHint = QStringLiteral("二维码已过期,请点「刷新二维码」");

bool validPhone(const QString& phone) {
    static const QRegularExpression re(QStringLiteral("^[0-9]{11}$"));
    return re.match(phone).hasMatch();
}

}  // namespace

OperatorLogin::OperatorLogin(RestClient* rest, LoginPage* page, QTimer* smsTimer,
                             QTimer* wechatTimer, Hooks hooks, QObject* parent)
    : QObject(parent),
      rest_(rest),
      page_(page),
      smsTimer_(smsTimer),
      wechatTimer_(wechatTimer),
      hooks_(std::move(hooks)) {}

void OperatorLogin::loginPassword() {
    // loginBusy is set below and cleared only in applyReply, so a double click sends only one
    // request.
    if (loginBusy)
        return;
    const QString user = page_->userEdit->text().trimmed();
    const QString password = page_->passwordEdit->text();
    if (user.isEmpty() || password.isEmpty()) {
        page_->loginMsgLabel->setText(QStringLiteral("请输入用户名和密码"));
        return;
    }
    loginBusy = true;
    page_->passwordLoginButton->setEnabled(false);
    page_->loginMsgLabel->clear();
    // The previous token is dropped before asking; applyReply sets a new one only on success.
    rest_->bearerToken.clear();
    const QJsonObject body{{QStringLiteral("username"), user},
                           {QStringLiteral("password"), password},
                           {QStringLiteral("client"), QStringLiteral("ctrl")}};
    rest_->postJson(
        QStringLiteral("/api/v1/auth/login"), body, this,
        [this, user, password](const RestReply& reply) {
            // The button comes back on every reply, but loginBusy stays set until the common step
            // runs applyReply.
            page_->passwordLoginButton->setEnabled(true);
            QString unsaved;
            // The login is remembered only for a successful reply that carries a controller
            // identity, and this happens before onReply, so the settings already hold it when the
            // window reacts.
            if (reply.ok && reply.json.toObject().contains(QLatin1String("ctrl_identity")))
                unsaved = rememberLogin(user, password);
            hooks_.onReply(reply);
            // Told after the login's own messages, which would cover it.
            if (!unsaved.isEmpty() && hooks_.unsaved)
                hooks_.unsaved(unsaved);
        });
}

QString OperatorLogin::rememberLogin(const QString& user, const QString& password) {
    QSettings& s = settings();
    const bool remember = page_->rememberBox->isChecked();
    s.setValue(QStringLiteral("Ctl/SavedUser"), user);
    s.setValue(QStringLiteral("Ctl/RememberPw"), remember);
    // The password is stored scrambled with the key from hooks_.passKey, and unticking the box
    // removes any stored copy. The user name is saved in both cases.
    if (remember)
        s.setValue(QStringLiteral("Ctl/SavedPass"), scramblePassword(password, hooks_.passKey()));
    else
        s.remove(QStringLiteral("Ctl/SavedPass"));
    QString why;
    // syncSettings puts the reason for a failed write into why; the returned text then reaches the
    // operator through hooks_.unsaved.
    if (syncSettings(&why))
        return {};
    return QStringLiteral("登录信息无法记住：%1。下次启动需重新输入。").arg(why);
}

void OperatorLogin::restoreFields() {
    QSettings& s = settings();
    page_->userEdit->setText(s.value(QStringLiteral("Ctl/SavedUser")).toString());
    const bool remember = s.value(QStringLiteral("Ctl/RememberPw"), false).toBool();
    page_->rememberBox->setChecked(remember);
    // The password field is filled only when remembering was on at the last login; the user name
    // is always filled.
    if (remember) {
        page_->passwordEdit->setText(unscramblePassword(
            s.value(QStringLiteral("Ctl/SavedPass")).toString(), hooks_.passKey()));
    }
}

void OperatorLogin::forgetPassword() {
    QSettings& s = settings();
    s.remove(QStringLiteral("Ctl/SavedPass"));
    s.setValue(QStringLiteral("Ctl/RememberPw"), false);
    QString why;
    // The fields are cleared even when the write failed, so this session forgets the password
    // either way.
    const bool saved = syncSettings(&why);
    page_->passwordEdit->clear();
    page_->rememberBox->setChecked(false);
    if (!saved && hooks_.unsaved)
        hooks_.unsaved(QStringLiteral("记住的密码无法清除：%1。下次启动仍会填入。").arg(why));
}

void OperatorLogin::sendSmsCode() {
    const QString phone = page_->phoneEdit->text().trimmed();
    if (!validPhone(phone)) {
        page_->loginMsgLabel->setText(QStringLiteral("请输入 11 位手机号"));
        return;
    }
    // The button stays disabled until the reply comes. A failure re-enables it; a success leaves
    // it off for the countdown.
    page_->sendCodeButton->setEnabled(false);
    const QJsonObject body{{QStringLiteral("phone"), phone},
                           {QStringLiteral("purpose"), QStringLiteral("login")}};
    rest_->postJson(
        QStringLiteral("/api/v1/auth/sms/send"), body, this, [this](const RestReply& reply) {
            if (!reply.ok) {
                page_->sendCodeButton->setEnabled(true);
                page_->loginMsgLabel->setText(reply.error);
                return;
            }
            page_->loginMsgLabel->clear();
            // With kSmsCountdownS at 60 and a one-second timer, the label counts 60s, 59s, …, and
            // the 60th tick re-enables the button.
            smsCountdown = kSmsCountdownS;
            page_->sendCodeButton->setText(QStringLiteral("重新发送(%1s)").arg(smsCountdown));
            smsTimer_->start(1000);
        });
}

void OperatorLogin::onSmsCountdownTick() {
    --smsCountdown;
    if (smsCountdown > 0) {
        page_->sendCodeButton->setText(QStringLiteral("重新发送(%1s)").arg(smsCountdown));
        return;
    }
    smsTimer_->stop();
    page_->sendCodeButton->setEnabled(true);
    page_->sendCodeButton->setText(QStringLiteral("发送验证码"));
}

void OperatorLogin::loginSms() {
    if (loginBusy)
        return;
    const QString phone = page_->phoneEdit->text().trimmed();
    const QString code = page_->codeEdit->text().trimmed();
    if (!validPhone(phone)) {
        page_->loginMsgLabel->setText(QStringLiteral("请输入 11 位手机号"));
        return;
    }
    if (code.isEmpty()) {
        page_->loginMsgLabel->setText(QStringLiteral("请输入验证码"));
        return;
    }
    loginBusy = true;
    page_->smsLoginButton->setEnabled(false);
    rest_->bearerToken.clear();
    const QJsonObject body{{QStringLiteral("phone"), phone},
                           {QStringLiteral("code"), code},
                           {QStringLiteral("client"), QStringLiteral("ctrl")}};
    // Unlike the password login, an SMS login remembers nothing.
    rest_->postJson(QStringLiteral("/api/v1/auth/sms/login"), body, this,
                    [this](const RestReply& reply) {
                        page_->smsLoginButton->setEnabled(true);
                        hooks_.onReply(reply);
                    });
}

void OperatorLogin::startWechat() {
    // Stops any running poll and forgets an earlier QR id first, so a refresh never polls the old
    // code.
    wechatTimer_->stop();
    wechatQid.clear();
    wechatPollCount = 0;
    page_->qrLabel->setPixmap(QPixmap());
    page_->qrLabel->setText(QStringLiteral("加载中…"));
    page_->qrHintLabel->setText(QStringLiteral("用微信扫一扫登录"));
    rest_->bearerToken.clear();
    const QJsonObject body{{QStringLiteral("purpose"), QStringLiteral("login")},
                           {QStringLiteral("client"), QStringLiteral("ctrl")}};
    rest_->postJson(QStringLiteral("/api/v1/auth/wechat/qr"), body, this,
                    [this](const RestReply& reply) { onWechatCode(reply); });
}

// Draws module (x, y) at pixel (x+4, y+4) on a white square of side size+8, which gives the
// four-module margin; a 25-module symbol becomes a 33-pixel image. Any std::exception from
// encoding yields a null image.
QImage OperatorLogin::qrImage(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    try {
        const QrCode qr = QrCode::encode(std::vector<uint8_t>(utf8.begin(), utf8.end()), 1);
        QImage img(qr.size + 8, qr.size + 8, QImage::Format_RGB32);
        img.fill(Qt::white);
        for (int y = 0; y < qr.size; ++y) {
            for (int x = 0; x < qr.size; ++x) {
                if (qr.modules[size_t(y)][size_t(x)])
                    img.setPixel(x + 4, y + 4, qRgb(0, 0, 0));
            }
        }
        return img;
    } catch (const std::exception&) {
        return {};
    }
}

void OperatorLogin::onWechatCode(const RestReply& reply) {
    const QJsonObject root = reply.json.toObject();
    const QString url = root.value(QLatin1String("url")).toString();
    // A reply without a url counts as a failure even when ok is set; an empty error is replaced by
    // a fixed hint.
    if (!reply.ok || url.isEmpty()) {
        page_->qrLabel->setText(QString());
        page_->qrHintLabel->setText(
            QStringLiteral("获取二维码失败:") +
            (reply.error.isEmpty() ? QStringLiteral("服务器未返回地址") : reply.error));
        return;
    }
    // The qid is kept even if drawing fails, so polling still runs while the label says generation
    // failed.
    wechatQid = root.value(QLatin1String("qid")).toString();
    const QImage img = qrImage(url);
    if (img.isNull()) {
        page_->qrLabel->setText(QStringLiteral("二维码生成失败"));
    } else {
        // The small symbol is scaled to 210 px without smoothing, which keeps the module edges
        // sharp.
        page_->qrLabel->setPixmap(
            QPixmap::fromImage(img.scaled(210, 210, Qt::KeepAspectRatio, Qt::FastTransformation)));
    }
    page_->qrHintLabel->setText(QStringLiteral("请用微信扫码并确认登录"));
    // Polls every 2 s; with kMaxWechatPolls at 90, the code is given up after about 180 s.
    wechatTimer_->start(2000);
}

void OperatorLogin::pollWechat() {
    // A cleared qid or a finished login ends polling on the next tick.
    if (wechatQid.isEmpty() || loggedIn) {
        wechatTimer_->stop();
        return;
    }
    // The 91st tick stops the timer and shows the expired hint without asking the server.
    if (++wechatPollCount > kMaxWechatPolls) {
        wechatTimer_->stop();
        page_->qrHintLabel->setText(kExpiredHint);
        return;
    }
    rest_->get(QStringLiteral("/api/v1/auth/wechat/poll?qid=") +
                   QString::fromLatin1(QUrl::toPercentEncoding(wechatQid)),
               this, [this](const RestReply& reply) { onWechatPoll(reply); });
}

void OperatorLogin::onWechatPoll(const RestReply& reply) {
    // Failed polls are ignored, so a single dropped request does not end the wait; the timer keeps
    // asking.
    if (!reply.ok || loggedIn)
        return;
    const QString status = reply.json.toObject().value(QLatin1String("status")).toString();
    // A "done" reply is itself the login reply and goes through the same common step as the other
    // two logins. Any status other than done or expired keeps waiting.
    if (status == QLatin1String("done")) {
        wechatTimer_->stop();
        wechatQid.clear();
        hooks_.onReply(reply);
    } else if (status == QLatin1String("expired")) {
        wechatExpired();
    }
}

void OperatorLogin::wechatExpired() {
    wechatTimer_->stop();
    wechatQid.clear();
    page_->qrHintLabel->setText(kExpiredHint);
}

void OperatorLogin::onLoginTabChanged(int index) {
    // Tab 2 starts a QR login only when no qid is held. Leaving the tab stops the poll timer but
    // keeps the qid.
    if (index == 2) {
        if (!loggedIn && wechatQid.isEmpty())
            startWechat();
        return;
    }
    wechatTimer_->stop();
}

bool OperatorLogin::applyReply(const RestReply& reply) {
    // loginBusy is cleared before any check, so a failed reply also lets the operator try again.
    loginBusy = false;
    const QJsonObject root = reply.json.toObject();
    const QJsonObject ident = root.value(QLatin1String("ctrl_identity")).toObject();
    if (!reply.ok) {
        page_->loginMsgLabel->setText(reply.error);
        return false;
    }
    const QString id = ident.value(QLatin1String("device_id")).toString();
    const QString tok = ident.value(QLatin1String("token")).toString();
    // An ok reply that lacks either field of ctrl_identity leaves loggedIn false.
    if (id.isEmpty() || tok.isEmpty()) {
        page_->loginMsgLabel->setText(QStringLiteral("登录失败:该账号没有控制端身份"));
        return false;
    }
    // There are two tokens here: the top-level one becomes the REST bearer token, and the one
    // inside ctrl_identity is kept as ctrlToken alongside ctrlId.
    rest_->bearerToken = root.value(QLatin1String("token")).toString();
    const QJsonObject account = root.value(QLatin1String("account")).toObject();
    accountName = account.value(QLatin1String("name")).toString();
    accountRole = account.value(QLatin1String("role")).toString();
    ctrlId = id;
    ctrlToken = tok;
    wsUrl = root.value(QLatin1String("ws_url")).toString();
    loggedIn = true;
    return true;
}

}  // namespace vexora
