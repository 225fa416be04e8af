#pragma once

#include "tests/server/ServerState.h"

#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QWebSocket;
class QWebSocketServer;

namespace vexora::testserver {

class UdpRelay;

// Secure WebSocket signalling at "/ws": hello registration by "device_id",
// delivery by "to" with "from" set by the server, "call_ack" and refusals,
// "authz_verified" and "relay" decided here, binary relay envelopes
// [0xFE][9-byte id][frame] routed by id. Everything received is captured for
// the test-control interface.
class SignalServer : public QObject {
    Q_OBJECT
public:
    SignalServer(ServerState* state, UdpRelay* relay, QObject* parent = nullptr);
    ~SignalServer() override;

    // `secure` false: plain "ws://" for tests that compare with TLS.
    quint16 start(const QHostAddress& address, quint16 port, const QSslConfiguration& tls,
                  bool secure = true);

    // Test control. Each returns false when no client has that id.
    QJsonArray clients() const;
    QJsonArray messages() const;
    QJsonArray frames() const;
    QJsonArray logUploads() const { return logUploads_; }
    // Ended connections: {"device_id", "code" (close code the client sent)}.
    QJsonArray closes() const { return closes_; }
    void clearCaptures();
    bool isRegistered(const QString& deviceId) const { return byId(deviceId) != nullptr; }
    bool sendTo(const QString& deviceId, const QJsonObject& message);
    bool sendRawTo(const QString& deviceId, const QString& text);
    // A message of `bytes` bytes made here (no test has to carry it): binary
    // 'M's, or the text {"type":"big","text":"mm…"}; in frames of `frameBytes`
    // (0: Qt's default fragments; a huge value: one frame), one frame per
    // pass of the event loop, so that the server goes on serving meanwhile.
    // With `spreadMs` the frames go out over that long, as through a slow
    // link. Whatever else is sent to the client meanwhile waits behind them.
    bool sendBigTo(const QString& deviceId, qint64 bytes, bool binary, qint64 frameBytes,
                   int spreadMs = 0);
    bool drop(const QString& deviceId, bool abort, int code, const QString& reason);
    bool setPaused(const QString& deviceId, bool paused);
    // False: new connections wait in the listen queue, unanswered, until true again.
    void setAccepting(bool accepting);
    // A refusal for every "call": {"type": "error"|"err", "code", "message"};
    // an empty object lets calls through.
    void setCallRefusal(const QJsonObject& refusal) { callRefusal_ = refusal; }
    // "signal" messages of these kinds are captured but not delivered.
    void setDroppedSignalKinds(const QStringList& kinds) { droppedKinds_ = kinds; }
    // What a delivered "call"/"call_response" carries as "relay": {} the relay
    // itself; {"host": h} the relay under another address (clients in other
    // network namespaces); {"relay": any value} exactly that; {"omit": true} none.
    void setRelayOverride(const QJsonObject& o) { relayOverride_ = o; }
    // Asked for each call that carries no valid grant: a non-empty answer (the
    // id of an authorisation request it opened) refuses the call with "err"
    // "AUTHZ_REQUIRED" and that id as the message.
    using CallGuard =
        std::function<QString(const QString& caller, const QString& callee, const QString& mode)>;
    void setCallGuard(CallGuard guard) { callGuard_ = std::move(guard); }
    bool hasClient(const QString& deviceId) const { return byId(deviceId) != nullptr; }

    static constexpr qint64 kMaxMessageBytes = 256 * 1024 * 1024;
    // At most this much of one client is read before the others are served: a
    // sender's backlog of megabytes (after a freeze, or on a loaded machine where
    // each relayed piece costs a tenth of a second) must not keep every other
    // client, and the receivers' acknowledgements, waiting for tens of seconds.
    // Twice the frames the clients write (Qt's 512 KiB): a frame is only taken
    // once it is whole in the buffer.
    static constexpr qint64 kReadBatchBytes = 1024 * 1024;
    static constexpr int kMaxCapturedFrames = 2000;
    static constexpr int kMaxCapturedMessages = 20000;
    // What a big message spread without an interval may have waiting in its
    // client's socket before the next pass of the event loop: two of Qt's
    // frames, so that a client on a fast link still gets the message in parts
    // between the other traffic that this thread carries.
    static constexpr qint64 kSpreadAheadBytes = 1024 * 1024;

private:
    struct Client {
        std::unique_ptr<QWebSocket> socket;
        QString deviceId;  // empty until the hello
        QString origin;
        QString path;
        QJsonObject hello;
        bool paused = false;
        bool spreading = false;  // a message goes out frame by frame (sendBigTo)
        // A close frame went either way; without one the close code reads 1000
        // although the connection just broke.
        bool closeHandshake = false;
        QList<QString> heldIn;  // text received while paused
        QList<QByteArray> heldBinaryIn;
        QList<QString> heldOut;  // text to send once resumed
        QList<QByteArray> heldBinaryOut;
    };
    struct CallInfo {
        QString token;
        bool authz = false;
    };

    void onNewConnection();
    void onText(Client* c, const QString& text);
    void onBinary(Client* c, const QByteArray& data);
    void onClosed(Client* c);
    void handleHello(Client* c, const QJsonObject& msg);
    void handleCall(Client* c, QJsonObject msg);
    void handleCallResponse(Client* c, QJsonObject msg);
    void forward(Client* c, QJsonObject msg);
    void refuse(Client* c, const QString& type, const QString& code, const QString& message);
    void sendObject(Client* c, const QJsonObject& msg);
    void sendText(Client* c, const QString& text);
    void sendBinary(Client* c, const QByteArray& data);
    // A message that send-big makes: `head`, `fillBytes` times `fill`, `tail`.
    struct BigPayload {
        QByteArray head;
        char fill = 'M';
        qint64 fillBytes = 0;
        QByteArray tail;
        qint64 size() const { return head.size() + fillBytes + tail.size(); }
        // Bytes [from, from + n) of it, made when they are written.
        QByteArray piece(qint64 from, qint64 n) const;
    };
    // The unmasked head of a server's frame of `n` bytes; `first` carries the
    // message's type, the others continue it.
    static QByteArray frameHead(qint64 n, bool first, bool last, bool binary);
    // Writes `payload` as WebSocket frames of `frameBytes`, one every `intervalMs`,
    // straight to the client's connection, then what waited meanwhile.
    bool spread(Client* c, const BigPayload& payload, bool binary, qint64 frameBytes,
                int intervalMs);
    void sendHeld(Client* c);
    QJsonObject relayObject(const QString& token) const;
    void writeRelay(QJsonObject& msg, const QString& token) const;
    Client* byId(const QString& deviceId) const;
    static QString callKey(const QString& caller, const QString& callee, const QString& callId);

    ServerState* state_;
    UdpRelay* relay_;
    QWebSocketServer* server_ = nullptr;
    QList<Client*> clients_;       // owned; deleted when their socket ends
    QList<QJsonObject> messages_;  // {"from", "message"}
    QList<QJsonObject> frames_;    // {"from", "to", "data" (base64)}
    QJsonArray logUploads_;
    QJsonArray closes_;
    QHash<QString, CallInfo> calls_;
    QJsonObject callRefusal_;
    QStringList droppedKinds_;
    QJsonObject relayOverride_;
    CallGuard callGuard_;
    qint64 seq_ = 1;
};

}  // namespace vexora::testserver
