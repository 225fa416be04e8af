/*
 * Runs the WebSocket signalling hub: it accepts connections on "/ws", registers each one under the
 * device id from its "hello", routes "call", "call_response" and other messages that carry "to"
 * between registered devices, and relays marked binary frames. Client objects are created in
 * onNewConnection and deleted in onClosed or the destructor. Pausing a client or spreading a big
 * message to it holds that client's traffic in per-client queues, which sendHeld and setPaused
 * release. A call stores its relay token and grant result under a caller|callee|callId key, so the
 * matching response reuses them. Captured messages, frames, uploads and closes are read through
 * the test-control accessors.
 */
#include "tests/server/SignalServer.h"

#include "core/JsonWire.h"
#include "tests/server/UdpRelay.h"

#include <QAbstractSocket>
#include <QJsonDocument>
#include <QPointer>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <memory>
#include <utility>

namespace vexora::testserver {
namespace {

const QLatin1String kType("type");
const QLatin1String kTo("to");
const QLatin1String kFrom("from");

// A binary frame is relayed only when its first byte equals this marker.
constexpr char kRelayMarker = char(0xFE);
// The recipient's device id is read as UTF-8 from exactly this many bytes after the marker.
constexpr int kRelayIdBytes = 9;

}  // namespace

SignalServer::SignalServer(ServerState* state, UdpRelay* relay, QObject* parent)
    : QObject(parent), state_(state), relay_(relay) {}

SignalServer::~SignalServer() {
    for (Client* c : clients_) {
        // Disconnecting first keeps abort's disconnected signal from re-entering onClosed, which
        // would edit clients_ during this loop and delete the client twice.
        c->socket->disconnect(this);
        c->socket->abort();
        delete c;
    }
}

quint16 SignalServer::start(const QHostAddress& address, quint16 port, const QSslConfiguration& tls,
                            bool secure) {
    server_ = new QWebSocketServer(
        QStringLiteral("vexora-testserver"),
        secure ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode, this);
    if (secure)
        server_->setSslConfiguration(tls);
    connect(server_, &QWebSocketServer::newConnection, this, &SignalServer::onNewConnection);
    if (!server_->listen(address, port))
        return 0;
    return server_->serverPort();
}

void SignalServer::onNewConnection() {
    while (QWebSocket* s = server_->nextPendingConnection()) {
        auto* c = new Client;
        c->socket.reset(s);
        // The socket is owned through c->socket, so the server must not delete it as its parent.
        s->setParent(nullptr);
        c->origin = s->origin();
        c->path = s->requestUrl().path();
        s->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
        s->setMaxAllowedIncomingFrameSize(kMaxMessageBytes);
        s->setReadBufferSize(kReadBatchBytes);
        clients_.append(c);
        connect(s, &QWebSocket::textMessageReceived, this,
                [this, c](const QString& text) { onText(c, text); });
        connect(s, &QWebSocket::binaryMessageReceived, this,
                [this, c](const QByteArray& data) { onBinary(c, data); });
        // Marks a close handshake, so onClosed reports the peer's close code instead of an
        // abnormal disconnection.
        connect(s, &QWebSocket::aboutToClose, this, [c] { c->closeHandshake = true; });
        connect(s, &QWebSocket::disconnected, this, [this, c] { onClosed(c); });
        // A wrong path is closed, but the client stays listed until disconnected, so its close
        // still shows in closes_.
        if (c->path != QLatin1String("/ws"))
            s->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unknown path"));
    }
}

void SignalServer::onClosed(Client* c) {
    // The removal makes the rest run only once per client.
    if (!clients_.removeOne(c))
        return;
    const int code = c->closeHandshake ? int(c->socket->closeCode())
                                       : int(QWebSocketProtocol::CloseCodeAbnormalDisconnection);
    closes_.append(
        QJsonObject{{QStringLiteral("device_id"), c->deviceId}, {QStringLiteral("code"), code}});
    c->socket->disconnect(this);
    // deleteLater, because this runs inside the socket's own disconnected signal.
    c->socket.release()->deleteLater();
    delete c;
}

SignalServer::Client* SignalServer::byId(const QString& deviceId) const {
    // An empty id never matches, so clients that have not sent "hello" can never be addressed.
    if (deviceId.isEmpty())
        return nullptr;
    for (Client* c : clients_) {
        if (c->deviceId == deviceId)
            return c;
    }
    return nullptr;
}

void SignalServer::onText(Client* c, const QString& text) {
    if (c->paused) {
        // Text held while paused is stored raw, before parsing or capture; setPaused replays it.
        c->heldIn.append(text);
        return;
    }
    const QJsonDocument doc = JsonWire::read(text.toUtf8());
    if (!doc.isObject())
        return;
    const QJsonObject msg = doc.object();
    // Removing the oldest bounds the capture at kMaxCapturedMessages.
    if (messages_.size() >= kMaxCapturedMessages)
        messages_.removeFirst();
    messages_.append(
        QJsonObject{{QStringLiteral("from"), c->deviceId}, {QStringLiteral("message"), msg}});
    const QString type = msg.value(kType).toString();
    if (type == QLatin1String("hello")) {
        handleHello(c, msg);
        return;
    }
    // Every message except "hello" is refused until a device id is set. Messages with another type
    // and no "to" are captured and then ignored.
    if (c->deviceId.isEmpty()) {
        refuse(c, QStringLiteral("error"), QStringLiteral("NOT_REGISTERED"),
               QStringLiteral("send hello first"));
        return;
    }
    if (type == QLatin1String("log_upload"))
        logUploads_.append(
            QJsonObject{{QStringLiteral("from"), c->deviceId}, {QStringLiteral("message"), msg}});
    else if (type == QLatin1String("call"))
        handleCall(c, msg);
    else if (type == QLatin1String("call_response"))
        handleCallResponse(c, msg);
    else if (msg.contains(kTo))
        forward(c, msg);
}

void SignalServer::handleHello(Client* c, const QJsonObject& msg) {
    const QString id = msg.value(QLatin1String("device_id")).toString();
    if (id.isEmpty()) {
        refuse(c, QStringLiteral("error"), QStringLiteral("BAD_HELLO"),
               QStringLiteral("device_id missing"));
        return;
    }
    // A newer connection with the same id takes over, as after a reconnection.
    if (Client* old = byId(id); old && old != c) {
        // The id is cleared before closing, so byId finds only the new connection, and the old
        // one's close is recorded with an empty device_id.
        old->deviceId.clear();
        old->socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("replaced"));
    }
    c->deviceId = id;
    c->hello = msg;
}

