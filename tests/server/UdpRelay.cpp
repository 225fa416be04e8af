/*
 * Pairs UDP endpoints and forwards datagrams between them. onReadyRead reads every pending
 * datagram. One that helloToken recognises as a relay hello goes to handleHello, which records the
 * sender in sessions_ and tokenOf_, but only for a token that issueToken handed out. Any other
 * datagram goes to relay, which finds the sender's peer and applies the drop rules and then the
 * seeded impairment. relay then writes the datagram at once or puts it in queue_, which onDue
 * drains in due-time order whenever dueTimer_ fires. start must succeed before anything flows,
 * because socket_ exists only after it.
 */
#include "tests/server/UdpRelay.h"

#include "core/p2p/P2PWire.h"

#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QUdpSocket>

#include <cstring>

namespace vexora::testserver {
namespace {

// The token of a relay hello, or an empty array when `d` is not one.
QByteArray helloToken(const QByteArray& d) {
    // Anything shorter than the header or without the magic is rejected before any fixed offset is
    // read, so the byte reads below stay inside the datagram.
    if (d.size() < kP2PHeaderSize || std::memcmp(d.constData(), kP2PMagic, 4) != 0)
        return {};
    const auto* b = reinterpret_cast<const uchar*>(d.constData());
    if (b[kP2PVersionOffset] != kP2PVersion || b[kP2PTypeOffset] != kP2PTypeRelayHello)
        return {};
    // The payload length is two big-endian bytes: 0x01 0x02 gives 258.
    const int len = (b[kP2PPayloadLengthOffset] << 8) | b[kP2PPayloadLengthOffset + 1];
    // A datagram that claims more payload than it carries is not a hello and falls through to
    // ordinary relaying.
    if (d.size() < kP2PHeaderSize + len)
        return {};
    // Payload bytes past kRelayTokenMaxBytes are ignored, so a longer payload is matched by its
    // prefix only.
    return d.mid(kP2PHeaderSize, qMin(len, kRelayTokenMaxBytes));
}

}  // namespace

UdpRelay::UdpRelay(QObject* parent) : QObject(parent) {
    // Due times in queue_ are read from clock_, so it must run before the first datagram is
    // scheduled.
    clock_.start();
    dueTimer_.setSingleShot(true);
    dueTimer_.setTimerType(Qt::PreciseTimer);
    connect(&dueTimer_, &QTimer::timeout, this, &UdpRelay::onDue);
}

quint16 UdpRelay::start(const QHostAddress& address, quint16 port) {
    socket_ = new QUdpSocket(this);
    // On a failed bind this returns 0, and readyRead is never connected.
    if (!socket_->bind(address, port))
        return 0;
    // Bursts of video datagrams must not overflow the default buffer.
    socket_->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4 * 1024 * 1024);
    socket_->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 4 * 1024 * 1024);
    address_ = address;
    // When port 0 was asked for, the system picks a free port, and localPort reports the one
    // actually bound.
    port_ = socket_->localPort();
    connect(socket_, &QUdpSocket::readyRead, this, &UdpRelay::onReadyRead);
    return port_;
}

QByteArray UdpRelay::issueToken() {
    quint32 words[4];
    // 16 random bytes, hex-encoded, give a 32-character token. No code shown here ever removes a
    // token from issued_.
    QRandomGenerator::system()->fillRange(words);
    const QByteArray token =
        QByteArray(reinterpret_cast<const char*>(words), sizeof(words)).toHex();
    issued_.insert(token);
    return token;
}

void UdpRelay::setImpairment(const Impairment& imp) {
    imp_ = imp;
    // Reseeding means the same seed and the same traffic repeat the same loss, jitter and reorder
    // decisions.
    rng_.seed(imp.seed);
}

UdpRelay::Impairment UdpRelay::impairmentFromJson(const QJsonObject& o) {
    Impairment imp;
    // Out-of-range values are clamped, so loss 1.5 becomes 1.0 and delay_ms -5 becomes 0. Absent
    // keys give the Impairment defaults, including reorder_ms 20 and seed 1.
    imp.loss = qBound(0.0, o.value(QLatin1String("loss")).toDouble(0.0), 1.0);
    imp.delayMs = qMax(0, o.value(QLatin1String("delay_ms")).toInt(0));
    imp.jitterMs = qMax(0, o.value(QLatin1String("jitter_ms")).toInt(0));
    imp.reorder = qBound(0.0, o.value(QLatin1String("reorder")).toDouble(0.0), 1.0);
    imp.reorderMs = qMax(0, o.value(QLatin1String("reorder_ms")).toInt(20));
    imp.seed = quint32(o.value(QLatin1String("seed")).toInteger(1));
    return imp;
}

