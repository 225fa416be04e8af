#pragma once

#include <QAbstractSocket>
#include <QDate>
#include <QList>
#include <QSslError>
#include <QString>

namespace vexora {

// Why the signalling client is not connected, in words for the person at the
// computer (the windows show it while offline). Each function gives one text,
// naming the server by `host`; an empty text means "no cause known".
class ConnectionProblem {
public:
    // A failed connection attempt as the socket reports it. A TLS failure is
    // described by fromSslErrors instead (its socket error says only that the
    // handshake failed).
    static QString fromSocketError(QAbstractSocket::SocketError error, const QString& host,
                                   const QString& errorString);
    // The certificate errors of an attempt; `today` is the computer's date,
    // shown when the certificate's dates point at a wrong clock.
    static QString fromSslErrors(const QList<QSslError>& errors, const QDate& today);
    // The server closed the connection with `code` and `reason`: a refusal of
    // this computer's login (policy or authorisation codes), else empty.
    static QString fromClose(int code, const QString& reason);
    // An attempt that got no answer within its limit, still looking up the
    // server's name (`lookingUp`) or connecting.
    static QString attemptUnanswered(const QString& host, bool lookingUp);
    // An open connection that carried nothing back for too long.
    static QString silent(const QString& host);
};

}  // namespace vexora
