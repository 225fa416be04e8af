#pragma once

#include "core/p2p/P2PCandidate.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <netinet/in.h>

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
    // Waits at most `timeoutMs` for one datagram and reads it into `buf`; its
    // length, or 0 when none came.
    std::size_t receive(std::uint8_t* buf, std::size_t size, sockaddr_in* from,
                        int timeoutMs) const;

private:
    std::atomic<int> fd_{-1};
    std::uint16_t port_ = 0;  // written by open() before the transport's thread exists
};

}  // namespace vexora
