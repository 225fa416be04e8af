#include "core/Signaling.h"

#include "core/ConnectionProblem.h"
#include "core/JsonWire.h"
#include "core/LogMask.h"
#include "core/TlsConfig.h"
#include "core/Version.h"

#include <QDate>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QPointer>
#include <QScreen>
#include <QSignalBlocker>
#include <QSslError>
#include <QSslSocket>
#include <QSysInfo>
#include <QThread>
#include <QWebSocket>

#include <cmath>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace vexora {
namespace {

QString primaryScreenText() {
    // Also used from console programs, where there is no screen at all.
    const auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    const QScreen* screen = gui ? QGuiApplication::primaryScreen() : nullptr;
    if (!screen)
        return QString();
    const qreal dpr = screen->devicePixelRatio();
    const QSize s = screen->size();
    return QStringLiteral("%1x%2")
        .arg(std::lround(s.width() * dpr))
        .arg(std::lround(s.height() * dpr));
}

void replaceByLength(QJsonObject& o, QLatin1String key) {
    const QJsonValue text = o.value(key);
    if (text.isString())
        o.insert(key, QStringLiteral("(%1 字)").arg(text.toString().size()));
}

// The log form of a message: secrets masked; clipboard text and typed text by
// their length only, and typed keys without their code.
QString logText(const QString& type, QJsonObject o) {
    if (type == QLatin1String("clipboard_text")) {
        replaceByLength(o, QLatin1String("text"));
    } else if (type == QLatin1String("input")) {
        replaceByLength(o, QLatin1String("str"));
        if (o.contains(QLatin1String("vk")))
            o.insert(QStringLiteral("vk"), QStringLiteral("*"));
    }
    return maskedLogText(o);
}

// Lets the kernel give up on a connection whose data goes unacknowledged
// (TCP_USER_TIMEOUT) or that carries nothing (keep-alive), instead of after its
// retransmission limit of about a quarter of an hour. Best effort: a socket
// that refuses an option is still watched by the pings.
void setKernelWatch(qintptr fd, int userTimeoutMs) {
    if (fd < 0)
        return;
    const int on = 1, idleS = 10, intervalS = 5, count = 3;
    const unsigned int timeout = unsigned(userTimeoutMs);
    ::setsockopt(int(fd), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPIDLE, &idleS, sizeof idleS);
    ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPINTVL, &intervalS, sizeof intervalS);
    ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(int(fd), IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
}

}  // namespace

Signaling::Signaling(QObject* parent) : QObject(parent) {
    reconnectTimer_.setSingleShot(true);
    connect(&reconnectTimer_, &QTimer::timeout, this, &Signaling::onReconnectTimer);
    pingTimer_.setInterval(kPingIntervalMs);
    connect(&pingTimer_, &QTimer::timeout, this, &Signaling::onPingTimer);
    settleTimer_.setSingleShot(true);
    connect(&settleTimer_, &QTimer::timeout, this, &Signaling::onSettleTimer);
    silenceTimer_.setSingleShot(true);
    connect(&silenceTimer_, &QTimer::timeout, this, &Signaling::onSilenceTimer);
    attemptTimer_.setSingleShot(true);
    connect(&attemptTimer_, &QTimer::timeout, this, &Signaling::onAttemptTimer);
}

Signaling::~Signaling() {
    closed_ = true;
    reconnectTimer_.stop();
    pingTimer_.stop();
    settleTimer_.stop();
    silenceTimer_.stop();
    attemptTimer_.stop();
    if (!socket_)
        return;
    socket_->disconnect(this);
    flushAndClose();
    socket_->abort();
    socket_.reset();
}

