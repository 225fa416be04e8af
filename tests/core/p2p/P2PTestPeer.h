#pragma once

#include "core/p2p/P2PTransport.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <optional>

namespace vexora::test {

// A transport with every report recorded (callbacks run on the transport's
// thread, so the records are guarded). The STUN list starts empty: tests that
// want STUN name their own server.
class P2PTestPeer {
public:
    P2PTestPeer();

    QStringList logs() const;
    int logCount(const QString& part) const;
    bool logged(const QString& part) const { return logCount(part) > 0; }
    QList<P2PState> states() const;
    QList<QJsonObject> payloads() const;
    P2PState state() const { return t.state(); }

    // The payload that hands this transport to a peer at `ip` and its bound port.
    QJsonObject candidateAt(const QString& ip) const;

private:
    mutable std::mutex mutex_;
    QStringList logs_;
    QList<P2PState> states_;
    QList<QJsonObject> payloads_;

public:
    P2PTransport t;  // last: stopped before the records go
};

// A plain UDP socket that plays a peer, a relay or a third party in tests.
class RawUdp {
public:
    struct Datagram {
        QByteArray data;
        QString ip;
        quint16 port = 0;
    };

    explicit RawUdp(const QString& ip = QStringLiteral("127.0.0.1"), quint16 port = 0);
    ~RawUdp();
    RawUdp(const RawUdp&) = delete;
    RawUdp& operator=(const RawUdp&) = delete;

    QString ip() const { return ip_; }
    quint16 port() const { return port_; }
    bool ok() const { return fd_ >= 0; }
    void send(const QByteArray& data, const QString& ip, quint16 port) const;
    std::optional<Datagram> receive(int timeoutMs) const;
    // The next datagram of packet `type` within `timeoutMs`, others skipped.
    std::optional<Datagram> receiveType(int type, int timeoutMs) const;
    void drain() const;

    static QByteArray packet(int type, quint32 id, const QByteArray& payload = {}, int index = 0,
                             int count = 1);
    static QByteArray probe(int type, quint32 id);    // Probe or ProbeReply with the id as payload
    static quint32 idOf(const QByteArray& datagram);  // the header id

private:
    int fd_ = -1;
    QString ip_;
    quint16 port_ = 0;
};

// Plain sockets on loopback that play the peer of one transport. Answers go
// to the transport at 127.0.0.1 and `transportPort`.

// The payload that announces every socket of `rs` as a candidate of the peer.
QJsonObject candidatesOf(const QList<const RawUdp*>& rs, const QString& feat = {});
// Reads what `r` receives for `ms` (or until `until` holds), answering every
// probe when `answer` is set. Returns the number of probes seen.
int pump(const RawUdp& r, quint16 transportPort, int ms, bool answer,
         const std::function<bool()>& until = {});
// Answers the probes that reach any socket of `rs` (each answer from the socket
// that was probed) for `ms` or until `until` holds; the number answered per socket.
QList<int> serve(const QList<const RawUdp*>& rs, quint16 transportPort, int ms,
                 const std::function<bool()>& until = {});
// Waits for the answer to probe `id` sent from `r`: everything `r` sent before
// has then been handled.
bool waitForReply(const RawUdp& r, quint32 id, int ms);
// Starts `p` with `r` as its only peer candidate and connects it by answering.
bool connectTo(P2PTestPeer& p, const RawUdp& r, int ms);

}  // namespace vexora::test