// The response side builds the key with its "to" as caller and its own id as callee, so both sides
// meet on, for example, "A|B|42".
QString SignalServer::callKey(const QString& caller, const QString& callee, const QString& callId) {
    return caller + QLatin1Char('|') + callee + QLatin1Char('|') + callId;
}

QJsonObject SignalServer::relayObject(const QString& token) const {
    return QJsonObject{{QStringLiteral("host"), relay_->host()},
                       {QStringLiteral("port"), int(relay_->port())},
                       {QStringLiteral("token"), token}};
}

void SignalServer::writeRelay(QJsonObject& msg, const QString& token) const {
    // Whatever the sender wrote is replaced or removed.
    if (relayOverride_.value(QLatin1String("omit")).toBool()) {
        msg.remove(QStringLiteral("relay"));
        return;
    }
    if (relayOverride_.contains(QLatin1String("relay"))) {
        msg.insert(QStringLiteral("relay"), relayOverride_.value(QLatin1String("relay")));
        return;
    }
    QJsonObject relay = relayObject(token);
    if (relayOverride_.contains(QLatin1String("host")))
        relay.insert(QStringLiteral("host"), relayOverride_.value(QLatin1String("host")));
    msg.insert(QStringLiteral("relay"), relay);
}

void SignalServer::handleCall(Client* c, QJsonObject msg) {
    // A configured refusal answers every call; its type defaults to "error".
    if (!callRefusal_.isEmpty()) {
        refuse(c, callRefusal_.value(kType).toString(QStringLiteral("error")),
               callRefusal_.value(QLatin1String("code")).toString(),
               callRefusal_.value(QLatin1String("message")).toString());
        return;
    }
    const QString callee = msg.value(kTo).toString();
    Client* target = byId(callee);
    if (!target) {
        refuse(c, QStringLiteral("error"), QStringLiteral("PEER_OFFLINE"),
               QStringLiteral("device is offline"));
        return;
    }
    const QString callId = msg.value(QLatin1String("call_id")).toString();
    CallInfo info;
    info.authz = state_->grantValid(msg.value(QLatin1String("grant")).toString());
    // Without a valid grant, callGuard_ may veto the call: a non-empty result is returned to the
    // caller as the message of AUTHZ_REQUIRED, and an empty one lets the call through with
    // authz_verified false.
    if (!info.authz && callGuard_) {
        const QString authzId =
            callGuard_(c->deviceId, callee, msg.value(QLatin1String("mode")).toString());
        if (!authzId.isEmpty()) {
            refuse(c, QStringLiteral("err"), QStringLiteral("AUTHZ_REQUIRED"), authzId);
            return;
        }
    }
    info.token = QString::fromLatin1(relay_->issueToken());
    // A repeated call with the same key replaces the earlier token and grant result.
    calls_.insert(callKey(c->deviceId, callee, callId), info);
    // The server alone decides these keys, whatever the caller wrote.
    msg.insert(QStringLiteral("authz_verified"), info.authz);
    writeRelay(msg, info.token);
    msg.insert(kFrom, c->deviceId);
    sendObject(target, msg);
    // The caller's ack goes out after the callee's message; it carries call_id only when the call
    // had one.
    QJsonObject ack{{kType, QStringLiteral("call_ack")}};
    if (!callId.isEmpty())
        ack.insert(QStringLiteral("call_id"), callId);
    sendObject(c, ack);
}