void Signaling::flushAndClose() {
    if (!connected_.load())
        return;
    // Messages sent just before destruction ("bye", "log_upload") still sit in the
    // socket's buffer; without an event loop only explicit flushes move them.
    QElapsedTimer t;
    t.start();
    while (unsentBytes() > 0 && t.elapsed() < kFlushBoundMs) {
        if (!socket_->flush())
            QThread::msleep(2);
    }
    socket_->close(QWebSocketProtocol::CloseCodeNormal, QString());
    while (unsentBytes() > 0 && t.elapsed() < kFlushBoundMs) {
        if (!socket_->flush())
            QThread::msleep(2);
    }
}

void Signaling::connectTo(const QUrl& url, const QString& deviceId, const QString& token) {
    closed_ = false;
    deviceId_ = deviceId;
    token_ = token;
    url_ = url;
    backoffMs_ = kInitialBackoffMs;
    replacedBackoffMs_ = 0;
    reconnectTimer_.stop();
    pingTimer_.stop();
    settleTimer_.stop();
    silenceTimer_.stop();
    attemptTimer_.stop();
    held_.clear();  // meant for the connection given before
    if (socket_) {
        socket_->disconnect(this);
        socket_->abort();
        // Deleted later: connectTo may run inside one of this socket's signals.
        socket_.release()->deleteLater();
    }
    connected_.store(false);
    socket_ = std::make_unique<QWebSocket>(QStringLiteral("vexora/") + QLatin1String(kVersion),
                                           QWebSocketProtocol::Version13);
    // Qt's own ceiling is about 2 GiB: a large message would be held in memory
    // several times over. Its message check is only a backstop here (its close
    // reason is not reliable when more frames follow); the frames are counted
    // as they come (countFrame).
    socket_->setMaxAllowedIncomingFrameSize(quint64(kMaxIncomingMessage));
    socket_->setMaxAllowedIncomingMessageSize(2 * quint64(kMaxIncomingMessage));
    attachSocket();
    emit logLine(QStringLiteral("connecting → ") + url.toString());
    openSocket();
}

void Signaling::attachSocket() {
    QWebSocket* s = socket_.get();
    connect(s, &QWebSocket::connected, this, &Signaling::onConnected);
    connect(s, &QWebSocket::disconnected, this, &Signaling::onDisconnected);
    connect(s, &QWebSocket::textMessageReceived, this, &Signaling::onTextMessage);
    connect(s, &QWebSocket::binaryMessageReceived, this, &Signaling::onBinaryMessage);
    connect(s, &QWebSocket::textFrameReceived, this,
            [this, s](const QString& frame, bool last) { countFrame(s, frame.size(), last); });
    connect(s, &QWebSocket::pong, this, [this, s] {
        if (s != socket_.get())
            return;
        const bool late = unanswered_.isValid() && unanswered_.elapsed() > kPongWaitMs;
        unanswered_.invalidate();
        heard();
        if (late)
            emit answeredAgain();
    });
    connect(s, &QWebSocket::binaryFrameReceived, this,
            [this, s](const QByteArray& frame, bool last) { countFrame(s, frame.size(), last); });
    // A single frame over the limit makes the socket start its close handshake
    // with "too much data".
    connect(s, &QWebSocket::aboutToClose, this, [this, s] {
        if (s != socket_.get())
            return;
        closing_ = true;
        if (s->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData)
            dropOversized(s);
    });
    // Qt 6.4's name for the socket's error signal (errorOccurred came with 6.5).
    connect(s, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            &Signaling::onError);
    // Certificate errors are logged and never ignored: the attempt then fails
    // and the back-off takes over.
    connect(s, &QWebSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
        for (const QSslError& e : errors)
            emit logLine(QStringLiteral("ssl error: ") + e.errorString());
        setProblem(ConnectionProblem::fromSslErrors(errors, QDate::currentDate()));
    });
}

void Signaling::countFrame(QWebSocket* s, qsizetype size, bool last) {
    if (s != socket_.get() || oversized_)
        return;
    incoming_ += size;
    if (incoming_ > kMaxIncomingMessage)
        dropOversized(s);
    else if (last)
        incoming_ = 0;
}

