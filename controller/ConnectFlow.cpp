/*
 * Drives one connect attempt from a device id to a running call. A request goes through
 * startConnect, which may first ask before ending the current session, then requestIntent, then
 * onIntentReply. That reply leads to placeCall, to the approval wait, or on 404 to a
 * device-password prompt. placeCall either calls at once or parks the call until signalling
 * reconnects, and each path has its own 30-second timer, tied to a call id or a park serial. The
 * public connecting flag, the last target, mode and name, and healCount are shared by these steps
 * and by the self-heal and server-error handlers.
 */
#include "controller/ConnectFlow.h"

#include "controller/AuthWaitDialog.h"
#include "controller/ConnectTexts.h"
#include "controller/PlainMessageBox.h"
#include "core/LogMask.h"
#include "core/RestClient.h"
#include "core/Signaling.h"
#include "session/RemoteSessionWindow.h"
#include "session/SessionHub.h"

#include <QInputDialog>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTimer>

#include <cmath>

namespace vexora {
namespace {

QString str(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).toString();
}

// A JSON number as a 64-bit integer (truncated); 0 when it is missing, not
// finite or out of range.
qint64 toInt64(const QJsonValue& v) {
    const double d = v.toDouble(0);
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18)
        return 0;
    return qint64(d);
}

}  // namespace

ConnectFlow::ConnectFlow(CtlWindow* window) : QObject(window), w_(window) {}

void ConnectFlow::onConnectRequested(const QString& sig, const QString& name, const QString& mode) {
    // Ignored while logged out. An operator-started connect resets the self-heal budget, and an
    // empty mode falls back to the main page's mode chooser.
    if (!w_->loggedIn())
        return;
    healCount = 0;
    startConnect(sig, mode.isEmpty() ? w_->defaultMode() : mode, name);
}

void ConnectFlow::quickConnect(const QString& text) {
    static const QRegularExpression space(QStringLiteral("\\s"));
    static const QRegularExpression invite(QStringLiteral("^[0-9]{6}$"));
    static const QRegularExpression device(QStringLiteral("^[0-9]{9}$"));
    // Whitespace is stripped first, so "123 456 789" reads as a nine-digit device code. Six digits
    // go to the invite flow; nine digits start a connect that also uses the code as the shown
    // name.
    const QString code = QString(text).remove(space);
    if (invite.match(code).hasMatch()) {
        w_->acceptInvite(0, code);
    } else if (device.match(code).hasMatch()) {
        healCount = 0;
        startConnect(code, w_->defaultMode(), code);
    } else {
        w_->showStatus(QStringLiteral("请输入 9 位识别码或 6 位邀请码"), 6000);
    }
}

void ConnectFlow::startConnect(const QString& sig, const QString& mode, const QString& name) {
    // Only one attempt at a time: a second request gets a status message and is not queued.
    if (connecting) {
        w_->showStatus(QStringLiteral("正在连接中,请稍候"), 6000);
        return;
    }
    if (w_->sessionHub->inSession()) {
        // Captured so that an answer given after a logout does nothing.
        const int epoch = w_->loginEpoch();
        plainQuestion(w_, w_->windowTitle(),
                      QStringLiteral("当前会话将被关闭,继续连接 %1?").arg(name),
                      [this, epoch, sig, mode, name] {
                          // The login ended, or another attempt began, meanwhile.
                          if (epoch != w_->loginEpoch() || connecting)
                              return;
                          // Checked again: the session may have ended while the question was open.
                          if (w_->sessionHub->inSession())
                              w_->sessionHub->hangup(QStringLiteral("controller_closed"));
                          requestIntent(sig, mode, name);
                      });
        return;
    }
    requestIntent(sig, mode, name);
}

