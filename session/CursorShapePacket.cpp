/*
 * Encodes a cursor id into the three-byte shape packet.
 */
#include "session/CursorShapePacket.h"

namespace vexora {

QByteArray CursorShapePacket::build(int cursorId) {
    const bool hidden = cursorId < 0;
    // Ids above 65535 keep only their low 16 bits, so 65537 becomes 1.
    const unsigned id = hidden ? 0u : unsigned(cursorId) & 0xFFFFu;
    QByteArray packet(kSize, '\0');
    packet[0] = char(hidden ? 1 : 0);
    packet[1] = char(id & 0xFFu);
    packet[2] = char(id >> 8);
    return packet;
}

}  // namespace vexora
