#pragma once

#include "core/p2p/P2PPacer.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vexora {

// The sending half of media delivery: cuts one message into fragments of at
// most 1100 bytes and sends them, copy after copy, optionally paced, followed by
// XOR parity packets for a peer that announced "fec". Runs on the caller's
// thread; each message is built in its own buffer.
class P2PFragmenter {
public:
    static constexpr std::size_t kFragmentBytes = 1100;
    static constexpr std::size_t kMaxFragments = 65535;
    static constexpr int kBigMessage = 48;  // fragments above which a message is big
    static constexpr int kBurstPause = 24;  // unpaced big message: 1 ms after this many

    struct Plan {
        int copies = 1;
        bool parity = false;
        int parityGroup = 16;
        bool paced = false;  // pace the fragments (sleeping from 3 fragments on)
        bool big = false;    // pause 1 ms after every 24 datagrams
        int pacingBps = 0;   // rate for fragments and parity packets
    };
    using Send = std::function<void(const std::uint8_t* datagram, std::size_t length)>;

    // 1 for an empty message.
    static std::size_t fragmentCount(std::size_t length);

    // Sends the message through `send`; false (and nothing sent) when it has
    // more than 65535 fragments.
    static bool send(std::uint8_t type, std::uint32_t id, const std::uint8_t* data,
                     std::size_t length, const Plan& plan, P2PPacer& pacer, const Send& out);

private:
    static void sendParity(std::uint32_t id, const std::uint8_t* data, std::size_t length,
                           std::size_t count, const Plan& plan, P2PPacer& pacer, const Send& out);
};

}  // namespace vexora