void SignalServer::handleCallResponse(Client* c, QJsonObject msg) {
    const QString caller = msg.value(kTo).toString();
    const QString key =
        callKey(caller, c->deviceId, msg.value(QLatin1String("call_id")).toString());
    // An unknown key yields a default entry, authz false with a fresh token, so the answer still
    // carries a relay. Entries are never removed here.
    CallInfo info = calls_.value(key);
    if (info.token.isEmpty())
        info.token = QString::fromLatin1(relay_->issueToken());
    msg.insert(QStringLiteral("authz_verified"), info.authz);
    writeRelay(msg, info.token);
    forward(c, msg);
}

void SignalServer::forward(Client* c, QJsonObject msg) {
    Client* target = byId(msg.value(kTo).toString());
    if (!target)
        return;  // peers offline get nothing; the sender is not told
    // Signals of a kind listed in droppedKinds_ are discarded silently.
    if (msg.value(kType).toString() == QLatin1String("signal") &&
        droppedKinds_.contains(msg.value(QLatin1String("kind")).toString()))
        return;
    msg.insert(kFrom, c->deviceId);
    sendObject(target, msg);
}

void SignalServer::refuse(Client* c, const QString& type, const QString& code,
                          const QString& message) {
    sendObject(
        c, QJsonObject{{kType, type},
                       {QStringLiteral("err"), QJsonObject{{QStringLiteral("code"), code},
                                                           {QStringLiteral("message"), message}}}});
}

