#pragma once

#include "core/App.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace vexora {

// The "log_upload" that ends a session: a header naming the session, then the
// part of the process log written since the session began.
class SessionLog {
public:
    static constexpr qint64 kMaxSliceBytes = 1572864;  // 1.5 MiB

    static QString header(AppRole role, const QString& self, const QString& peer,
                          const QString& callId);
    // {"version", "os", "log"} with the header and the slice (UTF-8).
    static QJsonObject message(AppRole role, const QString& self, const QString& peer,
                               const QString& callId, const QByteArray& slice);
};

}  // namespace vexora
