#pragma once

#include <QString>

#include <cstdint>
#include <vector>

#include <netinet/in.h>

namespace vexora {

// One IPv4 network endpoint of the peer-to-peer transport. Two candidates are
// equal when their address texts and ports are; `addr` and `valid` are not compared.
struct P2PCandidate {
    QString ip;  // dotted quad
    std::uint16_t port = 0;
    sockaddr_in addr{};
    bool valid = false;

    bool operator==(const P2PCandidate& o) const { return port == o.port && ip == o.ip; }
    bool operator!=(const P2PCandidate& o) const { return !(*this == o); }

    // A valid candidate when `ip` is a dotted-quad IPv4 address, else an invalid one.
    static P2PCandidate fromDotted(const QString& ip, std::uint16_t port);
    static P2PCandidate fromSockaddr(const sockaddr_in& a);

    // The address lies in 10/8, 172.16/12, 192.168/16 or 169.254/16.
    bool isPrivate() const;
    QString toString() const { return ip + QLatin1Char(':') + QString::number(port); }

    // The host candidates at `port`: every IPv4 address of an interface that is
    // up and not a loopback, except link-local ones, in enumeration order.
    static std::vector<P2PCandidate> gatherHost(std::uint16_t port);
};

}  // namespace vexora
