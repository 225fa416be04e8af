/*
 * Serves a canned HTTP reply of prefix, fill bytes and suffix written piece by piece to a TCP
 * socket. fromJson turns a test's JSON into a StreamSpec, and start creates a StreamedReply
 * parented to the socket. The constructor writes the header, then pump writes body pieces from
 * nextPiece until about 1 MiB waits unsent, as measured by buffered(). A timer calls pump again on
 * each interval, and pump closes the connection once the whole body is out.
 */
#include "tests/server/StreamedReply.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace vexora::testserver {

StreamSpec StreamSpec::fromJson(const QJsonObject& o) {
    StreamSpec s;
    const auto str = [&o](const char* key) { return o.value(QLatin1String(key)).toString(); };
    const auto num = [&o](const char* key, qint64 fallback) {
        const double d = o.value(QLatin1String(key)).toDouble(double(fallback));
        // Missing, non-numeric, negative or absurdly large values give the fallback, and fractions
        // truncate: -5 gives the fallback, 2.7 gives 2.
        return d >= 0 && d < 1e15 ? qint64(d) : fallback;
    };
    s.status = o.value(QLatin1String("status")).toInt(200);
    if (o.contains(QLatin1String("content_type")))
        s.contentType = str("content_type").toUtf8();
    s.prefix = str("prefix").toUtf8();
    if (!str("fill").isEmpty())
        s.fill = str("fill").toLatin1().at(0);
    s.fillBytes = num("fill_bytes", 0);
    s.suffix = str("suffix").toUtf8();
    // At least 1, so each pump step and each nextPiece loop always advances; "chunk_bytes": 0
    // becomes 1.
    s.chunkBytes = std::max<qint64>(1, num("chunk_bytes", s.chunkBytes));
    // Capped at an hour so the value fits the int timer interval.
    s.intervalMs = int(std::min<qint64>(num("interval_ms", 0), 3600000));
    s.sendLength = o.value(QLatin1String("length")).toBool();
    return s;
}

void StreamedReply::start(QTcpSocket* socket, const StreamSpec& shape) {
    // No handle is returned; the reply lives as the socket's child and is deleted with it.
    new StreamedReply(socket, shape);
}

StreamedReply::StreamedReply(QTcpSocket* socket, const StreamSpec& shape)
    : QObject(socket), socket_(socket), shape_(shape), timer_(new QTimer(this)) {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(shape_.status) + " Streamed\r\n";
    head += "Content-Type: " + shape_.contentType + "\r\n";
    if (shape_.sendLength)
        head += "Content-Length: " + QByteArray::number(shape_.totalBytes()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket_->write(head);
    // Without a pause the socket's own progress drives the pump; a timer
    // looks again now and then in case the socket reports nothing.
    timer_->setInterval(shape_.intervalMs > 0 ? shape_.intervalMs : 2);
    connect(timer_, &QTimer::timeout, this, &StreamedReply::pump);
    timer_->start();
    pump();
}

qint64 StreamedReply::buffered() const {
    const auto* tls = qobject_cast<const QSslSocket*>(socket_.data());
    // On TLS both the plaintext still queued and the encrypted bytes not yet sent count.
    return socket_->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
}

QByteArray StreamedReply::nextPiece() {
    // Example: prefix 3 bytes, fill 10, suffix 2, chunk 4. At sent_ 12, want is min(4, 15-12) = 3:
    // one fill byte from the fill branch, then suffix bytes 0 and 1.
    const qint64 want = std::min(shape_.chunkBytes, shape_.totalBytes() - sent_);
    QByteArray piece;
    piece.reserve(want);
    qint64 at = sent_;
    const qint64 fillEnd = shape_.prefix.size() + shape_.fillBytes;
    // One piece may span the prefix, fill and suffix regions, so the loop takes as much as fits
    // from whichever region `at` is in.
    while (piece.size() < want) {
        const qint64 left = want - piece.size();
        if (at < shape_.prefix.size()) {
            const qint64 n = std::min(left, shape_.prefix.size() - at);
            piece.append(shape_.prefix.constData() + at, n);
            at += n;
        } else if (at < fillEnd) {
            const qint64 n = std::min(left, fillEnd - at);
            piece.append(n, shape_.fill);
            at += n;
        } else {
            const qint64 n = std::min(left, shape_.totalBytes() - at);
            piece.append(shape_.suffix.constData() + (at - fillEnd), n);
            at += n;
        }
    }
    return piece;
}

void StreamedReply::pump() {
    // The QPointer is null once the socket is deleted.
    if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) {
        timer_->stop();
        return;
    }
    // With an interval, one piece per timer tick; with 0 it keeps writing until the body is done
    // or the buffer limit stops it.
    do {
        if (sent_ >= shape_.totalBytes()) {
            timer_->stop();
            // Without Content-Length this close is what ends the body for the client.
            socket_->disconnectFromHost();  // after what is written
            return;
        }
        // Back-pressure: the timer retries once the socket has drained.
        if (buffered() >= kMaxBuffered)
            return;
        const QByteArray piece = nextPiece();
        socket_->write(piece);
        sent_ += piece.size();
    } while (shape_.intervalMs == 0);
}

}  // namespace vexora::testserver
