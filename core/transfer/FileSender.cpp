#include "core/transfer/FileSender.h"

#include "core/LogMask.h"
#include "core/Signaling.h"
#include "core/p2p/P2PTransport.h"
#include "core/transfer/FileSignalForwarder.h"
#include "core/transfer/TransportGate.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonValue>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace vexora {
namespace {

const QString kIceFile = QStringLiteral("ice-file");

quint64 readU64(const QJsonObject& o, const char* key) {
    return quint64(o.value(QLatin1String(key)).toInteger());
}

}  // namespace

FileSender::FileSender(Signaling* sig, QObject* parent) : QObject(parent), sig_(sig) {
    chunkTimer_.setInterval(kChunkIntervalMs);
    connect(&chunkTimer_, &QTimer::timeout, this, &FileSender::sendNextChunk);
    watchdog_.setSingleShot(true);
    connect(&watchdog_, &QTimer::timeout, this, &FileSender::onWatchdog);
    stallCheck_.setInterval(kStallCheckMs);
    connect(&stallCheck_, &QTimer::timeout, this, &FileSender::checkStall);
}

FileSender::~FileSender() {
    cancel();
    releaseP2P();
    file_.close();
}

bool FileSender::start(const QString& path, const QString& to, const QString& callId,
                       const QString& destDir) {
    if (active_ || !sig_)
        return false;
    file_.close();
    file_.setFileName(path);
    if (!file_.open(QIODevice::ReadOnly)) {
        emit log(QStringLiteral("⚠ 打开文件失败：") + clippedLogText(path));
        return false;
    }
    name_ = QFileInfo(path).fileName();
    return begin(to, callId, destDir);
}

