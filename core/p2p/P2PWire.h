#pragma once

#include <cstdint>

// Constants of the peer-to-peer datagram format that more than one component
// reads: the transport writes and checks them, the test server's UDP relay reads
// the relay hello and the fields that its drop rules match. Every multi-byte
// header field is big-endian.
namespace vexora {

// The four ASCII bytes "ZAVA" that open every datagram of the system's format.
inline constexpr char kP2PMagic[4] = {'Z', 'A', 'V', 'A'};
inline constexpr std::uint8_t kP2PVersion = 1;
inline constexpr int kP2PHeaderSize = 16;

// Byte offsets inside the 16-byte header.
inline constexpr int kP2PVersionOffset = 4;
inline constexpr int kP2PTypeOffset = 5;
inline constexpr int kP2PIdOffset = 6;
inline constexpr int kP2PIndexOffset = 10;
inline constexpr int kP2PPayloadLengthOffset = 14;

// Packet type of the relay hello; its payload is the relay token.
inline constexpr std::uint8_t kP2PTypeRelayHello = 8;
// The relay hello carries at most this many bytes of the token.
inline constexpr int kRelayTokenMaxBytes = 80;

}  // namespace vexora
