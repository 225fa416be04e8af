/*
 * Owns a fixed number of loopback UDP sockets and counts the datagrams each receives. candidate()
 * builds a candidate payload that names exactly one socket.
 */
#include "tests/session/UdpSink.h"

#include <QJsonArray>
#include <QNetworkDatagram>

namespace vexora::test {

// Each socket binds to port 0 on loopback, so the system picks a free port, which port() reads
// back. The counts start at zero.
UdpSink::UdpSink(int count) : counts_(std::size_t(count), 0) {
    for (int i = 0; i < count; ++i) {
        auto s = std::make_unique<QUdpSocket>();
        s->bind(QHostAddress::LocalHost, 0);
        sockets_.push_back(std::move(s));
    }
}

int UdpSink::received(int i) {
    QUdpSocket& s = *sockets_.at(std::size_t(i));
    while (s.hasPendingDatagrams()) {
        // The datagram contents are discarded; only the count matters, and it accumulates over
        // calls.
        s.receiveDatagram();
        ++counts_.at(std::size_t(i));
    }
    return counts_.at(std::size_t(i));
}

QJsonObject UdpSink::candidate(int i) const {
    const QJsonObject c{{QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
                        {QStringLiteral("port"), int(port(i))},
                        {QStringLiteral("type"), QStringLiteral("host")}};
    // The candidate list holds only socket i, so any datagram here comes from a transport that
    // took that candidate.
    return QJsonObject{{QStringLiteral("candidates"), QJsonArray{c}},
                       {QStringLiteral("feat"), QStringLiteral("fec1+opus1+key1")}};
}

}  // namespace vexora::test
