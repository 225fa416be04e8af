#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>

class QTcpSocket;
class QTimer;

namespace vexora::testserver {

// What a streamed canned reply sends: `prefix`, then `fillBytes` copies of
// `fill`, then `suffix`, in pieces of `chunkBytes` every `intervalMs` (0: as
// fast as the connection takes them). With `sendLength` the header announces
// the whole length; without it the body ends when the connection closes.
struct StreamSpec {
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray prefix;
    char fill = ' ';
    qint64 fillBytes = 0;
    QByteArray suffix;
    qint64 chunkBytes = 64 * 1024;
    int intervalMs = 0;
    bool sendLength = false;

    // {"prefix", "fill" (first character), "fill_bytes", "suffix", "chunk_bytes",
    // "interval_ms", "length", "status", "content_type"}
    static StreamSpec fromJson(const QJsonObject& o);
    qint64 totalBytes() const { return prefix.size() + fillBytes + suffix.size(); }
};

// A reply written straight to a client's socket piece by piece, for bodies
// that a test request could not carry and for servers that trickle. The server
// holds at most about 1 MiB of it in the socket at a time. Lives as a child of
// the socket, so a client that goes away ends it.
class StreamedReply : public QObject {
    Q_OBJECT
public:
    static void start(QTcpSocket* socket, const StreamSpec& shape);

private:
    StreamedReply(QTcpSocket* socket, const StreamSpec& shape);
    void pump();
    QByteArray nextPiece();
    qint64 buffered() const;

    static constexpr qint64 kMaxBuffered = 1024 * 1024;

    QPointer<QTcpSocket> socket_;
    StreamSpec shape_;
    qint64 sent_ = 0;
    QTimer* timer_;
};

}  // namespace vexora::testserver
