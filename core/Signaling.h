#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>

class QWebSocket;

namespace vexora {

// Client of the signalling server: one secure WebSocket carrying JSON envelopes
// {"type", "seq", ...payload} and binary media relay frames. Sends a hello on
// every connection, pings every 15 s and reconnects with a back-off doubling from
// 1 s to 30 s until closed; after the server gave the id to another connection,
// with a longer one (kReplacedReason). A connection that brings nothing back
// for kSilentLimitMs after a ping, and an attempt that is not through within
// kAttemptLimitMs, are dropped and count as lost: after an address change the
// old TCP connection would otherwise stay "open" until the kernel gives up,
// about a quarter of an hour. The kernel's keep-alive and user time-out watch
// the same socket. The server's certificate is verified (system CAs plus
// "ca_file"). Lives on the GUI thread; only isConnected may be called elsewhere.
class Signaling : public QObject {
    Q_OBJECT
public:
    explicit Signaling(QObject* parent = nullptr);
    // Delivers what was already queued (within kFlushBoundMs), closes with code
    // 1000, then aborts the socket. Emits nothing.
    ~Signaling() override;

    void connectTo(const QUrl& url, const QString& deviceId, const QString& token);
    void close();
    // Retries at once instead of waiting for the back-off; only while not
    // closed, not connected and a socket exists.
    void reconnectNow();
    bool isConnected() const { return connected_.load(); }
    // Why the last attempt or connection failed, for the person at the
    // computer (ConnectionProblem); empty while connected or when no cause is known.
    const QString& problem() const { return problem_; }
    // Connected, and no keep-alive ping has waited longer than kPongWaitMs for
    // the server's answer. A link stuck behind a large message, or a stalled
    // server, delivers nothing while it still counts as connected.
    bool isAnswered() const;
    // Part of an incoming message has arrived and the rest is awaited: what
    // the server sends after it (a peer's answer) cannot arrive before it.
    bool isReceivingInParts() const { return connected_.load() && incoming_ > 0 && !oversized_; }
    // The signalling id given to connectTo (the "device_id" of the hello).
    const QString& deviceId() const { return deviceId_; }
    void send(const QString& type, const QJsonObject& payload);
    // Like send, but while not connected the message waits (up to
    // kMaxHeldMessages, the oldest dropped first) and goes out right after the
    // next hello: for messages whose loss would leave a peer waiting in vain,
    // such as the end of a file transfer.
    void sendWhenConnected(const QString& type, const QJsonObject& payload);
    void sendHello();
    void sendBinary(const QByteArray& data);
    // The line about a message from or to a party ("from" of what arrives,
    // "to" of what goes) is written only when `gate` lets it, while `owner`
    // lives: the owner knows who is outside the session.
    void setPartyLogGate(QObject* owner, std::function<bool(const QString& party)> gate);
    // Bytes handed to the socket and not yet taken by the kernel, the TLS
    // layer's encrypted backlog included; 0 while not connected.
    qint64 bytesToWrite() const;

