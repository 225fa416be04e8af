#include "session/SessionLog.h"

#include "core/Version.h"

namespace vexora {

QString SessionLog::header(AppRole role, const QString& self, const QString& peer,
                           const QString& callId) {
    return QStringLiteral("### Vexora session log | role=%1 | self=%2 | peer=%3 | call=%4\n")
        .arg(role == AppRole::Controller ? QStringLiteral("controller")
                                         : QStringLiteral("controlled"),
             self, peer, callId);
}

QJsonObject SessionLog::message(AppRole role, const QString& self, const QString& peer,
                                const QString& callId, const QByteArray& slice) {
    return QJsonObject{
        {QStringLiteral("version"), QLatin1String(kVersion)},
        {QStringLiteral("os"), QStringLiteral("linux")},
        {QStringLiteral("log"), header(role, self, peer, callId) + QString::fromUtf8(slice)},
    };
}

}  // namespace vexora
