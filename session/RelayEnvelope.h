#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstddef>

namespace vexora {

// A media frame relayed through the signalling server as one binary message:
// 0xFE, the addressed peer's id as exactly 9 bytes of UTF-8, then the frame.
class RelayEnvelope {
public:
    static constexpr char kMarker = static_cast<char>(0xFE);
    static constexpr qsizetype kIdBytes = 9;
    static constexpr qsizetype kFrameOffset = 1 + kIdBytes;
    static constexpr qsizetype kMinMessage = 15;

    // The id field has no length, so only ids of exactly 9 bytes can be addressed.
    static bool canAddress(const QString& peerId);

    // The envelope for peerId; empty when the id cannot be addressed.
    static QByteArray wrap(const QString& peerId, const QByteArray& mediaFrame);

    // The media frame inside a received message, whatever its id field holds; an empty
    // view when the message is shorter than 15 bytes or lacks the marker.
    static QByteArrayView unwrap(const QByteArray& message);
};

}  // namespace vexora
