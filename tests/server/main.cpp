// vexora-testserver: the REST, signalling and relay peer of the integration
// tests and the local demo. Prints one line "VEXORA_TESTSERVER_READY {ports}"
// on standard output once every port listens.
#include "tests/server/TestServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>

#include <cstdio>

using vexora::testserver::TestServer;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vexora-testserver"));

    QCommandLineParser p;
    p.setApplicationDescription(
        QStringLiteral("Test server: HTTPS REST, WSS signalling, UDP relay"));
    p.addHelpOption();
    const QCommandLineOption host(QStringLiteral("host"),
                                  QStringLiteral("Address to bind (default 127.0.0.1)."),
                                  QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption restPort(QStringLiteral("rest-port"),
                                      QStringLiteral("HTTPS port (0: any free port)."),
                                      QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption wsPort(QStringLiteral("ws-port"),
                                    QStringLiteral("Secure WebSocket port (0: any)."),
                                    QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption relayPort(QStringLiteral("relay-port"),
                                       QStringLiteral("UDP relay port (0: any)."),
                                       QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption cert(QStringLiteral("cert"),
                                  QStringLiteral("PEM certificate chain of the server."),
                                  QStringLiteral("file"));
    const QCommandLineOption key(QStringLiteral("key"),
                                 QStringLiteral("PEM private key of the server."),
                                 QStringLiteral("file"));
    const QCommandLineOption seed(QStringLiteral("seed"),
                                  QStringLiteral("JSON seed file of the state."),
                                  QStringLiteral("file"));
    p.addOptions({host, restPort, wsPort, relayPort, cert, key, seed});
    p.process(app);

    TestServer::Options o;
    o.address = QHostAddress(p.value(host));
    bool okRest = false, okWs = false, okRelay = false;
    o.restPort = quint16(p.value(restPort).toUInt(&okRest));
    o.wsPort = quint16(p.value(wsPort).toUInt(&okWs));
    o.relayPort = quint16(p.value(relayPort).toUInt(&okRelay));
    o.certFile = p.value(cert);
    o.keyFile = p.value(key);
    o.seedFile = p.value(seed);
    if (o.address.isNull() || !okRest || !okWs || !okRelay || o.certFile.isEmpty() ||
        o.keyFile.isEmpty()) {
        std::fprintf(stderr,
                     "vexora-testserver: --cert and --key are required; ports and "
                     "address must be valid\n");
        return 2;
    }

    TestServer server;
    QString error;
    if (!server.start(o, &error)) {
        std::fprintf(stderr, "vexora-testserver: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("VEXORA_TESTSERVER_READY %s\n",
                QJsonDocument(server.ports()).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    return app.exec();
}
