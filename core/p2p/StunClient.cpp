/*
 * Finds the public address of a bound UDP socket through STUN. It first resolves the server names
 * within kLookupLimitMs. It then runs up to kAttempts rounds, and each round sends one Binding
 * request to every resolved address and listens for up to kAttemptMs. Listening waits in 20 ms
 * slices, so a raised `stop` ends it promptly. Datagrams that are not a Binding response for this
 * transaction go to `other`.
 */
#include "core/p2p/StunClient.h"

#include "core/p2p/StunMessage.h"

#include <chrono>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

namespace vexora {
namespace {

// Short waits so that a stop request is seen promptly inside the 200 ms window.
constexpr int kStopCheckMs = 20;

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::optional<P2PCandidate> StunClient::query(int fd,
                                              const std::vector<HostResolver::Endpoint>& servers,
                                              const std::atomic<bool>& stop,
                                              const Dispatch& other) {
    const auto addresses = HostResolver::resolveAll(servers, stop, kLookupLimitMs);
    if (!addresses || addresses->empty())
        return std::nullopt;
    // One transaction id serves every attempt, so a late answer to an earlier round's request
    // still matches in a later round.
    const StunMessage::TransactionId tx = StunMessage::newTransactionId();
    const StunMessage::Request request = StunMessage::bindingRequest(tx);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (stop.load())
            return std::nullopt;
        for (const sockaddr_in& a : *addresses) {
            ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&a),
                     sizeof(a));
        }
        P2PCandidate found;
        if (listen(fd, tx, stop, other, &found))
            return found;
    }
    return std::nullopt;
}

bool StunClient::listen(int fd, const std::array<std::uint8_t, 12>& tx,
                        const std::atomic<bool>& stop, const Dispatch& other, P2PCandidate* out) {
    const std::int64_t deadline = nowMs() + kAttemptMs;
    std::uint8_t buf[1500];
    // `left` is recomputed from the fixed deadline on each pass, so time spent receiving and
    // dispatching counts against the window.
    for (std::int64_t left = kAttemptMs; left > 0 && !stop.load(); left = deadline - nowMs()) {
        pollfd p{fd, POLLIN, 0};
        // The wait is capped at 20 ms: with 130 ms left it waits 20, with 7 left it waits 7. A
        // timeout or an error just loops back to recheck `stop` and the deadline.
        if (::poll(&p, 1, int(std::min<std::int64_t>(left, kStopCheckMs))) <= 0)
            continue;
        sockaddr_in from{};
        socklen_t fromLen = sizeof(from);
        // MSG_DONTWAIT keeps this from blocking when no datagram is actually waiting.
        const ssize_t n = ::recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen);
        // Errors (-1) and anything shorter than a STUN header are skipped, and they are not handed
        // to `other` either.
        if (n < 20)
            continue;
        std::uint32_t ip = 0;
        std::uint16_t port = 0;
        switch (StunMessage::parseBindingResponse(buf, std::size_t(n), tx, &ip, &port)) {
            case StunMessage::Result::Mapped: {
                sockaddr_in a{};
                a.sin_family = AF_INET;
                // The parser yields host order, and sockaddr_in wants network order.
                a.sin_addr.s_addr = htonl(ip);
                a.sin_port = htons(port);
                *out = P2PCandidate::fromSockaddr(a);
                return true;
            }
            case StunMessage::Result::NoAddress:
                break;
            case StunMessage::Result::NotResponse:
                // Only IPv4 senders are passed on, since Dispatch takes a sockaddr_in.
                if (from.sin_family == AF_INET)
                    other(buf, std::size_t(n), from);
                break;
        }
    }
    return false;
}

}  // namespace vexora
