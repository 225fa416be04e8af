// STUN Binding responses: any datagram that reaches the transport's socket
// while its STUN query runs.
#include "core/p2p/StunMessage.h"
#include "tests/fuzz/FuzzCheck.h"

#include <cstring>

using namespace vexora;

namespace {

const StunMessage::TransactionId kTx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

StunMessage::Result parse(const std::uint8_t* data, std::size_t size,
                          const StunMessage::TransactionId& tx) {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    const auto r = StunMessage::parseBindingResponse(data, size, tx, &ip, &port);
    fuzz::check(size >= 20 || r == StunMessage::Result::NotResponse,
                "a datagram shorter than the header is no response");
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    parse(data, size, kTx);
    // Also as the answer to the datagram's own transaction, so that every
    // response is read through to its attributes.
    if (size >= 20) {
        StunMessage::TransactionId own;
        std::memcpy(own.data(), data + 8, own.size());
        parse(data, size, own);
    }
    return 0;
}