void Signaling::dropOversized(QWebSocket* s) {
    oversized_ = true;
    // The server is still sending the rest of the message: the connection is
    // not kept for it. The abort waits for Qt to leave its own processing.
    QPointer<QWebSocket> guard(s);
    QTimer::singleShot(0, this, [guard] {
        if (guard && guard->state() != QAbstractSocket::UnconnectedState)
            guard->abort();
    });
}

void Signaling::openSocket() {
    ++attempts_;
    unanswered_.invalidate();
    oversized_ = false;
    incoming_ = 0;
    closing_ = false;
    silentDrop_ = false;
    liveLost_ = false;
    attemptTimer_.start(kAttemptLimitMs);
    QString problem;
    socket_->setSslConfiguration(verifiedTlsConfiguration(&problem));
    if (!problem.isEmpty())
        emit logLine(QStringLiteral("signaling: ") + problem);
    socket_->open(url_);
}

void Signaling::close() {
    closed_ = true;
    reconnectTimer_.stop();
    pingTimer_.stop();
    settleTimer_.stop();
    silenceTimer_.stop();
    attemptTimer_.stop();
    if (socket_)
        socket_->close(QWebSocketProtocol::CloseCodeNormal, QString());
}

void Signaling::reconnectNow() {
    if (closed_ || connected_.load() || !socket_)
        return;
    reconnectTimer_.stop();
    backoffMs_ = kInitialBackoffMs;
    {
        // The abort of a pending attempt must not schedule another one.
        const QSignalBlocker block(socket_.get());
        socket_->abort();
    }
    emit logLine(QStringLiteral("signaling: 重连尝试..."));
    openSocket();
}

void Signaling::send(const QString& type, const QJsonObject& payload) {
    if (!socket_ || !connected_.load()) {
        emit logLine(QStringLiteral("⚠ 发送被丢弃：未连接 type=") + type);
        return;
    }
    QJsonObject env = payload;
    env.insert(QStringLiteral("type"), type);
    env.insert(QStringLiteral("seq"), static_cast<qint64>(seq_.fetch_add(1)));
    const QByteArray bytes = JsonWire::write(env);
    socket_->sendTextMessage(QString::fromUtf8(bytes));
    if (isQuiet(type, payload) || !logsParty(payload, "to") ||
        countedMove(type, payload, movesSent_, QStringLiteral("→")))
        return;
    if (type == QLatin1String("log_upload"))
        emit logLine(QStringLiteral("→ log_upload (%1 字节)").arg(bytes.size()));
    else
        emit logLine(QStringLiteral("→ ") + clippedLogText(type) + QStringLiteral("  ") +
                     logText(type, env));
}

void Signaling::sendWhenConnected(const QString& type, const QJsonObject& payload) {
    if (socket_ && connected_.load()) {
        send(type, payload);
        return;
    }
    if (held_.size() >= kMaxHeldMessages) {
        emit logLine(QStringLiteral("⚠ 发送被丢弃：未连接 type=") + held_.first().first);
        held_.removeFirst();
    }
    held_.append({type, payload});
    emit logLine(QStringLiteral("⏸ 未连接，重连后发送 type=") + clippedLogText(type));
}

void Signaling::sendHello() {
    QJsonObject hello;
    hello.insert(QStringLiteral("device_id"), deviceId_);
    hello.insert(QStringLiteral("token"), token_);
    hello.insert(QStringLiteral("role"), QStringLiteral("both"));
    hello.insert(QStringLiteral("version"), QLatin1String(kVersion));
    hello.insert(QStringLiteral("os"), QStringLiteral("linux"));
    hello.insert(QStringLiteral("hostname"), QSysInfo::machineHostName());
    hello.insert(QStringLiteral("screen"), primaryScreenText());
    send(QStringLiteral("hello"), hello);
}

