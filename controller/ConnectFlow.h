#pragma once

#include "controller/CtlWindow.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

namespace vexora {

class AuthWaitDialog;

// The steps of the controller window's connect flow: connect intent, password
// prompt, approval wait, placing (or parking) the one call, its time-out, the
// session hub's answers, self-heal of a stalled session, and the server's
// "error" notices. At most one connect attempt runs at a time (`connecting`).
// Every reply, prompt and dialog of an attempt is bound to the login it began
// in (CtlWindow::loginEpoch), and a time-out to its own call.
//
// Threads: GUI thread only.
class ConnectFlow : public QObject {
    Q_OBJECT
public:
    explicit ConnectFlow(CtlWindow* window);

    void onConnectRequested(const QString& sig, const QString& name, const QString& mode);
    void quickConnect(const QString& text);
    void startConnect(const QString& sig, const QString& mode, const QString& name);
    void openAuthWait(qint64 authzId, const QString& approverName, const QString& sig,
                      const QString& mode, const QString& name);
    void placeCall(const QString& sig, const QString& mode, const QString& devicePassword,
                   const QString& grant, qint64 ticketId);
    void onSignalingConnected();
    void onRefreshTick();
    void healSession();
    void onSessionStarted(const QString& peer, const QString& mode);
    void onSessionEnded(const QString& reason);
    void onCallRejected(const QString& reason);
    void onServerError(const QJsonObject& payload);
    // Logout and login: the attempt, its parked call and its wait dialog end.
    void reset();

    bool connecting = false;
    QString lastTarget;
    QString lastMode;
    QString lastName;
    int healCount = 0;
    CtlWindow::PendingCall pendingCall;

    static constexpr int kCallTimeoutMs = 30000;

private:
    void onIntentReply(const RestReply& reply, const QString& sig, const QString& mode,
                       const QString& name);
    // The connect intent of a new attempt, once any running session is to go.
    void requestIntent(const QString& sig, const QString& mode, const QString& name);
    void promptPassword(const QString& sig, const QString& mode, const QString& name);
    void onCallTimeout(const QString& sig, const QString& callId);
    void onParkTimeout(int parkSerial);
    void endAttempt();
    void closeWaitDialog();

    CtlWindow* w_;
    QPointer<AuthWaitDialog> waitDialog_;
    int parkSerial_ = 0;
};

}  // namespace vexora
