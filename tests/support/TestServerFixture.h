#pragma once

#include "tests/support/TestCa.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <functional>
#include <memory>

class QNetworkAccessManager;

namespace vexora::test {

// Runs vexora-testserver (path from VEXORA_TESTSERVER) on free loopback ports
// with a certificate from its own TestCa, and talks to its test-control
// interface. Stops the server when destroyed.
class TestServerFixture {
public:
    TestServerFixture();
    ~TestServerFixture();
    TestServerFixture(const TestServerFixture&) = delete;
    TestServerFixture& operator=(const TestServerFixture&) = delete;

    // `seed` is merged into the server's state. False with error() set on failure.
    bool start(const QJsonObject& seed = {});
    // Before start(): the address that every listener binds (default 127.0.0.1),
    // e.g. "0.0.0.0" inside a private network namespace so that other namespaces
    // reach the relay. Control requests still go to 127.0.0.1.
    void setBindAddress(const QString& address) { bindAddress_ = address; }
    // Before start(): a further address that the server certificate names, for
    // clients that reach the server there (e.g. the hub of network namespaces).
    void addCertificateIp(const QString& ip) { certIps_.append(ip); }
    // Before start(): signalling over plain "ws://" (REST stays HTTPS).
    void setPlainSignalling(bool plain) { plainSignalling_ = plain; }
    void stop();
    // Stops the server and starts it again on the same ports with the same
    // certificate and the state it had (GET /test/state); connections, captures
    // and relay tokens are lost, as in a real restart. False with error() set.
    // `whileDown` runs between the stop and the start, e.g. to see clients fail.
    bool restart(const std::function<void()>& whileDown = {});
    bool running() const;
    // Freezes the server process (SIGSTOP) or lets it run on (SIGCONT): its
    // sockets stay open but nothing is read, so clients' sends back up. Test
    // control requests made while it is frozen fail after their time-out.
    bool pause();
    bool resume();
    bool paused() const { return paused_; }
    // The server's process id (0 when not running), e.g. for a SIGCONT sent
    // from another thread while this one is blocked.
    qint64 pid() const { return running() ? proc_->processId() : 0; }
    QString error() const { return error_; }

    QString host() const { return QStringLiteral("127.0.0.1"); }
    QString apiUrl() const;  // "https://127.0.0.1:<rest>"
    QUrl signalUrl() const;  // "wss://127.0.0.1:<ws>/ws" ("ws://" when plain)
    quint16 restPort() const { return restPort_; }
    quint16 wsPort() const { return wsPort_; }
    quint16 relayPort() const { return relayPort_; }
    QString caPath() const { return ca_.caCertPath(); }

    // Makes the clients trust the fixture's CA: writes a "cafe.json" with
    // "ca_file" (plus `extra` keys; a "ca_file" there wins) beside a made-up AppImage path and
    // points APPIMAGE at it until untrustCa() or destruction.
    void trustCa(const QJsonObject& extra = {});
    void untrustCa();

    // Test control (synchronous). The reply's JSON object; empty with error()
    // set when the request failed.
    QJsonObject controlGet(const QString& path);
    QJsonObject controlPost(const QString& path, const QJsonObject& body = {});

    QJsonArray requests() {
        return controlGet(QStringLiteral("/test/requests"))
            .value(QLatin1String("requests"))
            .toArray();
    }
    // Whether every logged request to `path` carried an "authorization" header
    // that starts with `prefix`.
    bool requestsAuthorized(const QString& path, const QString& prefix);
    QJsonArray wsClients() {
        return controlGet(QStringLiteral("/test/ws/clients"))
            .value(QLatin1String("clients"))
            .toArray();
    }
    QJsonArray wsMessages() {
        return controlGet(QStringLiteral("/test/ws/messages"))
            .value(QLatin1String("messages"))
            .toArray();
    }
    QJsonArray wsFrames() {
        return controlGet(QStringLiteral("/test/ws/frames"))
            .value(QLatin1String("frames"))
            .toArray();
    }
    // The registered client with that id ({"device_id", "origin", "hello", ...}); empty when none.
    QJsonObject wsClient(const QString& deviceId);
    // The hellos with `deviceId` among the signalling messages received since the last clear.
    int wsHellos(const QString& deviceId);
    // The "relay" that delivered calls carry (see /test/ws/relay in tests/server/README.md).
    bool setRelayOverride(const QJsonObject& o) {
        return controlPost(QStringLiteral("/test/ws/relay"), o).value(QLatin1String("ok")).toBool();
    }
    // A fresh relay token that the UDP relay accepts.
    QByteArray relayToken();
    // The relay's drop rules ({"type", "id", "index", "copy"} each); empty clears.
    // Restarts the relay's per-type counts, which relayTypeCount() reads.
    bool setRelayDrops(const QJsonArray& rules);
    qint64 relayTypeCount(int packetType);

private:
    QJsonObject control(const QByteArray& method, const QString& path, const QJsonObject& body);

    TestCa ca_;
    std::unique_ptr<QProcess> proc_;
    std::unique_ptr<QNetworkAccessManager> nam_;
    std::unique_ptr<QTemporaryDir> trustDir_;
    QByteArray oldAppImage_;
    bool hadAppImage_ = false;
    quint16 restPort_ = 0;
    quint16 wsPort_ = 0;
    quint16 relayPort_ = 0;
    QString bindAddress_;
    QStringList certIps_;
    bool plainSignalling_ = false;
    bool paused_ = false;
    bool samePorts_ = false;  // restart(): bind the ports of the last run
    QString error_;
};

}  // namespace vexora::test