void Signaling::sendBinary(const QByteArray& data) {
    if (socket_ && connected_.load())
        socket_->sendBinaryMessage(data);
}

qint64 Signaling::bytesToWrite() const {
    return socket_ && connected_.load() ? unsentBytes() : 0;
}

qint64 Signaling::unsentBytes() const {
    // QWebSocket reports only what its TCP or TLS socket has not taken yet. A TLS
    // socket encrypts everything it takes at once and keeps the ciphertext in a
    // buffer of its own until the kernel accepts it, so on a slow or blocked
    // connection that buffer is where the backlog grows. QWebSocket makes the
    // socket as its child; an aborted one waiting for deletion holds nothing.
    qint64 n = socket_->bytesToWrite();
    const auto tls = socket_->findChildren<QSslSocket*>(Qt::FindDirectChildrenOnly);
    for (const QSslSocket* s : tls)
        n += s->encryptedBytesToWrite();
    return n;
}

void Signaling::onConnected() {
    connected_.store(true);
    attemptTimer_.stop();
    backoffMs_ = kInitialBackoffMs;
    pingTimer_.start();
    watchTransport();
    setProblem(QString());
    if (replacedBackoffMs_ > 0)
        settleTimer_.start(kReplacedSettleMs);
    emit logLine(QStringLiteral("websocket open — sending hello"));
    sendHello();
    const QList<QPair<QString, QJsonObject>> held = std::exchange(held_, {});
    for (const auto& m : held)
        send(m.first, m.second);
    emit connected();
}

void Signaling::onDisconnected() {
    const bool wasConnected = connected_.exchange(false);
    pingTimer_.stop();
    settleTimer_.stop();
    silenceTimer_.stop();
    attemptTimer_.stop();
    // The socket keeps the reason of an earlier close through a reopening: a
    // connection that ended without a close handshake has none of its own.
    const QString reason = std::exchange(silentDrop_, false) ? QLatin1String(kSilentReason)
                           : socket_ && closing_             ? socket_->closeReason()
                                                             : QString();
    const bool replaced = wasConnected && reason == QLatin1String(kReplacedReason);
    liveLost_ = wasConnected;
    if (wasConnected && reason != QLatin1String(kSilentReason))
        noteKernelTimeout();
    if (socket_ && closing_ && !replaced) {
        const QString refused = ConnectionProblem::fromClose(int(socket_->closeCode()), reason);
        if (!refused.isEmpty())
            setProblem(refused);
    }
    const quint64 attemptsBefore = attempts_;
    const bool oversize = std::exchange(oversized_, false);
    if (oversize)
        emit logLine(QStringLiteral("⚠ 丢弃过大的信令消息 (上限 %1 字节)，连接已断开")
                         .arg(kMaxIncomingMessage));
    if (wasConnected)
        emit disconnected(reason);
    // A listener may have started a new attempt itself (reconnectNow, connectTo).
    if (closed_ || reconnectTimer_.isActive() || attempts_ != attemptsBefore)
        return;
    if (oversize && (!sinceOversize_.isValid() || sinceOversize_.elapsed() > kPingIntervalMs)) {
        // Reachable again at once: one hostile message costs a reconnection.
        // From the timer, outside the socket's own signal.
        sinceOversize_.start();
        reconnectTimer_.start(0);
        return;
    }
    const int wait = replaced ? nextReplacedWait() : backoffMs_;
    if (replaced)
        emit logLine(QStringLiteral("⚠ 识别码 %1 已在另一处连接 (同一份注册信息)，%2 秒后再连")
                         .arg(deviceId_)
                         .arg(wait / 1000));
    else
        backoffMs_ = qMin(backoffMs_ * 2, kMaxBackoffMs);
    emit logLine(QStringLiteral("signaling: 退避 %1ms 后重连 (原因: %2)")
                     .arg(wait)
                     .arg(reason.isEmpty() ? QStringLiteral("未知") : reason));
    reconnectTimer_.start(wait);
    if (replaced)
        emit replacedElsewhere(wait);
}

