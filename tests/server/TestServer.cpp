/*
 * Starts the test server: loads the seeded state, TLS certificate and key, then binds the UDP
 * relay, the signalling server and the REST server in that order. Any failure returns false with a
 * message in `error`, leaving parts started before it running. ports reports the addresses
 * actually bound.
 */
#include "tests/server/TestServer.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>

namespace vexora::testserver {
namespace {

// The certificate file may hold a whole PEM chain; the key is tried as RSA first, then as EC.
bool loadTls(const TestServer::Options& o, QSslConfiguration* conf, QString* error) {
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(o.certFile, QSsl::Pem);
    if (chain.isEmpty()) {
        *error = QStringLiteral("no certificate in %1").arg(o.certFile);
        return false;
    }
    QFile keyFile(o.keyFile);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read key %1").arg(o.keyFile);
        return false;
    }
    const QByteArray pem = keyFile.readAll();
    QSslKey key(pem, QSsl::Rsa, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(pem, QSsl::Ec, QSsl::Pem);
    if (key.isNull()) {
        *error = QStringLiteral("no RSA or EC private key in %1").arg(o.keyFile);
        return false;
    }
    *conf = QSslConfiguration::defaultConfiguration();
    conf->setLocalCertificateChain(chain);
    conf->setPrivateKey(key);
    conf->setPeerVerifyMode(QSslSocket::VerifyNone);  // clients are not asked for certificates
    return true;
}

}  // namespace

TestServer::TestServer(QObject* parent)
    : QObject(parent), signal_(&state_, &relay_), rest_(&state_) {}

bool TestServer::start(const Options& o, QString* error) {
    QSslConfiguration tls;
    // Short-circuits: if the seed file fails, TLS is not read and `error` keeps the state's
    // message.
    if (!state_.load(o.seedFile, error) || !loadTls(o, &tls, error))
        return false;
    address_ = o.address;
    plainSignalling_ = o.plainSignalling;
    // A returned port of 0 is how each start reports that it could not bind.
    if (relay_.start(o.address, o.relayPort) == 0) {
        *error = QStringLiteral("cannot bind the UDP relay to port %1").arg(o.relayPort);
        return false;
    }
    wsPort_ = signal_.start(o.address, o.wsPort, tls, !o.plainSignalling);
    if (wsPort_ == 0) {
        *error = QStringLiteral("cannot listen for signalling on port %1").arg(o.wsPort);
        return false;
    }
    // Routes are added before REST listens, so no request can arrive before its route exists.
    addApiRoutes();
    addAgentRoutes();
    addControlRoutes();
    // REST uses the same certificate and key as the signalling server.
    restPort_ = rest_.start(o.address, o.restPort, tls);
    if (restPort_ == 0) {
        *error = QStringLiteral("cannot listen for REST on port %1").arg(o.restPort);
        return false;
    }
    return true;
}

// Reports the bound ports, not those requested.
QJsonObject TestServer::ports() const {
    return QJsonObject{{QStringLiteral("host"), address_.toString()},
                       {QStringLiteral("rest"), int(restPort_)},
                       {QStringLiteral("ws"), int(wsPort_)},
                       {QStringLiteral("relay"), int(relay_.port())}};
}

void TestServer::addApiRoutes() {
    rest_.addRoute(QStringLiteral("GET"), QStringLiteral("/api/v1/client-version"),
                   RestServer::Auth::None, [this](const HttpRequest&) {
                       return HttpResponse::json(200,
                                                 state_.value(QStringLiteral("client_version")));
                   });
    addOperatorRoutes();
    addAuthLogRoutes();
    addCafeRoutes();
    addTicketRoutes();
    addInviteRoutes();
}

}  // namespace vexora::testserver
