#pragma once

#include "core/Signaling.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

namespace vexora::test {

class TestServerFixture;

// A bare signalling client in a test: plays a peer, a stranger or a third
// party by sending whatever a case needs, and records what it receives.
class SignalPeer : public QObject {
    Q_OBJECT
public:
    struct Message {
        QString type;
        QJsonObject payload;
    };

    explicit SignalPeer(const QString& id, QObject* parent = nullptr);

    const QString& id() const { return id_; }
    Signaling& signaling() { return sig_; }

    // Connects and waits until the server has registered the id.
    bool connectTo(TestServerFixture& server, int ms = 20000);
    void send(const QString& type, const QJsonObject& payload) { sig_.send(type, payload); }

    QList<QJsonObject> receivedOf(const QString& type) const;
    // The first message of `type` (received or still to come) that `match`
    // accepts; empty after `ms`.
    QJsonObject waitFor(const QString& type,
                        const std::function<bool(const QJsonObject&)>& match = {}, int ms = 20000);
    void clear() { received_.clear(); }

private:
    QString id_;
    Signaling sig_;
    QList<Message> received_;
};

// Messages of `type` that the server received from `from`, in order.
QList<QJsonObject> serverReceived(TestServerFixture& server, const QString& from,
                                  const QString& type);
// The same without the envelope's "type" and "seq".
QList<QJsonObject> serverPayloads(TestServerFixture& server, const QString& from,
                                  const QString& type);
// Sends a marker through `sig` and waits until the server has it: whatever
// `sig` sent before has arrived too.
bool serverFlushed(TestServerFixture& server, Signaling& sig, int ms = 20000);
// Sends a message to `to` as the server itself, so it carries no "from".
bool pushFromServer(TestServerFixture& server, const QString& to, const QJsonObject& message);

}  // namespace vexora::test
