/*
 * Builds and opens relay messages. wrap puts the marker and a 9-byte id in front of the frame.
 * unwrap checks only the length and the marker.
 */
#include "session/RelayEnvelope.h"

namespace vexora {

bool RelayEnvelope::canAddress(const QString& peerId) {
    return peerId.toUtf8().size() == kIdBytes;
}

QByteArray RelayEnvelope::wrap(const QString& peerId, const QByteArray& mediaFrame) {
    const QByteArray id = peerId.toUtf8();
    if (id.size() != kIdBytes)
        return {};
    QByteArray out;
    out.reserve(kFrameOffset + mediaFrame.size());
    out.append(kMarker);
    out.append(id);
    out.append(mediaFrame);
    return out;
}

QByteArrayView RelayEnvelope::unwrap(const QByteArray& message) {
    if (message.size() < kMinMessage || message[0] != kMarker)
        return {};
    // The view points into message, which must outlive it.
    return QByteArrayView(message).sliced(kFrameOffset);
}

}  // namespace vexora