    static constexpr int kPingIntervalMs = 15000;
    static constexpr int kPongWaitMs = 5000;
    // Nothing at all received (a pong, a frame, any byte) this long after a
    // ping, and no byte of this side's backlog taken either: the connection is
    // dropped. With the ping interval, a dead link is noticed within 40 s.
    static constexpr int kSilentLimitMs = 25000;
    // A connection attempt (name lookup, TCP, TLS and WebSocket handshakes)
    // not through by then is given up and counts as failed.
    static constexpr int kAttemptLimitMs = 20000;
    // The close reason that disconnected() carries for a dropped silent connection.
    static constexpr const char* kSilentReason = "no_answer";
    static constexpr int kInitialBackoffMs = 1000;
    static constexpr int kMaxBackoffMs = 30000;
    // The close reason of a server that took this id's place for a newer
    // connection with the same id: the same enrolment is online elsewhere (café
    // computers installed from one disk image). Both sides coming back after
    // 1 s would take the id from each other every second for ever, so after it
    // the wait starts at 15 s and doubles up to 5 min. Other drops in between
    // keep the short back-off and do not end the streak: only connectTo or a
    // connection that stays up kReplacedSettleMs does. The settling time is
    // longer than the longest wait, so while both computers run the other's
    // next attempt always falls inside it.
    static constexpr const char* kReplacedReason = "replaced";
    static constexpr int kReplacedInitialBackoffMs = 15000;
    static constexpr int kReplacedMaxBackoffMs = 300000;
    static constexpr int kReplacedSettleMs = 600000;
    // Long enough for a slow server to take a large last message (a log upload).
    static constexpr int kFlushBoundMs = 3000;
    // Incoming messages longer than this (UTF-16 code units of a text message,
    // bytes of a binary one) are refused while they arrive, never assembled:
    // the connection is dropped with one log line and opened again at once
    // (QWebSocket cannot skip the rest of a message and go on).
    // The largest message with a size the programs set is a relayed file piece
    // (about 87.6 KB); listings, clipboard texts and delete lists have no set
    // size, and this leaves them ample room.
    static constexpr qsizetype kMaxIncomingMessage = 16 * 1024 * 1024;
    static constexpr int kMaxHeldMessages = 64;
    // Pointer moves are not logged one by one: one line per this many.
    static constexpr quint64 kMovesPerLogLine = 1000;

signals:
    void connected();
    // The server's answer to a keep-alive ping that had waited longer than
    // kPongWaitMs: the link hears again after a spell in which it heard nothing.
    void answeredAgain();
    void disconnected(QString reason);
    // After disconnected(kReplacedReason): the next attempt comes in retryMs.
    void replacedElsewhere(int retryMs);
    // After replacedElsewhere, a connection has stayed up kReplacedSettleMs:
    // the id is this program's again.
    void replacedSettled();
    void messageReceived(QString type, QJsonObject payload);
    void binaryReceived(QByteArray data);
    void logLine(QString line);
    // problem() changed: a new cause, or empty once connected.
    void problemChanged(QString text);

public slots:
    void onConnected();
    void onDisconnected();
    void onTextMessage(QString msg);
    void onBinaryMessage(QByteArray msg);
    void onError();

private:
    void attachSocket();
    void openSocket();
    void onReconnectTimer();
    void onPingTimer();
    void onSilenceTimer();
    void onAttemptTimer();
    // Something arrived on the connection: it is alive.
    void heard();
    // Watches the connection's own socket: what arrives, and the kernel's checks.
    void watchTransport();
    void setProblem(const QString& text);
    // Sets the silent cause when the socket's error says the kernel gave up.
    void noteKernelTimeout();
    QString serverName() const;
    // Aborts the socket and, when its abort reported nothing, goes on as after a loss.
    void dropSocket();
    void onSettleTimer();
    // The wait after the server gave the id to another connection.
    int nextReplacedWait();
    void flushAndClose();
    // Adds a frame of the message being received; over kMaxIncomingMessage the
    // connection is dropped before Qt assembles more.
    void countFrame(QWebSocket* s, qsizetype size, bool last);
    void dropOversized(QWebSocket* s);
    qint64 unsentBytes() const;
    static bool isQuiet(const QString& type, const QJsonObject& payload);
    bool logsParty(const QJsonObject& message, const char* key) const;
    // Whether the message is a pointer move, counted in `moves` instead of
    // logged; every kMovesPerLogLine-th one logs the count.
    bool countedMove(const QString& type, const QJsonObject& payload, quint64& moves,
                     const QString& arrow);

    friend class SignalingTest;          // reads the socket to watch its pongs
    friend class SignalingReplacedTest;  // ends the long waits early

    std::unique_ptr<QWebSocket> socket_;  // no Qt parent: owned here
    QString deviceId_;
    QString token_;
    QUrl url_;
    QTimer reconnectTimer_;
    QTimer pingTimer_;
    QTimer settleTimer_;        // runs while connected after a replacement
    QTimer silenceTimer_;       // from an unanswered ping until kSilentLimitMs
    QTimer attemptTimer_;       // while an attempt is under way
    qint64 unsentAtPing_ = 0;   // this side's backlog when silenceTimer_ started
    bool silentDrop_ = false;   // the connection is being dropped for its silence
    bool liveLost_ = false;     // the last loss was of an open connection, no attempt since
    QString problem_;
    QElapsedTimer unanswered_;  // since the oldest ping still without its pong
    int backoffMs_ = kInitialBackoffMs;
    int replacedBackoffMs_ = 0;  // the last wait after a replacement; 0: none since connectTo
    bool closed_ = false;
    std::atomic<bool> connected_{false};
    std::atomic<quint64> seq_{1};
    quint64 attempts_ = 0;  // connection attempts opened so far
    // Since the last reopening after an oversized message: a server that sends
    // one on every connection gets the back-off, not a loop of reconnections.
    QElapsedTimer sinceOversize_;
    bool oversized_ = false;  // a message over the limit is being dropped
    bool closing_ = false;    // this connection has begun a close handshake
    qint64 incoming_ = 0;     // of the message being received so far
    // What sendWhenConnected keeps while not connected.
    QList<QPair<QString, QJsonObject>> held_;
    quint64 movesSent_ = 0;
    quint64 movesReceived_ = 0;
    QPointer<QObject> partyLogOwner_;
    std::function<bool(const QString&)> partyLogGate_;
};

}  // namespace vexora
