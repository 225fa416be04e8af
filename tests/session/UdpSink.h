#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUdpSocket>

#include <memory>

namespace vexora::test {

// Loopback UDP sockets that stand for a peer's candidates: a transport that
// took a candidate probes it, so a datagram arriving here shows which
// candidates reached the transport.
class UdpSink {
public:
    explicit UdpSink(int count);

    quint16 port(int i) const { return sockets_.at(i)->localPort(); }
    int count() const { return int(sockets_.size()); }
    // Datagrams received by socket i so far (reads what is waiting).
    int received(int i);
    // The candidate payload ("ice") that names socket i alone.
    QJsonObject candidate(int i) const;

private:
    std::vector<std::unique_ptr<QUdpSocket>> sockets_;
    std::vector<int> counts_;
};

}  // namespace vexora::test
