#include "core/transfer/FileSender.h"

#include "core/transfer/FileSignalForwarder.h"
#include "core/p2p/P2PTransport.h"
#include "core/Signaling.h"

#include <QFileInfo>
#include <QJsonValue>
#include <QRandomGenerator>

namespace vexora {
namespace {

const QString kIceFile = QStringLiteral("ice-file");

quint64 readU64(const QJsonObject& o, const char* key) {
    return quint64(o.value(QLatin1String(key)).toInteger());
}

}  // namespace

FileSender::FileSender(Signaling* sig, QObject* parent) : QObject(parent), sig(sig) {
    chunkTimer.setInterval(kChunkIntervalMs);
    connect(&chunkTimer, &QTimer::timeout, this, &FileSender::sendNextChunk);
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, this, &FileSender::onWatchdog);
}

FileSender::~FileSender() {
    cancel();
    releaseP2P();
    file.close();
}

bool FileSender::start(const QString& path, const QString& to, const QString& callId,
                       const QString& destDir) {
    if (active || !sig)
        return false;
    file.close();
    file.setFileName(path);
    if (!file.open(QIODevice::ReadOnly)) {
        emit log(QStringLiteral("⚠ 打开文件失败：") + path);
        return false;
    }
    name = QFileInfo(path).fileName();
    this->to = to;
    this->callId = callId;
    this->destDir = destDir;
    size = quint64(file.size());
    sent = 0;
    lastProgress = 0;
    p2pConnected = false;
    fellBack = false;
    // Zero stands for "no transfer" on the receiving side.
    do
        xferId = QRandomGenerator::global()->generate64();
    while (xferId == 0);
    connect(sig, &Signaling::messageReceived, this, &FileSender::onSignalMsg, Qt::UniqueConnection);
    connect(sig, &Signaling::disconnected, this, &FileSender::onSignalingLost,
            Qt::UniqueConnection);
    QJsonObject msg = envelope();
    msg.insert(QStringLiteral("name"), name);
    msg.insert(QStringLiteral("size"), qint64(size));
    msg.insert(QStringLiteral("chunk"), 1024);
    msg.insert(QStringLiteral("dest_dir"), destDir);
    msg.insert(QStringLiteral("p2p"), true);
    sig->send(QStringLiteral("file_xfer_start"), msg);
    emit log(QStringLiteral("📤 开始发送 %1（%2 bytes）尝试 P2P 直连").arg(name).arg(size));
    emit progress(name, 0, size, false, kChannelNone);
    active = true;
    createP2P();
    watchdog.start(kWatchdogMs);
    return true;
}

QJsonObject FileSender::envelope() const {
    return QJsonObject{{QStringLiteral("to"), to},
                       {QStringLiteral("call_id"), callId},
                       {QStringLiteral("xfer_id"), qint64(xferId)}};
}

void FileSender::createP2P() {
    releaseP2P();
    p2p = std::make_unique<P2PTransport>();
    p2p->setChannelKind(kIceFile);
    // Reports are bound to this transfer: a queued report of an earlier
    // transfer's transport must not act on a later one.
    const quint64 id = xferId;
    p2p->setSignalCallback(fileSignalForwarder(this, sig, id, to, callId));
    p2p->setStateCallback([this, id](P2PState s) {
        if (s != P2PState::Connected)
            return;
        QMetaObject::invokeMethod(
            this,
            [this, id] {
                if (id == xferId)
                    onP2PConnected();
            },
            Qt::QueuedConnection);
    });
    p2p->setLogCallback([this](const QString& line) { emit log(line); });
    p2p->start(true);
}

void FileSender::releaseP2P() {
    if (!p2p)
        return;
    p2p->cancelFile();
    p2p->stop();
    p2p.reset();
}

void FileSender::onSignalMsg(QString type, QJsonObject payload) {
    if (type != QLatin1String("signal") || !p2p ||
        payload.value(QLatin1String("kind")).toString() != kIceFile)
        return;
    // Only the transfer's own peer may steer its transport.
    if (payload.value(QLatin1String("from")).toString() != to)
        return;
    const QJsonObject inner = payload.value(QLatin1String("payload")).toObject();
    if (readU64(inner, "xfer_id") != xferId)
        return;
    p2p->onSignal(kIceFile, inner);
}