void ConnectFlow::requestIntent(const QString& sig, const QString& mode, const QString& name) {
    // Set before the request goes out, so startConnect refuses new attempts while it is in flight.
    // The last* fields feed self-heal and server-error handling.
    connecting = true;
    lastTarget = sig;
    lastMode = mode;
    lastName = name;
    // A zero timeout keeps the message until another status replaces it.
    w_->showStatus(QStringLiteral("正在申请授权:%1 …").arg(name), 0);
    const int epoch = w_->loginEpoch();
    w_->restClient->postJson(
        QStringLiteral("/api/v1/ctrl/connect-intents"),
        QJsonObject{{QStringLiteral("device_id"), sig}, {QStringLiteral("mode"), mode}}, this,
        [this, epoch, sig, mode, name](const RestReply& reply) {
            // A reply that arrives after logout belongs to a login that has ended; it is only
            // logged.
            if (epoch != w_->loginEpoch()) {
                w_->appendLog(QStringLiteral("丢弃上次登录的授权答复 device=") + sig);
                return;
            }
            onIntentReply(reply, sig, mode, name);
        });
}

void ConnectFlow::onIntentReply(const RestReply& reply, const QString& sig, const QString& mode,
                                const QString& name) {
    // connecting is cleared before the prompt, so the prompt's answer can start the attempt again
    // through placeCall.
    if (reply.status == 404) {
        connecting = false;
        promptPassword(sig, mode, name);
        return;
    }
    if (!reply.ok) {
        connecting = false;
        const QString text = QStringLiteral("无法发起远程:") + reply.error;
        // The status line follows once the warning is closed.
        plainWarning(w_, w_->windowTitle(), text, [this, text] { w_->showStatus(text, 6000); });
        return;
    }
    const QJsonObject o = reply.json.toObject();
    const QString status = str(o, "status");
    // The server may name a device id; when it does, that id replaces the requested one.
    const QString target = str(o, "device_sig_id").isEmpty() ? sig : str(o, "device_sig_id");
    if (status == QLatin1String("approved")) {
        // Approved: call at once with the returned device password and grant, without a ticket.
        placeCall(target, mode, str(o, "device_password"), str(o, "grant"), 0);
    } else if (status == QLatin1String("pending")) {
        // A missing or non-numeric authz_id reaches the dialog as 0.
        openAuthWait(toInt64(o.value(QLatin1String("authz_id"))), str(o, "approver_name"), target,
                     mode, name);
    } else {
        connecting = false;
        w_->showStatus(QStringLiteral("授权状态未知:") + status, 6000);
    }
}

void ConnectFlow::promptPassword(const QString& sig, const QString& mode, const QString& name) {
    const int epoch = w_->loginEpoch();
    // Deleted when closed; its label is forced to plain text below.
    auto* dlg = new QInputDialog(w_);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setWindowTitle(QStringLiteral("直接连接"));
    dlg->setLabelText(QStringLiteral("%1 不在授权体系内,请输入设备密码直连:").arg(name));
    dlg->setTextEchoMode(QLineEdit::Password);
    // The name may come from the server: the prompt shows it as plain text.
    if (auto* label = dlg->findChild<QLabel*>())
        label->setTextFormat(Qt::PlainText);
    connect(dlg, &QInputDialog::finished, this, [this, dlg, epoch, sig, mode](int result) {
        const QString text = dlg->textValue();
        // connecting was cleared in onIntentReply, so another attempt can begin while this prompt
        // is open; that attempt makes this answer stale.
        if (epoch != w_->loginEpoch() || connecting) {
            // The login ended, or another attempt began, while the prompt was open.
            w_->appendLog(QStringLiteral("丢弃过期的设备密码输入 device=") + sig);
            return;
        }
        if (result != QDialog::Accepted || text.isEmpty()) {
            w_->showStatus(QStringLiteral("已取消"), 6000);
            return;
        }
        // The attempt resumes only now, with the typed password and no grant.
        connecting = true;
        placeCall(sig, mode, text, QString(), 0);
    });
    dlg->open();
}