QJsonObject UdpRelay::stats() const {
    return QJsonObject{{QStringLiteral("forwarded"), qint64(forwarded_)},
                       {QStringLiteral("dropped"), qint64(dropped_)},
                       {QStringLiteral("reordered"), qint64(reordered_)},
                       {QStringLiteral("hellos"), qint64(hellos_)},
                       {QStringLiteral("unpaired"), qint64(unpaired_)},
                       {QStringLiteral("sessions"), int(sessions_.size())},
                       {QStringLiteral("queued"), int(queue_.size())},
                       {QStringLiteral("drop"), drops_.stats()}};
}

QString UdpRelay::key(const Endpoint& e) {
    return e.address.toString() + QLatin1Char('|') + QString::number(e.port);
}

void UdpRelay::onReadyRead() {
    while (socket_->hasPendingDatagrams()) {
        const QNetworkDatagram d = socket_->receiveDatagram();
        if (!d.isValid())
            continue;
        const Endpoint from{d.senderAddress(), quint16(d.senderPort())};
        const QByteArray token = helloToken(d.data());
        if (!token.isEmpty())
            handleHello(from, token);
        else
            relay(from, d.data());
    }
}

void UdpRelay::handleHello(const Endpoint& from, const QByteArray& token) {
    // Counts every hello, including those with unknown tokens and repeats.
    ++hellos_;
    if (!issued_.contains(token))
        return;  // only tokens that this server handed out open a path
    const QString k = key(from);
    const QByteArray previous = tokenOf_.value(k);
    // A repeated hello from an endpoint already recorded under this token changes nothing.
    if (previous == token)
        return;
    // An endpoint that switches to a new token leaves its old session, which may then hold a
    // single endpoint and forward nothing.
    if (!previous.isEmpty())
        sessions_[previous].removeAll(from);
    QList<Endpoint>& pair = sessions_[token];
    // A third endpoint on one token evicts the oldest one, which also loses its tokenOf_ entry, so
    // its later datagrams count as unpaired.
    if (pair.size() >= 2)
        tokenOf_.remove(key(pair.takeFirst()));  // a rebound peer replaces the older entry
    pair.append(from);
    tokenOf_.insert(k, token);
}

void UdpRelay::relay(const Endpoint& from, const QByteArray& datagram) {
    const QByteArray token = tokenOf_.value(key(from));
    const QList<Endpoint> pair = sessions_.value(token);
    if (token.isEmpty() || pair.size() < 2) {
        ++unpaired_;
        return;
    }
    // Endpoint equality compares address and port, so the destination is whichever of the two is
    // not the sender.
    const Endpoint to = pair.at(0) == from ? pair.at(1) : pair.at(0);
    // Drop rules run before the impairment, and the datagrams they drop are counted by drops_, not
    // in dropped_.
    if (drops_.drops(datagram, clock_.elapsed()))
        return;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Draws come in a fixed order (loss, then jitter, then reorder), and each is made only when
    // its setting is non-zero. Changing one setting therefore shifts the draws that follow it.
    if (imp_.loss > 0.0 && unit(rng_) < imp_.loss) {
        ++dropped_;
        return;
    }
    qint64 delay = imp_.delayMs;
    if (imp_.jitterMs > 0)
        delay += std::uniform_int_distribution<int>(0, imp_.jitterMs)(rng_);
    // Example: delayMs 50, jitterMs 10 and a reorder hit with reorderMs 20 give a delay of 70 to
    // 80 ms.
    if (imp_.reorder > 0.0 && unit(rng_) < imp_.reorder) {
        delay += imp_.reorderMs;
        ++reordered_;
    }
    // With no impairment the datagram is written at once and never queued.
    if (delay <= 0) {
        ++forwarded_;
        socket_->writeDatagram(datagram, to.address, to.port);
        return;
    }
    schedule(clock_.elapsed() + delay, Pending{datagram, to});
}

void UdpRelay::schedule(qint64 dueMs, Pending p) {
    // multimap keeps entries with equal due times in insertion order. The timer is always rearmed
    // for the earliest entry, which may be older than this one.
    queue_.emplace(dueMs, std::move(p));
    dueTimer_.start(int(qMax<qint64>(0, queue_.begin()->first - clock_.elapsed())));
}

void UdpRelay::onDue() {
    const qint64 now = clock_.elapsed();
    // Sends every entry due by now, including those that fell due while the timer fired late.
    while (!queue_.empty() && queue_.begin()->first <= now) {
        const Pending& p = queue_.begin()->second;
        ++forwarded_;
        socket_->writeDatagram(p.data, p.to.address, p.to.port);
        queue_.erase(queue_.begin());
    }
    // Rearms for the next entry. An empty queue leaves the single-shot timer stopped.
    if (!queue_.empty())
        dueTimer_.start(int(qMax<qint64>(0, queue_.begin()->first - now)));
}

}  // namespace vexora::testserver
