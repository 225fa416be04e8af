#pragma once

#include <QJsonObject>
#include <QPointer>
#include <QString>

#include <functional>

class QObject;

namespace vexora {

class Signaling;

// The transport callback of one file transfer's P2P path: each candidate payload
// goes to the peer as a "signal" message of the transport's kind ("ice-file"),
// tagged with "xfer_id". Runs on the transport's thread and hands the send to
// `owner`'s thread, since signalling is used from the GUI thread only; the
// client may be gone by then.
std::function<void(const QString& kind, const QJsonObject& payload)> fileSignalForwarder(
    QObject* owner, const QPointer<Signaling>& sig, quint64 xferId, const QString& peer,
    const QString& callId);

}  // namespace vexora
