#pragma once

#include <cstddef>
#include <cstdint>

namespace vexora {

// Packet types of the peer-to-peer datagram format. Values 10 and 12..127 are
// never sent and are ignored when received.
enum class P2PPacketType : std::uint8_t {
    Probe = 0,
    ProbeReply = 1,
    Media = 2,
    Control = 3,
    FileData = 4,
    FileAck = 5,
    Parity = 6,
    RxReport = 7,
    RelayHello = 8,
    Aux = 9,
    KeyframeRequest = 11,
};

// The parsed 16-byte header, every field in host order. The payload is not
// copied: it is the datagram's bytes from offset 16 on.
struct P2PHeader {
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    std::uint16_t index = 0;
    std::uint16_t count = 0;
    std::uint16_t payloadLength = 0;
};

// Writes the header at the start of `buffer` (at least 16 bytes): the magic,
// the version and the fields big-endian. The payload goes at offset 16.
void writeHeader(std::uint8_t* buffer, std::uint8_t type, std::uint32_t id, std::uint16_t index,
                 std::uint16_t count, std::uint16_t payloadLength);

// True when the datagram is acceptable: long enough for the header and the
// payload it announces, the magic, version 1, a type below 0x80, a count of at
// least 1 and an index below it. Bytes beyond the payload are ignored. `out` is
// written only when the datagram is accepted.
bool parseHeader(const std::uint8_t* datagram, std::size_t length, P2PHeader* out);

// Big-endian field access shared by the packet builders and readers.
inline void putU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}
inline void putU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}
inline std::uint16_t getU16(const std::uint8_t* p) {
    return std::uint16_t((p[0] << 8) | p[1]);
}
inline std::uint32_t getU32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

}  // namespace vexora