static_assert(Signaling::kReplacedSettleMs > Signaling::kReplacedMaxBackoffMs,
              "two computers taking turns must never count as settled");

int Signaling::nextReplacedWait() {
    replacedBackoffMs_ = replacedBackoffMs_ == 0
                             ? kReplacedInitialBackoffMs
                             : qMin(replacedBackoffMs_ * 2, kReplacedMaxBackoffMs);
    return replacedBackoffMs_;
}

void Signaling::onSettleTimer() {
    if (!connected_.load() || replacedBackoffMs_ == 0)
        return;
    replacedBackoffMs_ = 0;
    emit logLine(QStringLiteral("signaling: 连接已稳定 %1 分钟，识别码未再被另一处占用")
                     .arg(kReplacedSettleMs / 60000));
    emit replacedSettled();
}

void Signaling::onReconnectTimer() {
    if (closed_ || !socket_ || socket_->state() != QAbstractSocket::UnconnectedState)
        return;
    emit logLine(QStringLiteral("signaling: 重连尝试..."));
    openSocket();
}

void Signaling::onPingTimer() {
    if (!socket_ || !connected_.load())
        return;
    if (!unanswered_.isValid())
        unanswered_.start();
    socket_->ping(QByteArray());
    if (!silenceTimer_.isActive()) {
        unsentAtPing_ = unsentBytes();
        silenceTimer_.start(kSilentLimitMs);
    }
}

void Signaling::heard() {
    silenceTimer_.stop();
}

void Signaling::onSilenceTimer() {
    if (!socket_ || !connected_.load())
        return;
    // A large message of this side's still leaving: the server reads it before
    // it can answer the ping, and the link carries it.
    const qint64 unsent = unsentBytes();
    if (unsent > 0 && unsent < unsentAtPing_) {
        unsentAtPing_ = unsent;
        silenceTimer_.start(kSilentLimitMs);
        return;
    }
    emit logLine(QStringLiteral("⚠ 信令连接 %1 秒没有收到任何数据，视为已断开，重新连接")
                     .arg(kSilentLimitMs / 1000));
    setProblem(ConnectionProblem::silent(serverName()));
    silentDrop_ = true;
    dropSocket();
}

void Signaling::onAttemptTimer() {
    if (!socket_ || connected_.load() || socket_->state() == QAbstractSocket::UnconnectedState)
        return;
    const bool lookingUp = socket_->state() == QAbstractSocket::HostLookupState;
    emit logLine(
        QStringLiteral("ws error: 连接 %1 秒未完成，放弃这次尝试").arg(kAttemptLimitMs / 1000));
    setProblem(ConnectionProblem::attemptUnanswered(serverName(), lookingUp));
    dropSocket();
}

void Signaling::dropSocket() {
    const quint64 attemptsBefore = attempts_;
    socket_->abort();
    // A listener of the loss may have closed this object or started anew.
    if (!closed_ && !reconnectTimer_.isActive() && attempts_ == attemptsBefore &&
        (connected_.load() || socket_->state() == QAbstractSocket::UnconnectedState))
        onDisconnected();
}

void Signaling::watchTransport() {
    // QWebSocket runs over a TCP (or TLS) socket that it makes as its child.
    const auto sockets = socket_->findChildren<QAbstractSocket*>(Qt::FindDirectChildrenOnly);
    for (QAbstractSocket* t : sockets) {
        if (t->state() != QAbstractSocket::ConnectedState)
            continue;
        setKernelWatch(t->socketDescriptor(), kSilentLimitMs);
        // Any byte that arrives, also of a large frame still incomplete.
        connect(t, &QIODevice::readyRead, this, &Signaling::heard, Qt::UniqueConnection);
    }
}

