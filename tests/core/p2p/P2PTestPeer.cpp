/*
 * Test helpers around the P2P transport: P2PTestPeer records every log line, state change and
 * outgoing signal payload the transport reports, while RawUdp is a blocking loopback UDP socket
 * that plays the other end. The free functions build candidate payloads from RawUdp sockets and
 * answer the transport's probes, treating byte 5 of the 16-byte header as the packet type (0
 * probe, 1 reply) and the 32-bit value at offset 6 as the id. connectTo joins these: it hands the
 * transport one candidate, starts it and answers probes until the state is Connected.
 */
#include "tests/core/p2p/P2PTestPeer.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QtGlobal>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexora::test {
namespace {

const QString kLoopback = QStringLiteral("127.0.0.1");

}  // namespace

P2PTestPeer::P2PTestPeer() {
    t.setStunServers({});
    t.setLogCallback([this](const QString& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        logs_.append(line);
    });
    t.setStateCallback([this](P2PState s) {
        std::lock_guard<std::mutex> lock(mutex_);
        states_.append(s);
    });
    t.setSignalCallback([this](const QString&, const QJsonObject& payload) {
        std::lock_guard<std::mutex> lock(mutex_);
        payloads_.append(payload);
    });
}

// Returns a copy taken under the lock, so the caller can iterate while the transport keeps
// appending.
QStringList P2PTestPeer::logs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logs_;
}

// Counts lines that contain part, not occurrences: a line holding part twice counts once.
int P2PTestPeer::logCount(const QString& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const QString& l : logs_)
        n += l.contains(part) ? 1 : 0;
    return n;
}

QList<P2PState> P2PTestPeer::states() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
}

QList<QJsonObject> P2PTestPeer::payloads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return payloads_;
}

// One host candidate at the port the transport is bound to, with the same feature string that
// P2PCandidatePayload::build writes.
QJsonObject P2PTestPeer::candidateAt(const QString& ip) const {
    const QJsonObject c{{QStringLiteral("ip"), ip},
                        {QStringLiteral("port"), int(t.boundPort())},
                        {QStringLiteral("type"), QStringLiteral("host")}};
    return QJsonObject{{QStringLiteral("candidates"), QJsonArray{c}},
                       {QStringLiteral("feat"), QStringLiteral("fec1+opus1+key1")}};
}

// Port 0 lets the kernel choose and getsockname reads back the chosen port; any failure at socket,
// bind or getsockname leaves fd_ at -1, so ok() reports false.
RawUdp::RawUdp(const QString& ip, quint16 port) : ip_(ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.toLatin1().constData(), &a.sin_addr);
    socklen_t len = sizeof(a);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(a.sin_port);
    // Room for a burst of media datagrams that arrives before the test reads.
    const int bytes = 4 * 1024 * 1024;
    // SO_RCVBUFFORCE can exceed the system limit but needs privilege; when it fails, the plain
    // SO_RCVBUF request is made, which the kernel may cap.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

RawUdp::~RawUdp() {
    if (fd_ >= 0)
        ::close(fd_);
}

void RawUdp::send(const QByteArray& data, const QString& ip, quint16 port) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.toLatin1().constData(), &a.sin_addr);
    ::sendto(fd_, data.constData(), size_t(data.size()), 0, reinterpret_cast<sockaddr*>(&a),
             sizeof(a));
}

// A timeout, a poll error or a recvfrom error all give nothing; a datagram longer than 2048 bytes
// is cut to the buffer size.
std::optional<RawUdp::Datagram> RawUdp::receive(int timeoutMs) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return std::nullopt;
    QByteArray buf(2048, '\0');
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n = ::recvfrom(fd_, buf.data(), size_t(buf.size()), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0)
        return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
    return Datagram{buf.left(int(n)), QString::fromLatin1(text), ntohs(from.sin_port)};
}

// Datagrams shorter than the header or of another type are read and thrown away. The wait is
// clamped to at least 1 ms so a nearly expired deadline still polls once.
std::optional<RawUdp::Datagram> RawUdp::receiveType(int type, int timeoutMs) const {
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        auto d = receive(int(qMax<qint64>(1, deadline.remainingTime())));
        if (d && d->data.size() >= 16 && quint8(d->data.at(5)) == type)
            return d;
    }
    return std::nullopt;
}

