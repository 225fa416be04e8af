/*
 * Wraps the transport's single IPv4 UDP socket. open() binds it to a port the kernel chooses, on
 * every address, and records that port. close() swaps the descriptor to -1, so a concurrent sender
 * sees either a live socket or none. sendMany sends runs of equal-length datagrams as one
 * UDP_SEGMENT message until the kernel refuses one; that clears segmenting_ for good, and
 * everything else goes through sendmmsg. receiveMany polls, reads up to 64 messages with recvmmsg
 * and splits coalesced GRO reads back into single datagrams.
 */
#include "core/p2p/P2PSocket.h"

#include <algorithm>
#include <cstring>

#include <cerrno>

#include <netinet/udp.h>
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
    // Port 0 on INADDR_ANY lets the kernel choose the port, and getsockname reads the chosen port
    // back into the same struct.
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
    // exchange hands the descriptor to one caller only, so a later close() or the destructor finds
    // -1 and does nothing.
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

void P2PSocket::sendMany(const std::uint8_t* const* datagrams, const std::size_t* lengths,
                         std::size_t count, const P2PCandidate& to) const {
    const int fd = fd_.load();
    if (fd < 0 || !to.valid)
        return;
    std::size_t done = 0;
    // Runs of equal datagrams (the last may be shorter) go as one segmented send:
    // one route look-up for the run, the same datagrams on the wire.
    while (done < count && segmenting_.load()) {
        // For 1040-byte datagrams 65507 / 1040 = 62, so a run holds up to 62 of them; the max with
        // 1 keeps an empty datagram from dividing by zero.
        const std::size_t most =
            std::min(kMaxSegments, kMaxPayloadBytes / std::max<std::size_t>(lengths[done], 1));
        std::size_t n = 1;
        // Only the last datagram of a run may be shorter: lengths 1000, 1000, 600, 1000 give a run
        // of three, and the fourth starts the next run.
        while (done + n < count && n < most && lengths[done + n] <= lengths[done] &&
               lengths[done + n - 1] == lengths[done])
            ++n;
        if (n < 2)
            break;
        // On a refusal done stays unchanged, so this same run goes through sendmmsg below.
        if (!sendSegmented(fd, datagrams + done, lengths + done, n, to))
            break;
        done += n;
    }
    constexpr std::size_t kAtOnce = 64;
    mmsghdr headers[kAtOnce];
    iovec vectors[kAtOnce];
    while (done < count) {
        const std::size_t n = std::min(count - done, kAtOnce);
        for (std::size_t i = 0; i < n; ++i) {
            vectors[i] = {const_cast<std::uint8_t*>(datagrams[done + i]), lengths[done + i]};
            headers[i] = {};
            headers[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to.addr);
            headers[i].msg_hdr.msg_namelen = sizeof(to.addr);
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        // sendmmsg returns how many went out before the first error, or -1 when none did;
        // advancing by at least one keeps the loop finite.
        const int sent = ::sendmmsg(fd, headers, unsigned(n), MSG_NOSIGNAL);
        // The first one that failed is skipped like a failed sendto.
        done += sent > 0 ? std::size_t(sent) : 1;
    }
}

// False when the kernel refused the segmented send (then sendMany stops using
// it); a send that failed otherwise counts as sent, like a failed sendto.
bool P2PSocket::sendSegmented(int fd, const std::uint8_t* const* datagrams,
                              const std::size_t* lengths, std::size_t count,
                              const P2PCandidate& to) const {
    iovec vectors[kMaxSegments];
    for (std::size_t i = 0; i < count; ++i)
        vectors[i] = {const_cast<std::uint8_t*>(datagrams[i]), lengths[i]};
    // This holds one control message with the 16-bit segment size. The kernel cuts the joined
    // buffers into datagrams of lengths[0] bytes, with any shorter remainder last.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr m{};
    m.msg_name = const_cast<sockaddr_in*>(&to.addr);
    m.msg_namelen = sizeof(to.addr);
    m.msg_iov = vectors;
    m.msg_iovlen = count;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const std::uint16_t segment = std::uint16_t(lengths[0]);
    std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
    if (::sendmsg(fd, &m, MSG_NOSIGNAL) >= 0)
        return true;
    // These errors mean the socket or route cannot segment; any other error loses the run and
    // leaves segmenting on.
    if (errno == EINVAL || errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
        segmenting_ = false;
        return false;
    }
    return true;
}

void P2PSocket::coalesceReads() const {
    const int fd = fd_.load();
    const int on = 1;
    // Without it (an older kernel) every datagram is read on its own, as before.
    if (fd >= 0)
        ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on));
}

std::size_t P2PSocket::receiveMany(Batch& batch, int timeoutMs) const {
    const int fd = fd_.load();
    pollfd p{fd, POLLIN, 0};
    // Returns 0 for a closed socket, a timeout, a poll error, or readiness without POLLIN.
    if (fd < 0 || ::poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN))
        return 0;
    // Every header is rebuilt on each call because recvmmsg overwrites the name and control
    // lengths.
    for (std::size_t i = 0; i < Batch::kReads; ++i) {
        batch.vectors[i] = {batch.buffers[i], Batch::kReadBytes};
        batch.headers[i] = {};
        msghdr& m = batch.headers[i].msg_hdr;
        m.msg_name = &batch.source[i];
        m.msg_namelen = sizeof(batch.source[i]);
        m.msg_iov = &batch.vectors[i];
        m.msg_iovlen = 1;
        m.msg_control = batch.control[i];
        m.msg_controllen = sizeof(batch.control[i]);
    }
    // Non-blocking, since poll already waited; a -1 result keeps nothing.
    const int got = ::recvmmsg(fd, batch.headers, unsigned(Batch::kReads), MSG_DONTWAIT, nullptr);
    std::size_t kept = 0;
    for (int i = 0; i < got; ++i) {
        msghdr& m = batch.headers[i].msg_hdr;
        const std::size_t length = batch.headers[i].msg_len;
        if (length == 0 || batch.source[i].sin_family != AF_INET)
            continue;
        // One datagram, unless the kernel says how long each of a run is.
        std::size_t each = length;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            int size = 0;
            // A 3000-byte read with a reported size of 1200 splits into pieces of 1200, 1200 and
            // 600 bytes.
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
                c->cmsg_len >= CMSG_LEN(sizeof(size))) {
                std::memcpy(&size, CMSG_DATA(c), sizeof(size));
                if (size > 0)
                    each = std::size_t(size);
            }
        }
        // Pieces point into the read buffers without a copy, so batch.data holds only until the
        // next receiveMany.
        for (std::size_t at = 0; at < length && kept < Batch::kDatagrams; at += each) {
            batch.data[kept] = batch.buffers[i] + at;
            batch.length[kept] = std::min({each, length - at, Batch::kBytes});
            batch.from[kept] = batch.source[i];
            ++kept;
        }
    }
    return kept;
}

}  // namespace vexora
