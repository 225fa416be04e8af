/*
 * Builds the callback a file transfer's transport calls with each signalling payload. It copies
 * the payload, tags it with the transfer id, wraps it for the peer and call, and queues the send
 * onto the owner's thread, where Signaling is checked.
 */
#include "core/transfer/FileSignalForwarder.h"

#include "core/Signaling.h"

#include <QMetaObject>
#include <QObject>

#include <memory>

namespace vexora {

std::function<void(const QString& kind, const QJsonObject& payload)> fileSignalForwarder(
    QObject* owner, const QPointer<Signaling>& sig, quint64 xferId, const QString& peer,
    const QString& callId) {
    // The guard is read on the owner's thread only: the transport's thread
    // copies the shared handle, never the guard itself.
    auto guard = std::make_shared<const QPointer<Signaling>>(sig);
    return [owner, guard, xferId, peer, callId](const QString& kind, const QJsonObject& payload) {
        QJsonObject inner = payload;
        // QJsonValue has no unsigned 64-bit form, hence the cast.
        inner.insert(QStringLiteral("xfer_id"), qint64(xferId));
        const QJsonObject msg{{QStringLiteral("to"), peer},
                              {QStringLiteral("call_id"), callId},
                              {QStringLiteral("kind"), kind},
                              {QStringLiteral("payload"), inner}};
        // A queued call is posted to owner's event loop even from owner's own thread, so send
        // never runs inside the transport's call.
        QMetaObject::invokeMethod(
            owner,
            [guard, msg] {
                // The QPointer reads null once Signaling is destroyed, so a send queued before
                // then is dropped.
                if (Signaling* s = *guard)
                    s->send(QStringLiteral("signal"), msg);
            },
            Qt::QueuedConnection);
    };
}

}  // namespace vexora