// receive(0) polls without waiting, so this returns as soon as the queue is empty.
void RawUdp::drain() const {
    while (receive(0)) {
    }
}

// The header takes the payload length; index and count default to 0 and 1, a packet that stands
// alone.
QByteArray RawUdp::packet(int type, quint32 id, const QByteArray& payload, int index, int count) {
    QByteArray d(16, '\0');
    writeHeader(reinterpret_cast<std::uint8_t*>(d.data()), std::uint8_t(type), id,
                std::uint16_t(index), std::uint16_t(count), std::uint16_t(payload.size()));
    return d + payload;
}

// The 4-byte payload repeats the id, so a probe is 20 bytes; pump and serve skip anything shorter
// than 20 bytes.
QByteArray RawUdp::probe(int type, quint32 id) {
    QByteArray payload(4, '\0');
    putU32(reinterpret_cast<std::uint8_t*>(payload.data()), id);
    return packet(type, id, payload);
}

// Datagrams shorter than the header give 0, which cannot be told apart from a real id of 0.
quint32 RawUdp::idOf(const QByteArray& datagram) {
    return datagram.size() >= 16
               ? getU32(reinterpret_cast<const std::uint8_t*>(datagram.constData()) + 6)
               : 0;
}

// Each candidate carries ip and port only, no type; feat is inserted only when non-empty.
QJsonObject candidatesOf(const QList<const RawUdp*>& rs, const QString& feat) {
    QJsonArray list;
    for (const RawUdp* r : rs)
        list.append(
            QJsonObject{{QStringLiteral("ip"), r->ip()}, {QStringLiteral("port"), r->port()}});
    QJsonObject p{{QStringLiteral("candidates"), list}};
    if (!feat.isEmpty())
        p.insert(QStringLiteral("feat"), feat);
    return p;
}

// Each pass waits at most 20 ms, so until is checked at least that often. Replies are sent from r,
// so they come from the endpoint the transport probed.
int pump(const RawUdp& r, quint16 transportPort, int ms, bool answer,
         const std::function<bool()>& until) {
    int probes = 0;
    const QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired() && !(until && until())) {
        const auto d = r.receive(20);
        if (!d || d->data.size() < 20 || d->data.at(5) != 0)
            continue;
        ++probes;
        if (answer)
            r.send(RawUdp::probe(1, RawUdp::idOf(d->data)), kLoopback, transportPort);
    }
    return probes;
}

// Each socket is polled for up to 5 ms in turn, so with n sockets one sweep takes up to 5n ms;
// answered[i] counts the replies sent from socket i.
QList<int> serve(const QList<const RawUdp*>& rs, quint16 transportPort, int ms,
                 const std::function<bool()>& until) {
    QList<int> answered(rs.size(), 0);
    const QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired() && !(until && until())) {
        for (int i = 0; i < rs.size(); ++i) {
            const auto d = rs.at(i)->receive(5);
            if (!d || d->data.size() < 20 || d->data.at(5) != 0)
                continue;
            rs.at(i)->send(RawUdp::probe(1, RawUdp::idOf(d->data)), kLoopback, transportPort);
            ++answered[i];
        }
    }
    return answered;
}

// Only type-1 datagrams with the matching id end the wait; other replies read in the meantime are
// discarded.
bool waitForReply(const RawUdp& r, quint32 id, int ms) {
    const QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        const auto d = r.receiveType(1, int(qMax<qint64>(1, deadline.remainingTime())));
        if (d && RawUdp::idOf(d->data) == id)
            return true;
    }
    return false;
}

// The candidate payload is delivered before start(false); a failed start returns false without
// pumping. Pumping stops once the state is Connected or after ms.
bool connectTo(P2PTestPeer& p, const RawUdp& r, int ms) {
    p.t.onSignal(QStringLiteral("ice"), candidatesOf({&r}));
    if (!p.t.start(false))
        return false;
    pump(r, p.t.boundPort(), ms, true, [&] { return p.state() == P2PState::Connected; });
    return p.state() == P2PState::Connected;
}

}  // namespace vexora::test