void SignalServer::onBinary(Client* c, const QByteArray& data) {
    if (c->paused) {
        c->heldBinaryIn.append(data);
        return;
    }
    // Frames from unregistered clients, frames too short to hold the marker and id, and frames
    // with another first byte are dropped without capture.
    if (c->deviceId.isEmpty() || data.size() < 1 + kRelayIdBytes || data.at(0) != kRelayMarker)
        return;
    const QString to = QString::fromUtf8(data.mid(1, kRelayIdBytes));
    if (frames_.size() >= kMaxCapturedFrames)
        frames_.removeFirst();
    frames_.append(QJsonObject{{QStringLiteral("from"), c->deviceId},
                               {QStringLiteral("to"), to},
                               {QStringLiteral("data"), QString::fromLatin1(data.toBase64())}});
    // Forwarded unchanged, marker and id included; a frame for an offline id is captured but not
    // sent.
    if (Client* target = byId(to))
        sendBinary(target, data);
}

void SignalServer::sendObject(Client* c, const QJsonObject& msg) {
    QJsonObject out = msg;
    // Forwarded messages keep the sender's "seq"; the server numbers its own.
    if (!out.contains(QLatin1String("seq")))
        out.insert(QStringLiteral("seq"), seq_++);
    sendText(c, QString::fromUtf8(JsonWire::write(out)));
}

void SignalServer::sendText(Client* c, const QString& text) {
    // Output is queued while spreading too, since a message written now would land between the raw
    // frames of the big message.
    if (c->paused || c->spreading)
        c->heldOut.append(text);
    else
        c->socket->sendTextMessage(text);
}

void SignalServer::sendBinary(Client* c, const QByteArray& data) {
    if (c->paused || c->spreading)
        c->heldBinaryOut.append(data);
    else
        c->socket->sendBinaryMessage(data);
}

void SignalServer::sendHeld(Client* c) {
    // The queues are emptied before sending. All held text goes before all held binary, so their
    // order relative to each other is lost.
    const QList<QString> out = std::exchange(c->heldOut, {});
    const QList<QByteArray> binOut = std::exchange(c->heldBinaryOut, {});
    for (const QString& t : out)
        c->socket->sendTextMessage(t);
    for (const QByteArray& b : binOut)
        c->socket->sendBinaryMessage(b);
}

// Builds bytes [from, from+n) of head, then fillBytes copies of fill, then tail. Example: head of
// 3 bytes, fillBytes 5, tail of 2: tailAt is 8, and piece(6, 4) gives fill, fill, tail[0],
// tail[1].
QByteArray SignalServer::BigPayload::piece(qint64 from, qint64 n) const {
    QByteArray out(n, fill);
    const qint64 tailAt = head.size() + fillBytes;
    for (qint64 i = from; i < qMin<qint64>(from + n, head.size()); ++i)
        out[i - from] = head.at(i);
    for (qint64 i = qMax(from, tailAt); i < from + n; ++i)
        out[i - from] = tail.at(i - tailAt);
    return out;
}

