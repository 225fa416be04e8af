/*
 * Wraps a Signaling client for tests. Every message it receives is appended in arrival order to
 * received_ through the connection made in the constructor. Lookups and waits scan that whole
 * list, so a message that arrived before a call still counts until clear() empties the list. The
 * free functions read the server fixture's record of websocket traffic, filtered by sender and
 * type. They also send a unique marker to prove delivery order, and inject messages through the
 * server's control endpoint.
 */
#include "tests/session/SignalPeer.h"

#include "tests/support/TestServerFixture.h"

#include <QJsonArray>
#include <QTest>

namespace vexora::test {

SignalPeer::SignalPeer(const QString& id, QObject* parent) : QObject(parent), id_(id) {
    connect(&sig_, &Signaling::messageReceived, this,
            [this](const QString& type, const QJsonObject& payload) {
                received_.append(Message{type, payload});
            });
}

bool SignalPeer::connectTo(TestServerFixture& server, int ms) {
    // The token is always "token-" followed by the id.
    sig_.connectTo(server.signalUrl(), id_, QStringLiteral("token-") + id_);
    // A connected socket alone is not enough: the wait also needs the server to list the id as a
    // websocket client, so that messages addressed to it can be routed.
    return QTest::qWaitFor([&] { return sig_.isConnected() && !server.wsClient(id_).isEmpty(); },
                           ms);
}

QList<QJsonObject> SignalPeer::receivedOf(const QString& type) const {
    QList<QJsonObject> out;
    for (const Message& m : received_) {
        if (m.type == type)
            out.append(m.payload);
    }
    return out;
}

QJsonObject SignalPeer::waitFor(const QString& type,
                                const std::function<bool(const QJsonObject&)>& match, int ms) {
    QJsonObject found;
    (void)QTest::qWaitFor(
        [&] {
            // Scanning from the start on each poll means the oldest matching message is returned;
            // call clear() first to wait only for new ones.
            for (const Message& m : received_) {
                if (m.type == type && (!match || match(m.payload))) {
                    found = m.payload;
                    return true;
                }
            }
            return false;
        },
        ms);
    return found;
}

QList<QJsonObject> serverReceived(TestServerFixture& server, const QString& from,
                                  const QString& type) {
    QList<QJsonObject> out;
    for (const QJsonValue& v : server.wsMessages()) {
        const QJsonObject entry = v.toObject();
        // Each recorded entry wraps the sender in "from" and the full message, including "type",
        // in "message".
        const QJsonObject message = entry.value(QLatin1String("message")).toObject();
        if (entry.value(QLatin1String("from")).toString() == from &&
            message.value(QLatin1String("type")).toString() == type)
            out.append(message);
    }
    return out;
}

QList<QJsonObject> serverPayloads(TestServerFixture& server, const QString& from,
                                  const QString& type) {
    QList<QJsonObject> out = serverReceived(server, from, type);
    for (QJsonObject& m : out) {
        // With the envelope fields removed, the payloads can be compared directly with the objects
        // that were passed to send().
        m.remove(QStringLiteral("type"));
        m.remove(QStringLiteral("seq"));
    }
    return out;
}

bool serverFlushed(TestServerFixture& server, Signaling& sig, int ms) {
    // The counter makes each mark unique within the process ("flush-1", "flush-2", ...), so a mark
    // left from an earlier call cannot end a later wait.
    static int serial = 0;
    const QString mark = QStringLiteral("flush-%1").arg(++serial);
    sig.send(QStringLiteral("push_msg"),
             {{QStringLiteral("to"), QStringLiteral("nobody")}, {QStringLiteral("text"), mark}});
    // The wait only looks at what the server recorded from this device, so the "nobody" recipient
    // plays no part. Messages sent over one connection arrive in order, so seeing the mark means
    // earlier sends arrived too.
    return QTest::qWaitFor(
        [&] {
            for (const QJsonObject& m : serverReceived(server, sig.deviceId(), "push_msg")) {
                if (m.value(QLatin1String("text")).toString() == mark)
                    return true;
            }
            return false;
        },
        ms);
}

bool pushFromServer(TestServerFixture& server, const QString& to, const QJsonObject& message) {
    // A reply without a true "ok" field counts as failure.
    return server
        .controlPost(QStringLiteral("/test/ws/send"),
                     QJsonObject{{QStringLiteral("to"), to}, {QStringLiteral("message"), message}})
        .value(QLatin1String("ok"))
        .toBool();
}

}  // namespace vexora::test