void ConnectFlow::openAuthWait(qint64 authzId, const QString& approverName, const QString& sig,
                               const QString& mode, const QString& name) {
    // Any earlier wait dialog is detached and closed first, so only the newest one reports back.
    closeWaitDialog();
    connecting = true;
    w_->showStatus(QStringLiteral("等待授权…"), 0);
    auto* dlg = new AuthWaitDialog(w_->restClient, authzId, approverName, name, w_);
    // A QPointer: it becomes null once the dialog is deleted, which closeWaitDialog checks.
    waitDialog_ = dlg;
    const int epoch = w_->loginEpoch();
    connect(dlg, &AuthWaitDialog::approved, this,
            [this, epoch, sig, mode](const QString& grant, const QString& password,
                                     const QString& sigId) {
                // An approval that arrives in a later login is dropped. The dialog's device id,
                // when it gives one, wins over the requested id.
                if (epoch == w_->loginEpoch())
                    placeCall(sigId.isEmpty() ? sig : sigId, mode, password, grant, 0);
            });
    connect(dlg, &AuthWaitDialog::failed, this, [this, epoch](const QString& why) {
        if (epoch != w_->loginEpoch())
            return;
        // A failed wait ends the attempt, so a new connect can start.
        connecting = false;
        w_->showStatus(why, 6000);
    });
    dlg->show();
}

void ConnectFlow::placeCall(const QString& sig, const QString& mode, const QString& devicePassword,
                            const QString& grant, qint64 ticketId) {
    // Recorded here so the call timer and self-heal refer to the device actually called, which may
    // be a server-given id.
    lastTarget = sig;
    if (w_->signaling->isConnected()) {
        connecting = true;
        w_->showStatus(QStringLiteral("正在连接设备 %1 …").arg(sig), 0);
        const QString name = w_->accountName();
        w_->sessionHub->callDevice(sig, mode, devicePassword,
                                   name.isEmpty() ? QStringLiteral("运维") : name, grant, ticketId);
        // Read right after the call: it ties the timer to this call and no later one.
        const QString callId = w_->sessionHub->pendingCallId();
        QTimer::singleShot(kCallTimeoutMs, this,
                           [this, sig, callId] { onCallTimeout(sig, callId); });
        return;
    }
    // Signalling is down, so the call is stored and placed again by onSignalingConnected.
    // parkSerial_ numbers each parking, so only the newest park's timer can cancel it.
    pendingCall = CtlWindow::PendingCall{sig, mode, devicePassword, grant, ticketId, true};
    const int serial = ++parkSerial_;
    w_->showStatus(QStringLiteral("信令未连接,连上后自动呼叫…"), 0);
    w_->signaling->reconnectNow();
    QTimer::singleShot(kCallTimeoutMs, this, [this, serial] { onParkTimeout(serial); });
}

void ConnectFlow::onCallTimeout(const QString& sig, const QString& callId) {
    SessionHub* hub = w_->sessionHub;
    // Only the call this timer was started for: a newer call to the same
    // device has another call id.
    if (!connecting || hub->pendingPeer.isEmpty() || sig != lastTarget ||
        hub->pendingCallId() != callId)
        return;
    hub->pendingPeer.clear();
    connecting = false;
    w_->showStatus(QStringLiteral("连接超时:对方无应答"), 6000);
}

void ConnectFlow::onParkTimeout(int serial) {
    // Does nothing if the parked call was already placed, was reset, or was replaced by a later
    // park.
    if (!pendingCall.pending || serial != parkSerial_)
        return;
    pendingCall = CtlWindow::PendingCall{};
    connecting = false;
    w_->showStatus(QStringLiteral("连接超时:对方无应答"), 6000);
}

void ConnectFlow::onSignalingConnected() {
    if (pendingCall.pending) {
        // Copied and cleared before placeCall, which parks it again if signalling is still down.
        const CtlWindow::PendingCall c = pendingCall;
        pendingCall = CtlWindow::PendingCall{};
        placeCall(c.sig, c.mode, c.devicePassword, c.grant, c.ticketId);
        return;
    }
    RemoteSessionWindow* win = w_->sessionHub->window();
    // After a reconnect, a session with no frame for at least 5000 ms is healed; unlike the
    // refresh tick, this path does not check healCount.
    if (win && win->msSinceLastFrame() > 4999)
        healSession();
}

void ConnectFlow::onRefreshTick() {
    w_->refreshCafes();
    RemoteSessionWindow* win = w_->sessionHub->window();
    // On every refresh tick the cafés reload. If signalling is up and a session has had no frame
    // for at least 15000 ms, it is healed, at most three times after each operator-started
    // connect.
    if (win && w_->signaling->isConnected() && win->msSinceLastFrame() > 14999 && healCount < 3)
        healSession();
}

