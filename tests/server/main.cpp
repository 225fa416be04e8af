// vexora-testserver: the REST, signalling and relay peer of the integration
// tests and the local demo. Prints one line "VEXORA_TESTSERVER_READY {ports}"
// on standard output once every port listens.
#include "tests/server/TestServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QSocketNotifier>

#include <unistd.h>
#include <csignal>
#include <cstdio>

using vexora::testserver::TestServer;

namespace {

// The self-pipe: the signal handler writes to end 1, and the event loop watches end 0.
int gSignalPipe[2] = {-1, -1};

void onTerminate(int) {
    const char c = 1;
    // write is async-signal-safe and Qt calls are not, so the handler only posts one byte. The
    // byte is never read, because the loop quits on the first wake-up.
    [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &c, 1);
}

// SIGTERM and SIGINT end the event loop, so the server shuts down in order
// (and the sanitizers of a test build can check it).
void quitOnTerminate(QCoreApplication& app) {
    // If the pipe cannot be made, no handler is installed and SIGTERM and SIGINT keep their
    // default action.
    if (::pipe(gSignalPipe) != 0)
        return;
    // Parented to app so it lives as long as the event loop it wakes.
    auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    // The handler is installed only after the notifier exists, so the pipe always has a reader
    // when a signal arrives.
    struct sigaction sa = {};
    sa.sa_handler = onTerminate;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vexora-testserver"));
    quitOnTerminate(app);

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
    const QCommandLineOption plainWs(
        QStringLiteral("plain-ws"),
        QStringLiteral("Signalling over plain ws:// (REST stays HTTPS)."));
    p.addOptions({host, restPort, wsPort, relayPort, cert, key, seed, plainWs});
    // Handles --help and rejects unknown options, ending the process before any server starts.
    p.process(app);

    TestServer::Options o;
    // An unparsable address gives a null QHostAddress, which the check below rejects.
    o.address = QHostAddress(p.value(host));
    bool okRest = false, okWs = false, okRelay = false;
    // toUInt sets the ok flag to false for text that is not a number, such as "abc".
    o.restPort = quint16(p.value(restPort).toUInt(&okRest));
    o.wsPort = quint16(p.value(wsPort).toUInt(&okWs));
    o.relayPort = quint16(p.value(relayPort).toUInt(&okRelay));
    o.certFile = p.value(cert);
    o.keyFile = p.value(key);
    o.seedFile = p.value(seed);
    o.plainSignalling = p.isSet(plainWs);
    if (o.address.isNull() || !okRest || !okWs || !okRelay || o.certFile.isEmpty() ||
        o.keyFile.isEmpty()) {
        std::fprintf(stderr,
                     "vexora-testserver: --cert and --key are required; ports and "
                     "address must be valid\n");
        // Exit status 2 means bad arguments, and 1 means the server failed to start.
        return 2;
    }

    TestServer server;
    QString error;
    if (!server.start(o, &error)) {
        std::fprintf(stderr, "vexora-testserver: %s\n", qPrintable(error));
        return 1;
    }
    // Compact JSON keeps the ports on the single ready line that tests wait for.
    std::printf("VEXORA_TESTSERVER_READY %s\n",
                QJsonDocument(server.ports()).toJson(QJsonDocument::Compact).constData());
    // Flushed at once, because stdout sent to a pipe is fully buffered and the line could
    // otherwise sit in the buffer.
    std::fflush(stdout);
    // Runs until the self-pipe notifier calls quit after SIGTERM or SIGINT.
    return app.exec();
}