bool FileSender::start(UniqueFd file, const QString& name, const QString& to, const QString& callId,
                       const QString& destDir) {
    if (active_ || !sig_)
        return false;
    file_.close();
    file_.setFileName(QString());
    if (!file.valid() ||
        !file_.open(file.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        emit log(QStringLiteral("⚠ 打开文件失败：") + clippedLogText(name));
        return false;
    }
    file.release();  // file_ closes it now
    name_ = name;
    return begin(to, callId, destDir);
}

bool FileSender::begin(const QString& to, const QString& callId, const QString& destDir) {
    this->to_ = to;
    this->callId_ = callId;
    this->destDir_ = destDir;
    size_ = quint64(file_.size());
    sent_ = 0;
    lastProgress_ = 0;
    p2pConnected_ = false;
    fellBack_ = false;
    peerAcks_ = false;
    peerReports_ = false;
    reported_ = 0;
    highestReported_ = 0;
    rewindsWithoutProgress_ = 0;
    sinceProgress_.invalidate();
    waitingForPeer_ = false;
    lastPiece_.invalidate();
    directSent_ = 0;
    stallSeen_ = 0;
    endedXferId_ = 0;
    peerConfirms_ = false;
    confirming_ = false;
    doneSent_ = false;
    confirmClock_.invalidate();
    heldUpFor_.invalidate();
    // Zero stands for "no transfer" on the receiving side.
    do
        xferId_ = QRandomGenerator::global()->generate64();
    while (xferId_ == 0);
    connect(sig_, &Signaling::messageReceived, this, &FileSender::onSignalMsg,
            Qt::UniqueConnection);
    connect(sig_, &Signaling::disconnected, this, &FileSender::onSignalingLost,
            Qt::UniqueConnection);
    connect(sig_, &Signaling::connected, this, &FileSender::onSignalingBack, Qt::UniqueConnection);
    QJsonObject msg = envelope();
    msg.insert(QStringLiteral("name"), name_);
    msg.insert(QStringLiteral("size"), qint64(size_));
    msg.insert(QStringLiteral("chunk"), 1024);
    msg.insert(QStringLiteral("dest_dir"), destDir);
    msg.insert(QStringLiteral("p2p"), true);
    sig_->send(QStringLiteral("file_xfer_start"), msg);
    emit log(QStringLiteral("📤 开始发送 %1（%2 bytes）尝试 P2P 直连")
                 .arg(clippedLogText(name_))
                 .arg(size_));
    emit progress(name_, 0, size_, false, kChannelNone);
    active_ = true;
    createP2P();
    watchdog_.start(kWatchdogMs);
    lastSign_.start();
    stallCheck_.start();
    return true;
}

QJsonObject FileSender::envelope() const {
    return QJsonObject{{QStringLiteral("to"), to_},
                       {QStringLiteral("call_id"), callId_},
                       {QStringLiteral("xfer_id"), qint64(xferId_)}};
}

void FileSender::createP2P() {
    releaseP2P();
    p2p_ = std::make_unique<P2PTransport>();
    gate_ = std::make_shared<TransportGate>();
    p2p_->setChannelKind(kIceFile);
    // Reports are bound to this transfer: a queued report of an earlier
    // transfer's transport must not act on a later one.
    const quint64 id = xferId_;
    const std::shared_ptr<TransportGate> gate = gate_;
    auto forward = fileSignalForwarder(this, sig_, id, to_, callId_);
    p2p_->setSignalCallback([gate, forward](const QString& kind, const QJsonObject& payload) {
        gate->run([&] { forward(kind, payload); });
    });
    p2p_->setStateCallback([this, gate, id](P2PState s) {
        if (s != P2PState::Connected)
            return;
        gate->run([&] {
            QMetaObject::invokeMethod(
                this,
                [this, id] {
                    if (id == xferId_)
                        onP2PConnected();
                },
                Qt::QueuedConnection);
        });
    });
    p2p_->setLogCallback([this, gate](const QString& line) { gate->run([&] { emit log(line); }); });
    p2p_->start(true);
}

void FileSender::releaseP2P() {
    TransportGate::release(std::move(p2p_), gate_);
    gate_.reset();
}

void FileSender::onSignalMsg(QString type, QJsonObject payload) {
    if (type == QLatin1String("file_xfer_ack")) {
        onAck(payload);
        return;
    }
    if (type != QLatin1String("signal") || !p2p_ ||
        payload.value(QLatin1String("kind")).toString() != kIceFile)
        return;
    // Only the transfer's own peer may steer its transport.
    if (payload.value(QLatin1String("from")).toString() != to_)
        return;
    const QJsonObject inner = payload.value(QLatin1String("payload")).toObject();
    if (readU64(inner, "xfer_id") != xferId_)
        return;
    p2p_->onSignal(kIceFile, inner);
}

void FileSender::onAck(const QJsonObject& payload) {
    if (payload.value(QLatin1String("from")).toString() != to_)
        return;
    const quint64 id = readU64(payload, "xfer_id");
    const bool ok = payload.value(QLatin1String("ok")).toBool(true);
    if (active_ && id == xferId_) {
        if (ok) {
            peerAcks_ = true;
            lastSign_.restart();
            if (payload.value(QLatin1String("confirms")).toBool())
                peerConfirms_ = true;
            if (payload.value(QLatin1String("saved")).toBool()) {
                // The receiver holds the whole file, in place.
                releaseP2P();
                sent_ = size_;
                finish(true);
                return;
            }
            if (confirming_)
                return;
            const quint64 sent = sentNow();
            const qint64 received = payload.value(QLatin1String("received")).toInteger(-1);
            if (received < 0) {
                reported_ = sent;
                return;
            }
            peerReports_ = true;
            // Never more than was sent: the count only ever lets this side wait less.
            takeReport(qMin(quint64(received), sent), sent);
            return;
        }
        emit log(
            (confirming_ ? QStringLiteral("⚠ 对端未能保存 ") : QStringLiteral("⚠ 对端拒绝接收 ")) +
            clippedLogText(name_));
        finish(false);
        return;
    }
    // The receiver could not keep a file that this side had finished sending.
    if (!ok && id != 0 && id == endedXferId_) {
        endedXferId_ = 0;
        emit log(QStringLiteral("⚠ 对端未能保存 ") + clippedLogText(name_));
        emit finished(name_, false);
    }
}

void FileSender::takeReport(quint64 held, quint64 sent) {
    if (held > highestReported_ || !sinceProgress_.isValid()) {
        highestReported_ = qMax(highestReported_, held);
        rewindsWithoutProgress_ = 0;
        sinceProgress_.start();
    }
    // The same count again while the relay waits for it: what lies beyond did
    // not arrive (lost with a connection on the way).
    if (fellBack_ && waitingForPeer_ && held <= reported_ && held < sent) {
        if (rewindsWithoutProgress_ >= kMaxRewindsWithoutProgress &&
            sinceProgress_.hasExpired(noProgressMs_)) {
            emit log(QStringLiteral("⚠ 重发 %1 次后对端仍无进展（报告 %2 bytes），停止发送 %3")
                         .arg(rewindsWithoutProgress_)
                         .arg(held)
                         .arg(clippedLogText(name_)));
            finish(false);
            return;
        }
        ++rewindsWithoutProgress_;
        rewind(held);
    }
    reported_ = qMax(reported_, held);
}

void FileSender::checkStall() {
    if (!active_) {
        stallCheck_.stop();
        return;
    }
    if (confirming_) {
        if (confirmClock_.hasExpired(kConfirmMs)) {
            emit log(QStringLiteral("⚠ 对端未确认已保存 ") + clippedLogText(name_));
            finish(false);
        } else if (doneClock_.hasExpired(kConfirmRepeatMs) && sig_ && sig_->isConnected()) {
            sendDone(true);
        }
        return;
    }
    if (p2pConnected_ && !fellBack_) {
        const quint64 now = directSent_.load();
        if (now != stallSeen_) {
            stallSeen_ = now;
            lastSign_.restart();
        }
    } else if (fellBack_ && peerAcks_) {
        // A pump that sent nothing for a second is held up on the way to the
        // server (a frozen server is no vanished receiver); one that sends is
        // heard by a receiver that is there. Without signalling, or while it
        // waits for the receiver, it is not held up by the server. A long
        // message arriving in parts (a stranger's, on a slow or loaded link)
        // holds back the receiver's acknowledgements queued behind it.
        const bool heldUp = sent_ == stallSeen_ && !waitingForPeer_ && !relayTooFarAhead() &&
                            sig_ && sig_->isConnected();
        if (!heldUp)
            heldUpFor_.invalidate();
        else if (!heldUpFor_.isValid())
            heldUpFor_.start();
        if ((heldUp && !heldUpFor_.hasExpired(kHeldUpMaxMs)) ||
            (sig_ && sig_->isReceivingInParts()))
            lastSign_.restart();
        stallSeen_ = sent_;
    } else {
        // The direct attempt has its own watchdog; a receiver that never
        // answers gives nothing to wait for.
        lastSign_.restart();
    }
    if (!lastSign_.hasExpired(fellBack_ ? kRelaySilenceMs : kWatchdogMs))
        return;
    emit log(QStringLiteral("⚠ 对端无响应，停止发送 ") + clippedLogText(name_));
    finish(false);
}

void FileSender::onP2PConnected() {
    if (!active_ || fellBack_ || p2pConnected_ || !p2p_)
        return;
    watchdog_.stop();
    p2pConnected_ = true;
    emit log(QStringLiteral("🔗 P2P 已连通，开始直传"));
    const quint64 id = xferId_;
    block_.clear();
    blockOffset_ = 0;
    const std::shared_ptr<TransportGate> gate = gate_;
    const bool accepted = p2p_->sendFile(
        size_,
        // The transport's thread; the GUI thread leaves `file` alone until it has
        // closed the gate and cancelled the transport's file.
        [this, gate](std::uint64_t offset, std::uint8_t* buf, std::size_t len) {
            std::size_t n = 0;
            gate->run([&] { n = readAt(offset, buf, len); });
            return n;
        },
        [this, gate](std::uint64_t bytes) {
            gate->run([&] {
                sent_ = bytes;
                directSent_ = bytes;
                if (sent_ - lastProgress_ >= kProgressStep) {
                    lastProgress_ = sent_;
                    emit progress(name_, sent_, size_, false, kChannelDirect);
                }
            });
        },
        [this, gate, id](bool ok) {
            gate->run([&] {
                QMetaObject::invokeMethod(
                    this,
                    [this, id, ok] {
                        if (id == xferId_ && p2pConnected_ && !fellBack_)
                            finishP2P(ok);
                    },
                    Qt::QueuedConnection);
            });
        });
    if (!accepted) {
        // The direct path no longer carries this transfer.
        p2pConnected_ = false;
        fallBack();
    }
}

namespace {

// Up to `len` bytes from `offset`, fewer only at the end of the file or on an error.
std::size_t readFully(int fd, quint64 offset, std::uint8_t* buf, std::size_t len) {
    std::size_t got = 0;
    while (got < len) {
        const ssize_t n = ::pread(fd, buf + got, len - got, off_t(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += std::size_t(n);
    }
    return got;
}

}  // namespace

// Positioned reads, so the file's own position (the relay's) stays untouched.
std::size_t FileSender::readAt(quint64 offset, std::uint8_t* buf, std::size_t len) {
    const int fd = file_.handle();
    if (fd < 0)
        return 0;
    const quint64 blockEnd = blockOffset_ + block_.size();
    // A repeat of a packet before the block is read on its own.
    if (offset < blockOffset_)
        return readFully(fd, offset, buf, len);
    if (offset + len > blockEnd) {
        block_.resize(kReadBlockBytes);
        block_.resize(readFully(fd, offset, block_.data(), kReadBlockBytes));
        blockOffset_ = offset;
    }
    const std::size_t n =
        std::size_t(std::min<quint64>(len, blockOffset_ + block_.size() - offset));
    std::memcpy(buf, block_.data() + (offset - blockOffset_), n);
    return n;
}

void FileSender::onWatchdog() {
    if (!active_ || p2pConnected_)
        return;
    emit log(QStringLiteral("⚠ P2P 未连通，回退 WS 中转"));
    fallBack();
}

bool FileSender::relayTooFarAhead() const {
    return peerAcks_ && sent_ - reported_ >= kRelayAheadBytes;
}

quint64 FileSender::sentNow() const {
    if (!gate_)
        return sent_;
    quint64 n = 0;
    gate_->locked([&] { n = sent_; });
    return n;
}

void FileSender::rewind(quint64 offset) {
    if (offset >= sent_ || !file_.seek(qint64(offset)))
        return;  // the file stays where sent_ says
    emit log(QStringLiteral("↻ 从 %1 bytes 处重发 %2").arg(offset).arg(clippedLogText(name_)));
    sent_ = offset;
    reported_ = qMin(reported_, offset);
    lastProgress_ = qMin(lastProgress_, offset);
}

void FileSender::fallBack() {
    if (fellBack_ || !active_)
        return;
    fellBack_ = true;
    watchdog_.stop();
    releaseP2P();
    file_.seek(0);
    sent_ = 0;
    reported_ = 0;
    highestReported_ = 0;
    rewindsWithoutProgress_ = 0;
    sinceProgress_.start();
    lastProgress_ = 0;
    chunkTimer_.start();
}

void FileSender::sendNextChunk() {
    if (!active_ || !fellBack_) {
        chunkTimer_.stop();
        return;
    }
    if (!sig_)
        return;
    // At most one backlog's worth per tick: a socket that drains as fast as it
    // is written (a server that drops what it cannot deliver) must not keep the
    // thread here until the end of the file. And no more than a slice of time:
    // on a loaded machine a backlog's worth takes seconds to make, in which
    // nothing that arrives is read.
    QElapsedTimer slice;
    slice.start();
    for (qint64 budget = kMaxQueuedBytes; budget > 0 && !slice.hasExpired(kPumpSliceMs);
         budget -= kChunkBytes) {
        // Signalling drops what it cannot send: sending on would count a file as
        // delivered that never left this process. A receiver that reports what
        // it holds is sent the rest after the reconnection.
        if (!sig_->isConnected()) {
            if (peerReports_)
                return;
            emit log(QStringLiteral("⚠ 信令未连接，中转失败"));
            finish(false);
            return;
        }
        waitingForPeer_ = relayTooFarAhead();
        if (sig_->bytesToWrite() > kMaxQueuedBytes)
            return;
        if (waitingForPeer_) {
            keepAlive();
            return;
        }
        // Never more than the announced size: the receiver refuses data beyond it.
        const qint64 want = qint64(qMin<quint64>(quint64(kChunkBytes), size_ - sent_));
        if (want == 0) {
            // Done once the receiver holds it all (when it says what it holds),
            // and has said that it saved it (when it says so).
            waitingForPeer_ = peerReports_ && reported_ < size_;
            if (waitingForPeer_)
                keepAlive();
            else if (peerConfirms_)
                awaitConfirmation();
            else
                finish(true);
            return;
        }
        const QByteArray data = file_.read(want);
        if (data.size() != want) {
            emit log(QStringLiteral("⚠ 读取文件失败：") + clippedLogText(name_));
            finish(false);
            return;
        }
        sendPiece(sent_, data);
        sent_ += quint64(want);
        reportProgress(kChannelRelay);
    }
}

void FileSender::sendPiece(quint64 offset, const QByteArray& data) {
    QJsonObject msg = envelope();
    msg.insert(QStringLiteral("offset"), qint64(offset));
    msg.insert(QStringLiteral("data_b64"), QString::fromLatin1(data.toBase64()));
    sig_->send(QStringLiteral("file_xfer_chunk"), msg);
    lastPiece_.start();
}

void FileSender::keepAlive() {
    // The receiver hears nothing else from this side while it waits, and its
    // acknowledgements may be held up on their way here (behind a long
    // message): the last piece again tells it that the sender is still there.
    if (sent_ == 0 || (lastPiece_.isValid() && !lastPiece_.hasExpired(kRelayKeepAliveMs)))
        return;
    const quint64 offset = sent_ > quint64(kChunkBytes) ? sent_ - quint64(kChunkBytes) : 0;
    QByteArray data(qsizetype(sent_ - offset), Qt::Uninitialized);
    if (readFully(file_.handle(), offset, reinterpret_cast<std::uint8_t*>(data.data()),
                  std::size_t(data.size())) != std::size_t(data.size()))
        return;
    sendPiece(offset, data);
}

void FileSender::reportProgress(int channel) {
    if (sent_ - lastProgress_ < kProgressStep)
        return;
    lastProgress_ = sent_;
    emit progress(name_, sent_, size_, false, channel);
}

void FileSender::onSignalingLost() {
    // Whatever still sat in the socket is gone with the connection: a receiver
    // that says what it holds gets it again after the reconnection.
    if (!active_ || !fellBack_ || peerReports_)
        return;
    emit log(QStringLiteral("⚠ 信令断开，中转失败"));
    finish(false);
}

void FileSender::onSignalingBack() {
    if (active_ && confirming_) {
        // The done may have gone into the connection that died.
        sendDone(true);
        return;
    }
    if (!active_ || !fellBack_ || !peerReports_)
        return;
    rewind(reported_);
}

void FileSender::finishP2P(bool ok) {
    if (!active_)
        return;
    // The transport writes sent_ until its gate is closed.
    releaseP2P();
    if (ok)
        sent_ = size_;
    if (ok && peerConfirms_)
        awaitConfirmation();
    else
        finish(ok);
}

void FileSender::awaitConfirmation() {
    if (!active_ || confirming_)
        return;
    confirming_ = true;
    chunkTimer_.stop();
    watchdog_.stop();
    releaseP2P();
    sent_ = size_;
    confirmClock_.start();
    sendDone(true);
    emit log(QStringLiteral("📤 已发出 %1 bytes，等待对端确认保存 %2")
                 .arg(sent_)
                 .arg(clippedLogText(name_)));
    emit awaitingConfirmation(name_);
}

void FileSender::sendDone(bool ok) {
    doneSent_ = true;
    doneClock_.start();
    if (!sig_)
        return;
    QJsonObject msg = envelope();
    msg.insert(QStringLiteral("ok"), ok);
    msg.insert(QStringLiteral("sent"), qint64(sent_));
    sig_->sendWhenConnected(QStringLiteral("file_xfer_done"), msg);
}

void FileSender::finish(bool ok) {
    if (!active_)
        return;
    active_ = false;
    confirming_ = false;
    chunkTimer_.stop();
    watchdog_.stop();
    stallCheck_.stop();
    endedXferId_ = ok ? xferId_ : 0;
    releaseP2P();
    file_.close();
    // A confirmed transfer's receiver has its done already (or needs none: it
    // placed the file on its own).
    if (!(ok && doneSent_))
        sendDone(ok);
    emit log(QStringLiteral("📤 已发送 %1/%2 bytes%3")
                 .arg(sent_)
                 .arg(size_)
                 .arg(p2pConnected_ ? QStringLiteral("（P2P）") : QStringLiteral("（WS）")));
    emit finished(name_, ok);
    emit progress(name_, sent_, size_, true, p2pConnected_ ? kChannelDirect : kChannelRelay);
}

void FileSender::cancel() {
    if (active_)
        finish(false);
}

}  // namespace vexora