void Signaling::noteKernelTimeout() {
    // The kernel gave up on the open connection (its user time-out or
    // keep-alive, "Connection timed out"): as silent as one the pings found.
    const QAbstractSocket::SocketError e = socket_ ? socket_->error() : QAbstractSocket::UnknownSocketError;
    if (e == QAbstractSocket::SocketTimeoutError || e == QAbstractSocket::NetworkError)
        setProblem(ConnectionProblem::silent(serverName()));
}

void Signaling::setProblem(const QString& text) {
    if (text == problem_)
        return;
    problem_ = text;
    emit problemChanged(problem_);
}

QString Signaling::serverName() const {
    return url_.host();  // the port means nothing to the person at the computer
}

bool Signaling::isAnswered() const {
    return connected_.load() && (!unanswered_.isValid() || unanswered_.elapsed() <= kPongWaitMs);
}

void Signaling::onTextMessage(QString msg) {
    if (oversized_)
        return;  // its last frame passed the limit: not taken
    const QJsonDocument doc = JsonWire::read(msg.toUtf8());
    if (!doc.isObject())
        return;
    const QJsonObject received = doc.object();
    QJsonObject payload = received;
    const QString type = received.value(QLatin1String("type")).toString();
    if (type == QLatin1String("error") || type == QLatin1String("err")) {
        const QJsonObject err = received.value(QLatin1String("err")).toObject();
        if (!err.isEmpty()) {
            payload.insert(QStringLiteral("code"), err.value(QLatin1String("code")));
            payload.insert(QStringLiteral("msg"), err.value(QLatin1String("message")));
        }
    }
    emit messageReceived(type, payload);
    if (!isQuiet(type, received) && logsParty(received, "from") &&
        !countedMove(type, received, movesReceived_, QStringLiteral("←")))
        emit logLine(QStringLiteral("← ") + clippedLogText(type) + QStringLiteral("  ") +
                     logText(type, received));
}

void Signaling::onBinaryMessage(QByteArray msg) {
    if (oversized_)
        return;
    emit binaryReceived(msg);
}

void Signaling::onError() {
    if (!socket_)
        return;
    emit logLine(QStringLiteral("ws error: ") + socket_->errorString());
    // The loss of an open connection (its error may come just after the
    // disconnection): the next attempt tells why, if it fails.
    if (connected_.load() || liveLost_) {
        noteKernelTimeout();
        return;
    }
    const QString cause =
        ConnectionProblem::fromSocketError(socket_->error(), serverName(), socket_->errorString());
    if (!cause.isEmpty())
        setProblem(cause);
}

bool Signaling::countedMove(const QString& type, const QJsonObject& payload, quint64& moves,
                            const QString& arrow) {
    if (type != QLatin1String("input") ||
        payload.value(QLatin1String("kind")).toString() != QLatin1String("mouse_move"))
        return false;
    if (++moves % kMovesPerLogLine == 0)
        emit logLine(QStringLiteral("%1 input mouse_move ×%2 (共 %3)")
                         .arg(arrow)
                         .arg(kMovesPerLogLine)
                         .arg(moves));
    return true;
}

void Signaling::setPartyLogGate(QObject* owner, std::function<bool(const QString&)> gate) {
    partyLogOwner_ = owner;
    partyLogGate_ = std::move(gate);
}

bool Signaling::logsParty(const QJsonObject& message, const char* key) const {
    if (!partyLogOwner_ || !partyLogGate_)
        return true;
    return partyLogGate_(message.value(QLatin1String(key)).toString());
}

bool Signaling::isQuiet(const QString& type, const QJsonObject& payload) {
    if (type != QLatin1String("signal"))
        return false;
    const QString kind = payload.value(QLatin1String("kind")).toString();
    return kind == QLatin1String("lat_ping") || kind == QLatin1String("lat_pong") ||
           kind == QLatin1String("cursor") || kind == QLatin1String("cursor_pos");
}

}  // namespace vexora
