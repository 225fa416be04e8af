#include "core/p2p/P2PSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexora {
namespace {

// Room for the bursts of media fragments.
constexpr int kSocketBufferBytes = 1048576;

}  // namespace

P2PSocket::~P2PSocket() {
    close();
}

P2PSocket::OpenResult P2PSocket::open() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return OpenResult::SocketFailed;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof(kSocketBufferBytes));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof(kSocketBufferBytes));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof(any);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len) != 0) {
        ::close(fd);
        return OpenResult::BindFailed;
    }
    port_ = ntohs(any.sin_port);
    fd_ = fd;
    return OpenResult::Ok;
}

void P2PSocket::close() {
    const int fd = fd_.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

void P2PSocket::sendTo(const std::uint8_t* data, std::size_t length, const P2PCandidate& to) const {
    const int fd = fd_.load();
    if (fd < 0 || !to.valid)
        return;
    ::sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to.addr),
             sizeof(to.addr));
}

std::size_t P2PSocket::receive(std::uint8_t* buf, std::size_t size, sockaddr_in* from,
                               int timeoutMs) const {
    const int fd = fd_.load();
    pollfd p{fd, POLLIN, 0};
    if (fd < 0 || ::poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN))
        return 0;
    socklen_t fromLen = sizeof(*from);
    const ssize_t n =
        ::recvfrom(fd, buf, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from), &fromLen);
    return n > 0 && from->sin_family == AF_INET ? std::size_t(n) : 0;
}

}  // namespace vexora
