#pragma once

#include "core/p2p/HostResolver.h"
#include "core/p2p/P2PCandidate.h"

#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <vector>

#include <netinet/in.h>

namespace vexora {

// Asks STUN servers for the public address of a bound UDP socket: one
// transaction id, up to three attempts that each send a Binding request to every
// server and then listen for 200 ms. Datagrams that are not the answer are
// handed to `other`, so that a peer's early probes are not lost.
class StunClient {
public:
    using Dispatch =
        std::function<void(const std::uint8_t* data, std::size_t length, const sockaddr_in& from)>;

    static constexpr int kAttempts = 3;
    static constexpr int kAttemptMs = 200;
    // The servers' names resolved by then are asked; a name server that drops
    // queries would otherwise hold the query for the resolver's time-outs.
    static constexpr int kLookupLimitMs = 1500;

    // The reflexive address, or nullopt: no server resolved within
    // kLookupLimitMs, no answer, or `stop` raised (also while the names are
    // still being resolved).
    static std::optional<P2PCandidate> query(int fd,
                                             const std::vector<HostResolver::Endpoint>& servers,
                                             const std::atomic<bool>& stop, const Dispatch& other);

private:
    // One attempt's listening window; true with `out` set on an answer.
    static bool listen(int fd, const std::array<std::uint8_t, 12>& tx,
                       const std::atomic<bool>& stop, const Dispatch& other, P2PCandidate* out);
};

}  // namespace vexora
