#pragma once

#include "core/App.h"
#include "session/PendingSignals.h"
#include "session/RemoteSessionWindow.h"
#include "session/SenderRule.h"
#include "session/StrangerLogLimit.h"
#include "session/host/AccessPolicy.h"
#include "session/host/ControllerWatch.h"
#include "session/host/PasswordGuessLimiter.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>

class QTimer;

namespace vexora {

class SessionServices;
class Signaling;

// Turns signalling messages into remote sessions; one per process, made by the
// main window as a Qt child. It is the one subscriber of the signalling
// client's messages and dispatches them by type, "signal" kind and call id. It
// holds the one current session: the peer, the call id, the mode and the
// session window (none for a file-only session). On the controller it places
// calls; on the agent it answers them by the access policy and hosts.
//
// Threads: GUI thread only; it takes no lock. Senders are checked against
// "from", which the server writes (SenderRule).
class SessionHub : public QObject {
    Q_OBJECT
public:
    SessionHub(Signaling* sig, AppRole role, QObject* parent);
    // Releases only its own data: no bye, no upload, no signal (see hangup).
    ~SessionHub() override;

    void setAccessPolicy(bool acceptCalls, const QString& devicePassword);
    // The steady clock (ms) of the password lock-outs and of the controllers'
    // silence; tests move it.
    void setSteadyClock(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }
    bool inSession() const;
    void callDevice(const QString& peer, const QString& mode, const QString& password,
                    const QString& fromName, const QString& grant, qint64 ticketId);
    // When it returns, the byes and the log upload are handed to signalling and
    // sessionEnded has been emitted; the window goes on the next event-loop turn.
    void hangup(const QString& reason);

    // The callee of the call in flight; emptied when the call is answered. The
    // controller empties it itself to abandon a call.
    QString pendingPeer;
    // The call id of that call, for the owner's own time-out.
    const QString& pendingCallId() const { return pendingCallId_; }

    RemoteSessionWindow* window() const { return window_.data(); }
    AppRole role() const { return role_; }
    const QString& peerId() const { return peerId_; }
    const QString& callId() const { return callId_; }
    const QString& mode() const { return mode_; }
    int fileChannelCount() const { return int(fileChannels_.size()); }
    // Extra file channels of the session: call id -> controller id.
    const QHash<QString, QString>& fileChannels() const { return fileChannels_; }

    // Clipboard, remote execution and the remote file system (SessionServices).
    bool isSessionPeer(const QString& from) const;
    // Whether a line caused by `party` (a message's "from" or "to") may be
    // written: always for the session's parties, the callee of the call in
    // flight and the server (empty); for anyone else within StrangerLogLimit,
    // and the lines left out are counted in one line kStrangerNoteMs later.
    bool logsParty(const QString& party);
    static constexpr int kStrangerNoteMs = 10000;
    // A controller check that comes this much later than the last one: this
    // thread was busy, and nobody could be heard meanwhile.
    static constexpr int kLateCheckMs = 5000;
    void onServiceRequest(const QString& type, const QJsonObject& payload);
    void pushClipboard();
    const QString& lastClipboardText() const;
    SessionServices* services() const { return services_; }
    int pendingSignalCount() const { return pendingSignals_.size(); }

signals:
    void logLine(QString line);
    void sessionStarted(QString peer, QString peer_name, QString mode);
    void sessionEnded(QString reason);
    void callRejected(QString peer, QString reason);
    void inviteRequested(QString peer_sig_id);
    void serverMessage(QString type, QJsonObject payload);

private slots:
    void onSignalMsg(QString type, QJsonObject payload);

private:
    SessionParties parties() const;
    bool senderAllowed(const QString& type, const QJsonObject& payload) const;

    void onIncomingCall(const QJsonObject& payload);
    void acceptCall(const QJsonObject& payload, const QString& from, const QString& callId,
                    const QString& mode);
    bool callIdInUse(const QString& callId) const;
    void releaseRetiredWindows();
    void countGuess(const QString& from, bool right, std::int64_t nowMs);
    void replyToCall(const QString& to, const QString& callId, bool accepted,
                     const QString& reason = {});
    void onCallResponse(const QJsonObject& payload);
    void startViewer(const QJsonObject& payload, const QString& from);
    void openFileOnlyBrowser();
    RemoteSessionWindow* createWindow(const QString& peer, const QString& callId, bool controlled);
    void applyRelayFromCall(const QJsonObject& payload);
    void holdSignal(PendingSignal s);
    void replayPendingSignals();
    void beginSessionLog(const QString& peer, const QString& callId);

    void endSession(const QString& reason, bool sendBye);
    void uploadSessionLog(const QString& reason);
    void onBye(const QJsonObject& payload);
    void onWindowClosed(RemoteSessionWindow* closed);
    void noteStrangerLines();
    void sendByeTo(const QString& to, const QString& callId, const QString& reason);
    // Every controller of a hosted session (ControllerWatch): those silent too
    // long are dropped, as by a bye of their own, and told.
    void noteControllerHeard(const QJsonObject& payload);
    // Watches the session's controllers as they are now; false when it hosts none.
    bool followControllers();
    void checkController();
    QList<ControllerPeer> watchedControllers() const;
    void probeControllers();
    // Who may take a departing primary's place: an extra heard of lately.
    std::function<bool(const QString& peer)> mayLead() const;
    void dropLostController(const ControllerWatch::Lost& lost);
    void answerLatPing(const QString& to, const QString& callId, const QJsonObject& body);

    void onPeerSignal(const QJsonObject& payload);
    void routeToWindow(const QString& kind, const QJsonObject& payload, const QString& from,
                       const QString& callId);
    void onPushMsg(const QJsonObject& payload);

    QPointer<Signaling> sig_;  // not owned; its owner may delete it before the hub
    AppRole role_;
    QPointer<QObject> owner_;
    QPointer<RemoteSessionWindow> window_;  // not owned: released by endSession
    // Ended windows not yet deleted; at most one is left when a call is accepted.
    QList<QPointer<RemoteSessionWindow>> retired_;
    AccessPolicy policy_;
    PasswordGuessLimiter guesses_;
    std::function<std::int64_t()> clock_;
    QTimer* controllerCheck_;  // Qt child; runs while hosting
    ControllerWatch watch_;
    bool hearsAgain_ = false;  // the link heard again since the last check
    QElapsedTimer checked_;    // real time since the last check, whatever clock_ says
    QString peerId_;
    QString callId_;
    QString mode_;
    QString peerName_;
    QString pendingMode_;
    QString pendingCallId_;
    SessionServices* services_;             // Qt child
    QHash<QString, QString> fileChannels_;  // call id -> controller id
    qint64 logStartOffset_ = -1;
    QString logPeerId_;
    QString logCallId_;
    PendingSignals pendingSignals_;
    StrangerLogLimit strangerLog_;
    QTimer* strangerNote_;  // Qt child; runs while stranger lines are left out
};

}  // namespace vexora
