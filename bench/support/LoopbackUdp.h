#pragma once

#include "core/p2p/P2PHeader.h"

#include <QJsonArray>
#include <QJsonObject>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>

namespace vexora::bench {

// The "ice" payload naming one loopback endpoint, as a peer would signal it.
inline QJsonObject loopbackCandidate(quint16 port) {
    return QJsonObject{{QStringLiteral("candidates"),
                        QJsonArray{QJsonObject{{QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
                                               {QStringLiteral("port"), int(port)}}}}};
}

// A UDP socket bound to a free loopback port; `bound` receives its address.
inline int udpSocket(sockaddr_in* bound) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *bound = a;
    return fd;
}

// A 20-byte probe-sized packet of `type` carrying `id` in its header and payload.
inline void sendPacket(int fd, int type, std::uint32_t id, const sockaddr_in& to) {
    std::uint8_t buf[20];
    writeHeader(buf, std::uint8_t(type), id, 0, 1, 4);
    putU32(buf + 16, id);
    ::sendto(fd, buf, sizeof(buf), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

}  // namespace vexora::bench