void FileSender::onP2PConnected() {
    if (!active || fellBack || p2pConnected || !p2p)
        return;
    watchdog.stop();
    p2pConnected = true;
    emit log(QStringLiteral("🔗 P2P 已连通，开始直传"));
    const quint64 id = xferId;
    const bool accepted = p2p->sendFile(
        size,
        // The transport's thread; the GUI thread leaves `file` alone until it has
        // stopped the transport.
        [this](std::uint64_t offset, std::uint8_t* buf, std::size_t len) -> std::size_t {
            if (!file.seek(qint64(offset)))
                return 0;
            const qint64 n = file.read(reinterpret_cast<char*>(buf), qint64(len));
            return n < 0 ? 0 : std::size_t(n);
        },
        [this](std::uint64_t bytes) {
            sent = bytes;
            if (sent - lastProgress >= kProgressStep) {
                lastProgress = sent;
                emit progress(name, sent, size, false, kChannelDirect);
            }
        },
        [this, id](bool ok) {
            QMetaObject::invokeMethod(
                this,
                [this, id, ok] {
                    if (id == xferId && p2pConnected && !fellBack)
                        finishP2P(ok);
                },
                Qt::QueuedConnection);
        });
    if (!accepted) {
        // The direct path no longer carries this transfer.
        p2pConnected = false;
        fallBack();
    }
}

void FileSender::onWatchdog() {
    if (!active || p2pConnected)
        return;
    emit log(QStringLiteral("⚠ P2P 未连通，回退 WS 中转"));
    fallBack();
}

void FileSender::fallBack() {
    if (fellBack || !active)
        return;
    fellBack = true;
    watchdog.stop();
    releaseP2P();
    file.seek(0);
    sent = 0;
    lastProgress = 0;
    chunkTimer.start();
}

void FileSender::sendNextChunk() {
    if (!active || !fellBack) {
        chunkTimer.stop();
        return;
    }
    if (!sig)
        return;
    for (;;) {
        // Signalling drops what it cannot send: sending on would count a file as
        // delivered that never left this process.
        if (!sig->isConnected()) {
            emit log(QStringLiteral("⚠ 信令未连接，中转失败"));
            finish(false);
            return;
        }
        if (sig->bytesToWrite() > kMaxQueuedBytes)
            return;
        // Never more than the announced size: the receiver refuses data beyond it.
        const qint64 want = qint64(qMin<quint64>(quint64(kChunkBytes), size - sent));
        if (want == 0) {
            finish(true);
            return;
        }
        const QByteArray data = file.read(want);
        if (data.size() != want) {
            emit log(QStringLiteral("⚠ 读取文件失败：") + file.fileName());
            finish(false);
            return;
        }
        QJsonObject msg = envelope();
        msg.insert(QStringLiteral("offset"), qint64(sent));
        msg.insert(QStringLiteral("data_b64"), QString::fromLatin1(data.toBase64()));
        sig->send(QStringLiteral("file_xfer_chunk"), msg);
        sent += quint64(want);
        reportProgress(kChannelRelay);
    }
}

void FileSender::reportProgress(int channel) {
    if (sent - lastProgress < kProgressStep)
        return;
    lastProgress = sent;
    emit progress(name, sent, size, false, channel);
}

void FileSender::onSignalingLost() {
    // Whatever still sat in the socket is gone with the connection.
    if (!active || !fellBack)
        return;
    emit log(QStringLiteral("⚠ 信令断开，中转失败"));
    finish(false);
}

void FileSender::finishP2P(bool ok) {
    if (!active)
        return;
    if (ok)
        sent = size;
    finish(ok);
}

void FileSender::finish(bool ok) {
    if (!active)
        return;
    active = false;
    chunkTimer.stop();
    watchdog.stop();
    releaseP2P();
    file.close();
    if (sig) {
        QJsonObject msg = envelope();
        msg.insert(QStringLiteral("ok"), ok);
        msg.insert(QStringLiteral("sent"), qint64(sent));
        sig->send(QStringLiteral("file_xfer_done"), msg);
    }
    emit log(QStringLiteral("📤 已发送 %1/%2 bytes%3")
                 .arg(sent)
                 .arg(size)
                 .arg(p2pConnected ? QStringLiteral("（P2P）") : QStringLiteral("（WS）")));
    emit progress(name, sent, size, true, p2pConnected ? kChannelDirect : kChannelRelay);
}

void FileSender::cancel() {
    if (active)
        finish(false);
}

}  // namespace vexora
