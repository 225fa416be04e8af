#pragma once

#include "core/transfer/FileReceiver.h"

#include <QJsonObject>
#include <QString>

namespace vexora::test {

// Hands a file message that arrived by signalling to `receiver`, as a
// session's services do with a session peer's: the announcement, a relayed
// piece or the end by their type. False for any other type.
inline bool feedReceiver(FileReceiver& receiver, const QString& type, const QJsonObject& payload) {
    if (type == QLatin1String("file_xfer_start"))
        receiver.onStart(payload);
    else if (type == QLatin1String("file_xfer_chunk"))
        receiver.onChunk(payload);
    else if (type == QLatin1String("file_xfer_done"))
        receiver.onDone(payload);
    else
        return false;
    return true;
}

}  // namespace vexora::test
