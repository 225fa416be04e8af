/*
 * Builds IPv4 peer candidates from dotted text, from a socket address, or from each up,
 * non-loopback interface, keeping the text and sockaddr_in forms together with a valid flag.
 */
#include "core/p2p/P2PCandidate.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

namespace vexora {

P2PCandidate P2PCandidate::fromDotted(const QString& ip, std::uint16_t port) {
    P2PCandidate c;
    in_addr a{};
    // inet_pton takes exactly the four-part decimal form, nothing shorter.
    if (inet_pton(AF_INET, ip.toUtf8().constData(), &a) != 1)
        return c;
    c.addr.sin_family = AF_INET;
    c.addr.sin_port = htons(port);
    c.addr.sin_addr = a;
    c.ip = ip;
    c.port = port;
    c.valid = true;
    return c;
}

P2PCandidate P2PCandidate::fromSockaddr(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    P2PCandidate c;
    c.ip = QString::fromLatin1(text);
    c.port = ntohs(a.sin_port);
    c.addr = a;
    // Forces the family, so a sockaddr whose family was left unset still yields a usable address.
    c.addr.sin_family = AF_INET;
    c.valid = true;
    return c;
}

bool P2PCandidate::isPrivate() const {
    if (!valid)
        return false;
    // Tests the top bits in host order: the top 8 bits for 10/8, the top 12 for 172.16/12
    // ((172<<4)|1 is 0xAC1), and the top 16 for 192.168/16 and 169.254/16.
    const std::uint32_t a = ntohl(addr.sin_addr.s_addr);
    return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) ||
           (a >> 16) == ((192u << 8) | 168u) || (a >> 16) == ((169u << 8) | 254u);
}

std::vector<P2PCandidate> P2PCandidate::gatherHost(std::uint16_t port) {
    std::vector<P2PCandidate> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        sockaddr_in a = *reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        // Link-local 169.254 addresses are skipped here, though isPrivate counts them as private.
        if ((ntohl(a.sin_addr.s_addr) >> 16) == ((169u << 8) | 254u))
            continue;
        // Every candidate gets the caller's port, not whatever the interface entry held.
        a.sin_port = htons(port);
        out.push_back(fromSockaddr(a));
    }
    freeifaddrs(list);
    return out;
}

}  // namespace vexora
