#pragma once

#include <QByteArray>

namespace vexora {

// The pointer shape the host sends over the direct link (packet type 9), three
// bytes: flags (bit 0 = hidden), then the Windows cursor id as an unsigned
// 16-bit little-endian number, 0 when hidden.
class CursorShapePacket {
public:
    static constexpr int kSize = 3;

    // cursorId below 0 means hidden.
    static QByteArray build(int cursorId);
};

}  // namespace vexora
