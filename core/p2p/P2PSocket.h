#pragma once

#include "core/p2p/P2PCandidate.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <netinet/in.h>
#include <sys/socket.h>

namespace vexora {

// The transport's one IPv4 UDP socket, bound to every address on a port the
// kernel picks. The owner's thread opens it before the transport's thread
// starts and closes it after that thread has ended; any thread may send.
class P2PSocket {
public:
    enum class OpenResult { Ok, SocketFailed, BindFailed };

    P2PSocket() = default;
    ~P2PSocket();
    P2PSocket(const P2PSocket&) = delete;
    P2PSocket& operator=(const P2PSocket&) = delete;

    OpenResult open();
    void close();
    bool isOpen() const { return fd_.load() >= 0; }
    int fd() const { return fd_.load(); }
    // The bound port; 0 before the first open().
    std::uint16_t port() const { return port_; }

    // A failed send is lost like a lost datagram; nothing when closed or `to` is not valid.
    void sendTo(const std::uint8_t* data, std::size_t length, const P2PCandidate& to) const;
    // The datagrams in one system call where the kernel allows (sendTo for each
    // otherwise); a failed one is lost like a lost datagram and the rest still go.
    void sendMany(const std::uint8_t* const* datagrams, const std::size_t* lengths,
                  std::size_t count, const P2PCandidate& to) const;
    // From now on the kernel may hand over a run of equal datagrams from one
    // sender as one read (receiveMany splits it again). Only for a socket that
    // receiveMany() alone reads from.
    void coalesceReads() const;

    // Room for what one receiveMany() reads: up to kReads reads, each one
    // datagram or a run of equal ones that the kernel coalesced. A datagram is
    // cut to kBytes, as reading it into kBytes would.
    struct Batch {
        static constexpr std::size_t kReads = 64;
        static constexpr std::size_t kReadBytes = 65536;
        static constexpr std::size_t kBytes = 2048;
        // The kernel coalesces at most 64 datagrams into one read.
        static constexpr std::size_t kDatagrams = kReads * 64;
        std::uint8_t buffers[kReads][kReadBytes];
        alignas(cmsghdr) char control[kReads][CMSG_SPACE(sizeof(int))];
        sockaddr_in source[kReads];
        mmsghdr headers[kReads];
        iovec vectors[kReads];
        // The datagrams read, in order: where each starts, its length, its sender.
        const std::uint8_t* data[kDatagrams];
        std::size_t length[kDatagrams];
        sockaddr_in from[kDatagrams];
    };
    // Waits at most `timeoutMs` for the first datagram, then reads every one
    // already queued, up to the batch's room, in one system call. The number
    // read; datagrams that are not IPv4 are left out of it.
    std::size_t receiveMany(Batch& batch, int timeoutMs) const;

private:
    // What one segmented send may carry: at most 64 segments of up to 1040
    // bytes within the 65,507 bytes of one UDP payload.
    static constexpr std::size_t kMaxSegments = 62;
    static constexpr std::size_t kMaxPayloadBytes = 65507;
    bool sendSegmented(int fd, const std::uint8_t* const* datagrams, const std::size_t* lengths,
                       std::size_t count, const P2PCandidate& to) const;

    std::atomic<int> fd_{-1};
    mutable std::atomic<bool> segmenting_{true};
    std::uint16_t port_ = 0;  // written by open() before the transport's thread exists
};

}  // namespace vexora
