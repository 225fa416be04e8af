#pragma once

#include "tests/server/RestServer.h"
#include "tests/server/ServerState.h"
#include "tests/server/SignalServer.h"
#include "tests/server/UdpRelay.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QString>

namespace vexora::testserver {

// The whole test server in one process: HTTPS REST and test control, secure
// WebSocket signalling and the UDP relay, sharing one state.
class TestServer : public QObject {
    Q_OBJECT
public:
    struct Options {
        QHostAddress address = QHostAddress::LocalHost;
        quint16 restPort = 0;  // 0: any free port
        quint16 wsPort = 0;
        quint16 relayPort = 0;
        QString certFile;  // PEM certificate (chain) of the server
        QString keyFile;   // PEM private key
        QString seedFile;  // JSON object merged into the state; optional
        // Signalling over plain "ws://" instead of "wss://".
        bool plainSignalling = false;
    };

    explicit TestServer(QObject* parent = nullptr);

    bool start(const Options& options, QString* error);

    // {"rest": port, "ws": port, "relay": port, "host": address}
    QJsonObject ports() const;

private:
    void addApiRoutes();
    void addControlRoutes();
    void addSignalControlRoutes();
    void addRelayControlRoutes();
    void addOperatorRoutes();
    void addIntentRoutes();
    void addCafeRoutes();
    // The first account whose `key` equals `value`; empty when none.
    QJsonObject accountWhere(const char* key, const QString& value) const;
    // A successful login of `account`, with a freshly minted bearer token.
    HttpResponse loginReply(const QJsonObject& account);
    void setQrState(const QString& qid, const QJsonObject& qr);

    // Work of the operators (AuthzApi.cpp, WorkApi.cpp): approvals, help
    // tickets, colleagues and invitations over the state keys "device_info",
    // "authz", "help_tickets", "invites" (see README.md).
    void addAuthzRoutes();
    void addTicketRoutes();
    void addInviteRoutes();
    void addWorkControlRoutes();
    // The account whose bearer token the request carries; empty when none.
    QJsonObject accountOf(const HttpRequest& r) const;
    QJsonObject deviceInfo(const QString& sig) const;
    bool guarded(const QString& sig) const;
    // Opens a request for `requester` to reach a guarded device and tells the
    // approver; the intent reply {"status": "pending", "authz_id", "approver_name"}.
    QJsonObject pendingIntent(const QJsonObject& requester, const QString& sig,
                              const QString& mode);
    qint64 openAuthz(const QJsonObject& requester, const QString& sig, const QString& mode);
    // The request with its state as of now (a passed "expires_at" is a time-out).
    QJsonObject authzNow(const QString& id);
    void setAuthz(const QString& id, const QJsonObject& record);
    // A fresh id for requests, tickets and invitations, kept in the state so
    // that a restarted server goes on counting.
    qint64 nextWorkId();
    // A one-time grant that makes a call "authz_verified".
    QString mintGrant(const QString& what);
    void notifyAccount(const QJsonObject& account, const QJsonObject& message);
    void notifyOperators(const QJsonObject& message);
    QJsonArray tickets() const;
    void setTickets(const QJsonArray& tickets);
    // The signalling id of a ticket's device. The agent's side calls it
    // "device_id", the operators' side "device_sig_id"; a ticket the agent
    // opens has both, one seeded or opened by test control may have either.
    static QString ticketDevice(const QJsonObject& ticket);
    HttpResponse claimTicket(const HttpRequest& r);
    HttpResponse changeTicket(const QString& id, const QJsonObject& changes);
    HttpResponse createInvite(const HttpRequest& r);
    HttpResponse acceptInvite(const HttpRequest& r);
    void addAgentRoutes();
    // Authorisation log (AuthLogApi.cpp): entries newest first.
    void addAuthLogRoutes();
    void recordAuthLog(const QJsonObject& entry);
    HttpResponse registerAgent(const HttpRequest& r);
    HttpResponse createHelpTicket(const HttpRequest& r);
    HttpResponse currentHelpTicket(const HttpRequest& r);
    HttpResponse cancelHelpTicket(const HttpRequest& r);
    bool setHelpTicketStatus(qint64 id, const QString& status);

    ServerState state_;
    UdpRelay relay_;
    SignalServer signal_;
    RestServer rest_;
    QHostAddress address_;
    quint16 restPort_ = 0;
    quint16 wsPort_ = 0;
    int logins_ = 0;
    int qrCodes_ = 0;
    bool plainSignalling_ = false;
    QJsonArray agentLogs_;  // each POST /api/v1/agent/log
};

}  // namespace vexora::testserver