void ConnectFlow::healSession() {
    // Nothing to heal without an earlier target, or while an attempt is already running.
    if (lastTarget.isEmpty() || connecting)
        return;
    ++healCount;
    w_->appendLog(
        QStringLiteral("🩹 会话断流自愈(第 %1 次):重新申请授权并呼叫 %2")
            .arg(healCount)
            .arg(lastTarget));
    // Hung up first because startConnect otherwise stops to ask the operator before replacing a
    // running session.
    w_->sessionHub->hangup(QStringLiteral("controller_closed"));
    startConnect(lastTarget, lastMode.isEmpty() ? QStringLiteral("control") : lastMode, lastName);
}

void ConnectFlow::onSessionStarted(const QString& peer, const QString& mode) {
    // The attempt is over once the session runs; the shown name falls back to the peer id.
    connecting = false;
    w_->showStatus(QStringLiteral("会话进行中:%1(%2)")
                       .arg(lastName.isEmpty() ? peer : lastName, modeLabel(mode)),
                   0);
}

void ConnectFlow::onSessionEnded(const QString& reason) {
    if (reason == QLatin1String("taken_over"))
        w_->showStatus(QStringLiteral("🔀 已被接管:另一台设备连接了该目标"), 6000);
    else
        w_->showStatus(QStringLiteral("会话结束"), 6000);
    // Reloads the authorization log once the session has ended.
    w_->refreshLogs();
}

void ConnectFlow::onCallRejected(const QString& reason) {
    // A refused call ends the attempt; the reason is turned into user text by rejectReasonText.
    connecting = false;
    const QString text = QStringLiteral("连接失败:") + rejectReasonText(reason);
    // The status follows once the warning is closed.
    plainWarning(w_, w_->windowTitle(), text, [this, text] { w_->showStatus(text, 6000); });
}

void ConnectFlow::onServerError(const QJsonObject& payload) {
    const QString code = str(payload, "code");
    const QString msg = str(payload, "msg");
    w_->appendLog(
        QStringLiteral("⚠ 服务器: %1 — %2").arg(clippedLogText(code), clippedLogText(msg)));
    SessionHub* hub = w_->sessionHub;
    // The approval wait belongs to a call in flight; a late or stray refusal opens none.
    if (code == QLatin1String("AUTHZ_REQUIRED") && !hub->pendingPeer.isEmpty()) {
        hub->pendingPeer.clear();
        bool ok = false;
        // msg is read as a decimal authorization id; a non-number or a value of 0 or below falls
        // through to the generic failure below.
        const qint64 id = msg.toLongLong(&ok);
        if (ok && id > 0 && !lastTarget.isEmpty()) {
            openAuthWait(id, QString(), lastTarget,
                         lastMode.isEmpty() ? QStringLiteral("control") : lastMode, lastName);
            return;
        }
    }
    const QString shown = msg.isEmpty() ? code : msg;
    // An error during a call or an attempt ends it with a warning; otherwise it is only shown as a
    // status.
    if (!hub->pendingPeer.isEmpty() || connecting) {
        hub->pendingPeer.clear();
        endAttempt();
        plainWarning(w_, w_->windowTitle(), QStringLiteral("连接失败:") + shown,
                     [this, shown] { w_->showStatus(QStringLiteral("服务器:") + shown, 6000); });
        return;
    }
    w_->showStatus(QStringLiteral("服务器:") + shown, 6000);
}

void ConnectFlow::endAttempt() {
    connecting = false;
    // Also closes the wait dialog, so its later answer cannot restart the ended attempt.
    closeWaitDialog();
}

void ConnectFlow::reset() {
    endAttempt();
    // A park timer that fires later finds pending false and does nothing.
    pendingCall = CtlWindow::PendingCall{};
}

void ConnectFlow::closeWaitDialog() {
    if (!waitDialog_)
        return;
    // Silently: the attempt it reported to has already ended.
    disconnect(waitDialog_, nullptr, this, nullptr);
    // Reaches only a live dialog: waitDialog_ is null once the dialog is gone.
    waitDialog_->close();
}

}  // namespace vexora