QByteArray SignalServer::frameHead(qint64 n, bool first, bool last, bool binary) {
    QByteArray head;
    // FIN on the last frame only; the opcode (1 text, 2 binary) goes on the first frame, 0
    // (continuation) on the rest; no mask bit.
    head.append(char((last ? 0x80 : 0) | (first ? (binary ? 0x2 : 0x1) : 0x0)));
    if (n < 126) {
        head.append(char(n));
    } else if (n <= 0xFFFF) {
        head.append(char(126));
        head.append(char(n >> 8)).append(char(n & 0xFF));
    } else {
        head.append(char(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            head.append(char((quint64(n) >> shift) & 0xFF));
    }
    return head;
}

bool SignalServer::spread(Client* c, const BigPayload& payload, bool binary, qint64 frameBytes,
                          int intervalMs) {
    // QWebSocket writes a whole message at once: the frames are made here
    // (unmasked, as a server's are) and written to the connection beneath it.
    // Its pongs may go between them, as control frames may.
    QPointer<QAbstractSocket> link;
    // The server's sockets are its children, not the WebSocket's; a TLS
    // socket has a plain one of its own beneath it.
    const auto sockets = server_->findChildren<QAbstractSocket*>();
    for (QAbstractSocket* s : sockets) {
        // Skipping sockets whose parent is a socket leaves out the plain socket beneath a TLS one;
        // the connected socket with the client's peer address and port is chosen.
        if (!qobject_cast<QAbstractSocket*>(s->parent()) &&
            s->peerPort() == c->socket->peerPort() &&
            s->peerAddress() == c->socket->peerAddress() &&
            s->state() == QAbstractSocket::ConnectedState)
            link = s;
    }
    if (!link)
        return false;
    // Set before the first frame, so other sends to this client queue until the last frame is
    // written.
    c->spreading = true;
    auto* timer = new QTimer(this);
    timer->setInterval(intervalMs);
    // Shared so that each timer tick continues where the previous one stopped.
    auto offset = std::make_shared<qint64>(0);
    // Without an interval, frames go out as fast as the client takes them:
    // several per pass, up to a bound on what waits in the socket. A pass of
    // this loaded single thread can take seconds while it relays others'
    // traffic; one frame per pass would spread the message over minutes.
    connect(timer, &QTimer::timeout, this, [=] {
        // When the client or socket is gone, the timer stops and held output is not sent.
        if (!clients_.contains(c) || !link) {
            timer->deleteLater();
            return;
        }
        bool last = false;
        do {
            // Example: frameBytes 1000 and a 2500-byte payload give frames of 1000 (opcode), 1000
            // (continuation) and 500 (FIN).
            const qint64 n = qMin<qint64>(frameBytes, payload.size() - *offset);
            last = *offset + n >= payload.size();
            link->write(frameHead(n, *offset == 0, last, binary) + payload.piece(*offset, n));
            *offset += n;
        } while (!last && intervalMs == 0 && link->bytesToWrite() < kSpreadAheadBytes);
        if (!last)
            return;
        timer->deleteLater();
        c->spreading = false;
        // A paused client's held output waits for setPaused to resume it.
        if (!c->paused)
            sendHeld(c);
    });
    timer->start();
    return true;
}

QJsonArray SignalServer::clients() const {
    QJsonArray out;
    for (const Client* c : clients_) {
        out.append(QJsonObject{
            {QStringLiteral("device_id"), c->deviceId},
            {QStringLiteral("origin"), c->origin},
            {QStringLiteral("peer_address"), c->socket->peerAddress().toString()},
            {QStringLiteral("path"), c->path},
            {QStringLiteral("paused"), c->paused},
            {QStringLiteral("held_in"), int(c->heldIn.size() + c->heldBinaryIn.size())},
            {QStringLiteral("held_out"), int(c->heldOut.size() + c->heldBinaryOut.size())},
            {QStringLiteral("hello"), c->hello}});
    }
    return out;
}

QJsonArray SignalServer::messages() const {
    QJsonArray out;
    for (const QJsonObject& m : messages_)
        out.append(m);
    return out;
}

QJsonArray SignalServer::frames() const {
    QJsonArray out;
    for (const QJsonObject& f : frames_)
        out.append(f);
    return out;
}

void SignalServer::clearCaptures() {
    // Only captures are cleared; clients and stored calls remain.
    messages_.clear();
    frames_.clear();
    logUploads_ = QJsonArray();
    closes_ = QJsonArray();
}

bool SignalServer::sendTo(const QString& deviceId, const QJsonObject& message) {
    Client* c = byId(deviceId);
    if (c)
        sendObject(c, message);
    // False when no client has that id; sendRawTo below sends its text unchanged, without a "seq".
    return c != nullptr;
}

bool SignalServer::sendRawTo(const QString& deviceId, const QString& text) {
    Client* c = byId(deviceId);
    if (c)
        sendText(c, text);
    return c != nullptr;
}

bool SignalServer::sendBigTo(const QString& deviceId, qint64 bytes, bool binary, qint64 frameBytes,
                             int spreadMs) {
    // True means only that the device was connected; the send runs 200 ms later and is skipped
    // silently if the device is gone by then.
    if (!byId(deviceId))
        return false;
    // Made and written once the answer is out: that can take longer than a
    // control call may.
    QTimer::singleShot(200, this, [this, deviceId, bytes, binary, frameBytes, spreadMs] {
        Client* c = byId(deviceId);
        if (!c)
            return;
        const qint64 n = qMax<qint64>(bytes, 1);
        BigPayload payload;
        if (binary) {
            payload.fill = 'M';
            payload.fillBytes = n;
        } else {
            payload.head = R"({"type":"big","text":")";
            payload.tail = R"("})";
            payload.fill = 'm';
            // Example: bytes 100 with the 22-byte head and 2-byte tail gives 76 fill bytes; below
            // 24 bytes the fill is 0 and the message is longer than asked.
            payload.fillBytes = qMax<qint64>(n - payload.head.size() - payload.tail.size(), 0);
        }
        // Made and written frame by frame from a timer also without spreadMs
        // (a few frames per pass of the event loop): tens of MiB made and written
        // at once stall this single thread for seconds on a loaded machine
        // (fresh memory is slow to come by there), and with it every client's
        // relayed traffic and the UDP relay.
        const qint64 frame = frameBytes > 0 ? frameBytes : qint64(c->socket->outgoingFrameSize());
        const qint64 frames = qMax<qint64>((payload.size() + frame - 1) / frame, 1);
        // Example: spreadMs 1000 over 4 frames gives one frame every 250 ms, and never less than 1
        // ms.
        const int intervalMs = spreadMs > 0 ? int(qMax<qint64>(spreadMs / frames, 1)) : 0;
        if (spread(c, payload, binary, frame, intervalMs))
            return;
        // With a spread time there is no fallback, and nothing is sent.
        if (spreadMs > 0) {
            qWarning("send-big: no connection beneath the WebSocket to spread frames on");
            return;
        }
        const QByteArray whole = payload.piece(0, payload.size());
        const quint64 usual = c->socket->outgoingFrameSize();
        if (frameBytes > 0)
            c->socket->setOutgoingFrameSize(quint64(frameBytes));
        if (binary)
            c->socket->sendBinaryMessage(whole);
        else
            c->socket->sendTextMessage(QString::fromLatin1(whole));
        // Restores the frame size that was set for one message only.
        c->socket->setOutgoingFrameSize(usual);
    });
    return true;
}

