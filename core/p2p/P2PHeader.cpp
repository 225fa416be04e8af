/*
 * Writes and checks the fixed header that starts every peer-to-peer datagram. parseHeader turns an
 * accepted datagram into a P2PHeader in host order, the form the reassembler reads.
 */
#include "core/p2p/P2PHeader.h"

#include "core/p2p/P2PWire.h"

#include <cstring>

namespace vexora {

void writeHeader(std::uint8_t* buffer, std::uint8_t type, std::uint32_t id, std::uint16_t index,
                 std::uint16_t count, std::uint16_t payloadLength) {
    std::memcpy(buffer, kP2PMagic, sizeof(kP2PMagic));
    buffer[kP2PVersionOffset] = kP2PVersion;
    buffer[kP2PTypeOffset] = type;
    putU32(buffer + 6, id);
    putU16(buffer + 10, index);
    putU16(buffer + 12, count);
    putU16(buffer + kP2PPayloadLengthOffset, payloadLength);
}

bool parseHeader(const std::uint8_t* datagram, std::size_t length, P2PHeader* out) {
    // The length is checked first so that every header read below stays inside the datagram.
    if (length < std::size_t(kP2PHeaderSize))
        return false;
    if (std::memcmp(datagram, kP2PMagic, sizeof(kP2PMagic)) != 0)
        return false;
    if (datagram[kP2PVersionOffset] != kP2PVersion)
        return false;
    if (datagram[kP2PTypeOffset] >= 0x80)
        return false;
    P2PHeader h;
    h.type = datagram[kP2PTypeOffset];
    h.id = getU32(datagram + 6);
    h.index = getU16(datagram + 10);
    h.count = getU16(datagram + 12);
    h.payloadLength = getU16(datagram + kP2PPayloadLengthOffset);
    // A 1100-byte payload needs at least 1116 bytes in all, and only then is the payload range
    // safe to read.
    if (length < std::size_t(kP2PHeaderSize) + h.payloadLength)
        return false;
    if (h.count == 0 || h.index >= h.count)
        return false;
    *out = h;
    return true;
}

}  // namespace vexora
