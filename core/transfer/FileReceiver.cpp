#include "core/transfer/FileReceiver.h"

#include "core/LogMask.h"
#include "core/Signaling.h"
#include "core/p2p/P2PFileChannel.h"
#include "core/p2p/P2PTransport.h"
#include "core/transfer/Base64Decoder.h"
#include "core/transfer/FileSignalForwarder.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonValue>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <cstdio>
#include <optional>

namespace vexora {
namespace {

const QString kIceFile = QStringLiteral("ice-file");
constexpr quint64 kProgressStep = 1024 * 1024;
constexpr int kDirect = 1;
constexpr int kRelay = 2;

quint64 readU64(const QJsonObject& o, const char* key) {
    return quint64(o.value(QLatin1String(key)).toInteger());
}

// A position in the file: a whole number from 0 to 2^63-1. Anything else (a
// fraction, a negative number, 2^63 or more, which toInteger turns into 0)
// counts as absent.
std::optional<quint64> readOffset(const QJsonObject& o, const char* key) {
    const qint64 n = o.value(QLatin1String(key)).toInteger(-1);
    if (n < 0)
        return std::nullopt;
    return quint64(n);
}

QString baseName(QString path) {
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

}  // namespace

FileReceiver::FileReceiver(Signaling* sig, QObject* parent) : QObject(parent), sig_(sig) {
    if (sig)
        connect(sig, &Signaling::messageReceived, this, &FileReceiver::onSignalMsg);
}

FileReceiver::~FileReceiver() {
    releaseP2P();
    discard();
}

QString FileReceiver::defaultReceiveFolder() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (base.isEmpty())
        base = QDir::homePath();
    const QString folder = base + QStringLiteral("/vexora-received");
    QDir().mkpath(folder);
    return folder;
}

void FileReceiver::expectTransfer(const QString& peer, const QString& srcPath,
                                  const QString& destDir) {
    if (expectations_.size() >= kMaxExpectations)
        expectations_.removeFirst();
    expectations_.append({peer, baseName(srcPath), destDir});
}

bool FileReceiver::takeExpectation(const QString& peer, const QString& name, QString* destDir) {
    for (int i = 0; i < expectations_.size(); ++i) {
        const Expectation& e = expectations_.at(i);
        if (e.peer == peer && e.name == name) {
            *destDir = e.destDir;
            expectations_.removeAt(i);
            return true;
        }
    }
    return false;
}

bool FileReceiver::acceptedName(const QJsonObject& payload, QString* out) {
    const QJsonValue v = payload.value(QLatin1String("name"));
    const QString announced = v.isString() ? v.toString() : QStringLiteral("received.bin");
    // Only a name inside the target folder: the peer does not choose the folder.
    const QString base = announced.contains(QChar(0)) ? QString() : QFileInfo(announced).fileName();
    if (base.isEmpty() || base == QLatin1String(".") || base == QLatin1String("..")) {
        emit log(QStringLiteral("⚠ 接收被拒绝：无效文件名 \"%1\"").arg(clippedLogText(announced)));
        return false;
    }
    if (base != announced)
        emit log(QStringLiteral("⚠ 文件名 \"%1\" 只保留 \"%2\"")
                     .arg(clippedLogText(announced), clippedLogText(base)));
    *out = base;
    return true;
}

void FileReceiver::onStart(const QJsonObject& payload) {
    const quint64 id = readU64(payload, "xfer_id");
    const quint64 announcedSize = readU64(payload, "size");
    const QString sender = payload.value(QLatin1String("from")).toString();
    QString base;
    if (!acceptedName(payload, &base)) {
        refuseStart(payload);
        return;
    }
    if (id == 0 || P2PFileChannel::packetCount(announcedSize) > 0xFFFFFFFFu) {
        emit log(
            QStringLiteral("⚠ 接收被拒绝：无效传输 %1（%2 bytes）").arg(id).arg(announcedSize));
        refuseStart(payload);
        return;
    }
    QString folder = payload.value(QLatin1String("dest_dir")).toString();
    if (requestedOnly_ && !takeExpectation(sender, base, &folder)) {
        emit log(QStringLiteral("⚠ 接收被拒绝：未请求的文件 %1 来自 %2")
                     .arg(clippedLogText(base), clippedLogText(sender)));
        refuseStart(payload);
        return;
    }
    // The new receipt replaces the current one silently.
    releaseP2P();
    discard();
    xferId_ = id;
    size_ = announcedSize;
    received_ = lastProgress_ = 0;
    channel_ = 0;
    from_ = sender;
    callId_ = payload.value(QLatin1String("call_id")).toString();
    name_ = base;
    if (folder.isEmpty())
        folder = defaultReceiveFolder();
    else
        QDir().mkpath(folder);
    path_ = folder + QLatin1Char('/') + name_;
    if (!openTarget(folder)) {
        emit log(QStringLiteral("⚠ 接收失败：无法写 ") + clippedLogText(path_));
        xferId_ = 0;
        refuseStart(payload);
        return;
    }
    emit log(QStringLiteral("📥 接收 %1（%2 bytes）→ %3")
                 .arg(clippedLogText(name_))
                 .arg(size_)
                 .arg(clippedLogText(path_)));
    emit progress(name_, 0, size_, false, 0);
    if (payload.value(QLatin1String("p2p")).toBool() && !from_.isEmpty())
        startP2P();
}

bool FileReceiver::openTarget(const QString& folder) {
    ranges_.clear();
    covered_ = 0;
    writeFailed_ = false;
    refusedLogged_ = false;
    // A new file next to the target, so that the rename at the end is atomic and
    // a failed receipt leaves any existing file of that name as it was.
    for (int attempt = 0; attempt < 4; ++attempt) {
        file_.setFileName(
            folder + QStringLiteral("/.vexora-part-%1")
                         .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0')));
        if (file_.open(QIODevice::ReadWrite | QIODevice::NewOnly))
            return true;
    }
    return false;
}

void FileReceiver::startP2P() {
    p2p_ = std::make_unique<P2PTransport>();
    p2p_->setChannelKind(kIceFile);
    const quint64 id = xferId_;
    p2p_->setSignalCallback(fileSignalForwarder(this, sig_, id, from_, callId_));
    p2p_->setLogCallback([this](const QString& line) { emit log(line); });
    p2p_->start(false);
    // The callbacks run on the transport's thread (see the class comment).
    p2p_->recvFile(
        size_,
        [this](std::uint64_t offset, const std::uint8_t* data, std::size_t length) {
            stageAt(offset, reinterpret_cast<const char*>(data), length);
        },
        [this](std::uint64_t bytes) {
            channel_ = kDirect;
            received_ = bytes;
            reportProgress(kDirect);
        },
        [this, id](bool ok) {
            QMetaObject::invokeMethod(
                this,
                [this, id, ok] {
                    if (id == xferId_)
                        finishP2P(ok);
                },
                Qt::QueuedConnection);
        });
}

bool FileReceiver::writeAt(quint64 offset, const char* data, quint64 length) {
    if (offset > size_ || length > size_ - offset) {
        if (!refusedLogged_)
            emit log(QStringLiteral("⚠ 拒绝越界写入：%1+%2 超出 %3 bytes")
                         .arg(offset)
                         .arg(length)
                         .arg(size_));
        refusedLogged_ = true;
        return false;
    }
    if (length == 0)
        return true;
    if (!file_.seek(qint64(offset)) || file_.write(data, qint64(length)) != qint64(length)) {
        if (!writeFailed_)
            emit log(QStringLiteral("⚠ 写入失败：") + path_);
        writeFailed_ = true;
        return false;
    }
    quint64 begin = offset, end = offset + length;
    auto it = ranges_.upper_bound(begin);
    if (it != ranges_.begin() && std::prev(it)->second >= begin)
        --it;
    while (it != ranges_.end() && it->first <= end) {
        begin = qMin(begin, it->first);
        end = qMax(end, it->second);
        covered_ -= it->second - it->first;
        it = ranges_.erase(it);
    }
    ranges_.emplace(begin, end);
    covered_ += end - begin;
    return true;
}

void FileReceiver::stageAt(quint64 offset, const char* data, quint64 length) {
    if (offset > size_ || length > size_ - offset || length > kStageBytes) {
        writeAt(offset, data, length);  // refused there
        return;
    }
    if (!staged_.empty() && (offset != stagedOffset_ + staged_.size() ||
                             staged_.size() + length > kStageBytes))
        flushStaged();
    if (staged_.empty()) {
        staged_.reserve(kStageBytes);
        stagedOffset_ = offset;
    }
    staged_.insert(staged_.end(), data, data + length);
}

void FileReceiver::flushStaged() {
    if (staged_.empty())
        return;
    writeAt(stagedOffset_, staged_.data(), staged_.size());
    staged_.clear();
}

bool FileReceiver::fromPeer(const QJsonObject& payload) {
    if (payload.value(QLatin1String("from")).toString() == from_)
        return true;
    emit log(QStringLiteral("⚠ 丢弃来自 %1 的文件消息（传输属于 %2）")
                 .arg(clippedLogText(payload.value(QLatin1String("from")).toString()),
                      clippedLogText(from_)));
    return false;
}

void FileReceiver::refuseStart(const QJsonObject& payload) {
    const QString sender = payload.value(QLatin1String("from")).toString();
    if (!sig_ || sender.isEmpty())
        return;
    // The id goes back as it came, so the sender matches it bit for bit.
    sig_->send(QStringLiteral("file_xfer_ack"),
               QJsonObject{{QStringLiteral("to"), sender},
                           {QStringLiteral("call_id"), payload.value(QLatin1String("call_id"))},
                           {QStringLiteral("xfer_id"), payload.value(QLatin1String("xfer_id"))},
                           {QStringLiteral("ok"), false}});
}

void FileReceiver::onChunk(const QJsonObject& payload) {
    if (!file_.isOpen() || readU64(payload, "xfer_id") != xferId_ || !fromPeer(payload))
        return;
    // The first relay chunk ends the direct receipt for good.
    releaseP2P();
    flushStaged();
    const std::optional<quint64> offset = readOffset(payload, "offset");
    const std::optional<QByteArray> decoded =
        Base64Decoder::decode(payload.value(QLatin1String("data_b64")).toString());
    if (!decoded) {
        emit log(QStringLiteral("⚠ 丢弃无效数据块 @%1").arg(offset.value_or(0)));
        return;
    }
    if (!offset) {
        // No position within the file: as refused as one beyond it.
        if (!refusedLogged_)
            emit log(QStringLiteral("⚠ 拒绝越界写入：%1+%2 超出 %3 bytes")
                         .arg(payload.value(QLatin1String("offset")).toDouble())
                         .arg(decoded->size())
                         .arg(size_));
        refusedLogged_ = true;
        return;
    }
    if (!writeAt(*offset, decoded->constData(), quint64(decoded->size())))
        return;
    channel_ = kRelay;
    received_ = qMax(received_, *offset + quint64(decoded->size()));
    reportProgress(kRelay);
}

void FileReceiver::onDone(const QJsonObject& payload) {
    // Only the sender of this receipt closes it, and only with its own id.
    if (!file_.isOpen() || readU64(payload, "xfer_id") != xferId_ || !fromPeer(payload))
        return;
    finish(payload.value(QLatin1String("ok")).toBool(false));
}

void FileReceiver::onSignalMsg(QString type, QJsonObject payload) {
    if (type != QLatin1String("signal") || !p2p_ ||
        payload.value(QLatin1String("kind")).toString() != kIceFile ||
        payload.value(QLatin1String("from")).toString() != from_)
        return;
    const QJsonObject inner = payload.value(QLatin1String("payload")).toObject();
    if (readU64(inner, "xfer_id") == xferId_)
        p2p_->onSignal(kIceFile, inner);
}

void FileReceiver::finishP2P(bool ok) {
    finish(ok);
}

void FileReceiver::reportProgress(int ch) {
    if (received_ - lastProgress_ < kProgressStep)
        return;
    lastProgress_ = received_;
    emit progress(name_, received_, size_, false, ch);
}

void FileReceiver::releaseP2P() {
    if (!p2p_)
        return;
    p2p_->cancelFile();
    p2p_->stop();
    p2p_.reset();
}

void FileReceiver::discard() {
    std::vector<char>().swap(staged_);
    if (!file_.isOpen())
        return;
    file_.close();
    file_.remove();
}

bool FileReceiver::commit() {
    flushStaged();
    // The sender's word is not enough: every byte must be on disk.
    if (writeFailed_ || covered_ != size_ || !file_.flush())
        return false;
    file_.close();
    if (file_.error() != QFileDevice::NoError)
        return false;
    return std::rename(QFile::encodeName(file_.fileName()).constData(),
                       QFile::encodeName(path_).constData()) == 0;
}

void FileReceiver::finish(bool ok) {
    releaseP2P();
    if (!file_.isOpen())
        return;
    bool kept = false;
    if (ok && commit()) {
        kept = true;
        received_ = size_;
        emit log(QStringLiteral("📥 接收完成 (%1/%2) → %3").arg(received_).arg(size_).arg(path_));
    } else {
        discard();
        file_.remove();
        emit log(QStringLiteral("📥 接收中断 (%1/%2)").arg(received_).arg(size_));
    }
    emit finished(name_, kept);
    emit progress(name_, received_, size_, true, channel_);
    std::vector<char>().swap(staged_);
    received_ = 0;
    channel_ = 0;
    xferId_ = 0;
    size_ = 0;
}

}  // namespace vexora
