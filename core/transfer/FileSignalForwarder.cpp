#include "core/transfer/FileSignalForwarder.h"

#include "core/Signaling.h"

#include <QMetaObject>
#include <QObject>

namespace vexora {

std::function<void(const QString& kind, const QJsonObject& payload)> fileSignalForwarder(
    QObject* owner, Signaling* sig, quint64 xferId, const QString& peer, const QString& callId) {
    return [owner, sig, xferId, peer, callId](const QString& kind, const QJsonObject& payload) {
        QJsonObject inner = payload;
        inner.insert(QStringLiteral("xfer_id"), qint64(xferId));
        const QJsonObject msg{{QStringLiteral("to"), peer},
                              {QStringLiteral("call_id"), callId},
                              {QStringLiteral("kind"), kind},
                              {QStringLiteral("payload"), inner}};
        QMetaObject::invokeMethod(
            owner,
            [sig, msg] {
                if (sig)
                    sig->send(QStringLiteral("signal"), msg);
            },
            Qt::QueuedConnection);
    };
}

}  // namespace vexora
