#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vexora {

// The STUN Binding exchange (RFC 5389) as the transport uses it: a 20-byte
// request without attributes, and a response read only for an IPv4
// XOR-MAPPED-ADDRESS.
class StunMessage {
public:
    using TransactionId = std::array<std::uint8_t, 12>;
    using Request = std::array<std::uint8_t, 20>;

    static constexpr std::uint32_t kMagicCookie = 0x2112A442;

    enum class Result {
        NotResponse,  // not a Binding response to this transaction: some other datagram
        NoAddress,    // the response, but without an IPv4 XOR-MAPPED-ADDRESS
        Mapped,       // the response with the reflexive address
    };

    // Twelve bytes, each the low 8 bits of one draw of a Mersenne Twister seeded
    // from the system's random device.
    static TransactionId newTransactionId();

    static Request bindingRequest(const TransactionId& id);

    // Reads a datagram as the response to `id`. On Mapped, `ip` is the IPv4
    // address in host order and `port` the port. The first attribute of type
    // 0x0020 (the top bit ignored, so 0x8020 counts as well) that is long enough
    // and of family IPv4 decides; an IPv6 answer and MAPPED-ADDRESS are ignored.
    static Result parseBindingResponse(const std::uint8_t* data, std::size_t length,
                                       const TransactionId& id, std::uint32_t* ip,
                                       std::uint16_t* port);
};

}  // namespace vexora
