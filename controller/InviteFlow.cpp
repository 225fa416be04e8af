/*
 * Carries invitations between the controller window and the server: it opens the invite and
 * incoming dialogs, registers each with LoginDialogs so logout closes them, and routes the
 * pop-up's signals to window calls. Accepting shares ConnectFlow's connecting flag with ordinary
 * connects, so only one attempt runs at a time. The flag stays set once a call is placed and is
 * cleared when the accept fails.
 */
#include "controller/InviteFlow.h"

#include "controller/ConnectFlow.h"
#include "controller/ConnectTexts.h"
#include "controller/CtlWindow.h"
#include "controller/IncomingInviteDialog.h"
#include "controller/InviteDialog.h"
#include "controller/LoginDialogs.h"
#include "controller/PlainMessageBox.h"
#include "core/RestClient.h"
#include "session/RemoteSessionWindow.h"
#include "session/SessionHub.h"

namespace vexora {

InviteFlow::InviteFlow(CtlWindow* window, LoginDialogs* dialogs)
    : QObject(window), w_(window), dialogs_(dialogs) {}

void InviteFlow::openInviteDialog(const QString& peer) {
    // The invite dialog is parented to the session window when there is one, otherwise to the
    // controller window.
    QWidget* parent = w_->sessionHub->window();
    auto* dlg = new InviteDialog(w_->restClient, peer, parent ? parent : w_);
    dialogs_->track(dlg);
    connect(dlg, &InviteDialog::logLine, w_, &CtlWindow::appendLog);
    dlg->show();
}

QWidget* InviteFlow::openIncoming(const QJsonObject& invite) {
    auto* dlg = new IncomingInviteDialog(invite, w_);
    dialogs_->track(dlg);
    connect(dlg, &IncomingInviteDialog::acceptInvite, w_,
            [this](qlonglong id) { w_->acceptInvite(id, QString()); });
    connect(dlg, &IncomingInviteDialog::declineInvite, w_,
            [this](qlonglong id) { w_->declineInvite(id); });
    dlg->show();
    dlg->raise();
    return dlg;
}

void InviteFlow::acceptInvite(qint64 inviteId, const QString& code) {
    ConnectFlow* flow = w_->connect_;
    // A connect or accept already under way makes this call do nothing.
    if (flow->connecting)
        return;
    flow->connecting = true;
    // An id below 1 selects the code form: id 0 sends only the code, while id 42 sends only
    // invite_id as a JSON number.
    const QJsonObject body = inviteId < 1
                                 ? QJsonObject{{QStringLiteral("code"), code}}
                                 : QJsonObject{{QStringLiteral("invite_id"), double(inviteId)}};
    w_->showStatus(QStringLiteral("正在接受邀请…"), 0);
    // The login epoch taken now lets the reply tell whether a logout or a new login happened
    // meanwhile.
    const int epoch = w_->loginEpoch();
    w_->restClient->postJson(QStringLiteral("/api/v1/ctrl/invites/accept"), body, this,
                             [this, epoch](const RestReply& reply) {
                                 // A reply from an ended login is logged and dropped without
                                 // placing a call.
                                 if (epoch != w_->loginEpoch()) {
                                     w_->appendLog(QStringLiteral("丢弃上次登录的邀请答复"));
                                     return;
                                 }
                                 onAcceptReply(reply);
                             });
}

void InviteFlow::onAcceptReply(const RestReply& reply) {
    ConnectFlow* flow = w_->connect_;
    const QJsonObject o = reply.json.toObject();
    const auto str = [&o](const char* key) { return o.value(QLatin1String(key)).toString(); };
    // Success needs both an ok reply and a device signalling id; when mode is not a string, the
    // mode falls back to view.
    if (reply.ok && !str("device_sig_id").isEmpty()) {
        flow->lastName = str("device_name");
        const QJsonValue mode = o.value(QLatin1String("mode"));
        flow->lastMode = mode.isString() ? mode.toString() : QStringLiteral("view");
        w_->appendLog(QStringLiteral("🤝 接受 %1 的邀请,协助 %2(%3)")
                          .arg(str("inviter_name"), flow->lastName, modeLabel(flow->lastMode)));
        w_->placeCall(str("device_sig_id"), flow->lastMode, str("device_password"), str("grant"),
                      0);
        return;
    }
    // Every other outcome clears the flag so that a new connect can start, and warns with the
    // server's error or a fixed text.
    flow->connecting = false;
    plainWarning(
        w_, w_->windowTitle(),
        QStringLiteral("接受邀请失败:") +
            (reply.error.isEmpty() ? QStringLiteral("服务器未返回设备信息") : reply.error));
}

void InviteFlow::declineInvite(qint64 inviteId) {
    // Only a failure is reported, and only to the log.
    w_->restClient->postJson(QStringLiteral("/api/v1/ctrl/invites/%1/decline").arg(inviteId),
                             QJsonObject(), this, [this](const RestReply& reply) {
                                 if (!reply.ok)
                                     w_->appendLog(QStringLiteral("拒绝邀请失败: ") + reply.error);
                             });
}

}  // namespace vexora