bool SignalServer::drop(const QString& deviceId, bool abort, int code, const QString& reason) {
    Client* c = byId(deviceId);
    if (!c)
        return false;
    // Abort skips the close handshake, so onClosed records an abnormal disconnection.
    if (abort)
        c->socket->abort();
    else
        c->socket->close(static_cast<QWebSocketProtocol::CloseCode>(code), reason);
    return true;
}

void SignalServer::setAccepting(bool accepting) {
    // Pausing stops only new connections; clients already connected stay.
    if (accepting)
        server_->resumeAccepting();
    else
        server_->pauseAccepting();
}

bool SignalServer::setPaused(const QString& deviceId, bool paused) {
    Client* c = byId(deviceId);
    if (!c)
        return false;
    c->paused = paused;
    // Pausing only sets the flag; output and input queue from then on.
    if (paused)
        return true;
    // Resume: first what the client sent meanwhile, then what waited for it.
    const QList<QString> in = std::exchange(c->heldIn, {});
    const QList<QByteArray> binIn = std::exchange(c->heldBinaryIn, {});
    // While spreading, the end of the spread releases held output instead.
    if (!c->spreading)
        sendHeld(c);
    QPointer<QObject> alive(c->socket.get());
    for (const QString& t : in) {
        // Replay stops if the socket object has been destroyed while held messages were handled.
        if (!alive)
            return true;
        onText(c, t);
    }
    for (const QByteArray& b : binIn) {
        if (!alive)
            return true;
        onBinary(c, b);
    }
    return true;
}

}  // namespace vexora::testserver
