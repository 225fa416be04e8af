/*
 * Builds the attribute-less Binding request and reads a reply by walking its attributes until an
 * IPv4 XOR-MAPPED-ADDRESS turns up. All multi-byte fields go through the putU16/getU32 helpers.
 */
#include "core/p2p/StunMessage.h"

#include "core/p2p/P2PHeader.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace vexora {
namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingResponse = 0x0101;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint8_t kFamilyIPv4 = 0x01;
constexpr std::size_t kHeaderSize = 20;

}  // namespace

StunMessage::TransactionId StunMessage::newTransactionId() {
    std::random_device device;
    std::mt19937 gen(device());
    TransactionId id;
    for (auto& b : id)
        b = std::uint8_t(gen() & 0xFF);
    return id;
}

StunMessage::Request StunMessage::bindingRequest(const TransactionId& id) {
    Request r{};
    putU16(r.data(), kBindingRequest);
    // A message length of zero means the request carries no attributes.
    putU16(r.data() + 2, 0);
    putU32(r.data() + 4, kMagicCookie);
    std::memcpy(r.data() + 8, id.data(), id.size());
    return r;
}

StunMessage::Result StunMessage::parseBindingResponse(const std::uint8_t* data, std::size_t length,
                                                      const TransactionId& id, std::uint32_t* ip,
                                                      std::uint16_t* port) {
    // Any mismatch in type, cookie or id makes the datagram someone else's, and the caller hands
    // it on.
    if (length < kHeaderSize || getU16(data) != kBindingResponse ||
        getU32(data + 4) != kMagicCookie || std::memcmp(data + 8, id.data(), id.size()) != 0)
        return Result::NotResponse;
    // The walk stops at the shorter of the declared length and the datagram: a declared 100 bytes
    // in a 40-byte datagram gives an end of 40.
    const std::size_t end = std::min(length, kHeaderSize + getU16(data + 2));
    std::size_t at = kHeaderSize;
    while (at + 4 <= end) {
        const std::uint16_t type = getU16(data + at);
        const std::uint16_t valueLength = getU16(data + at + 2);
        const std::size_t value = at + 4;
        // An attribute that runs past the end ends the walk, and the result is NoAddress.
        if (value + valueLength > end)
            break;
        if ((type & 0x7FFF) == kXorMappedAddress && valueLength >= 8 &&
            data[value + 1] == kFamilyIPv4) {
            *port = std::uint16_t(getU16(data + value + 2) ^ (kMagicCookie >> 16));
            *ip = getU32(data + value + 4) ^ kMagicCookie;
            return Result::Mapped;
        }
        // Values are padded to four bytes: a valueLength of 5 advances by 4 + 8 = 12.
        at = value + ((valueLength + 3u) & ~3u);
    }
    return Result::NoAddress;
}

}  // namespace vexora
