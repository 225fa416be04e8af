#include "core/transfer/FileReceiver.h"

#include "core/LogMask.h"
#include "core/Signaling.h"
#include "core/p2p/P2PFileChannel.h"
#include "core/p2p/P2PTransport.h"
#include "core/transfer/Base64Decoder.h"
#include "core/transfer/FileSignalForwarder.h"
#include "core/transfer/PartialFileJournal.h"
#include "core/transfer/PeerPath.h"
#include "core/transfer/TransportGate.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonValue>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <chrono>
#include <climits>
#include <cstdio>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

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

// A size: a whole number from 0 up whose packets the direct channel can count.
// Text, fractions, booleans, negative numbers and numbers beyond 64 bits count
// as absent.
std::optional<quint64> readSize(const QJsonObject& o) {
    const std::optional<quint64> n = readOffset(o, "size");
    if (!n || P2PFileChannel::packetCount(*n) > 0xFFFFFFFFu)
        return std::nullopt;
    return n;
}

qint64 steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Why the system would refuse the final rename into `name` in `folder` ("" none):
// a name or path too long for it, or a folder of that name.
QString unfitTarget(int folder, const QString& path, const QString& name) {
    if (QFile::encodeName(name).size() > NAME_MAX)
        return QStringLiteral("文件名过长");
    if (QFile::encodeName(path).size() >= PATH_MAX)
        return QStringLiteral("路径过长");
    struct stat st;
    if (::fstatat(folder, QFile::encodeName(name).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
        return QStringLiteral("同名文件夹已存在");
    return QString();
}

QString baseName(QString path) {
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

}  // namespace

FileReceiver::FileReceiver(Signaling* sig, QObject* parent) : QObject(parent), sig_(sig) {
    // Partial files of receipts that a process of ours left when it died.
    static bool swept = false;
    if (!swept) {
        swept = true;
        PartialFileJournal::sweep();
    }
    if (sig) {
        connect(sig, &Signaling::messageReceived, this, &FileReceiver::onSignalMsg);
        connect(sig, &Signaling::connected, this, &FileReceiver::onSignalingBack);
    }
    silenceCheck_.setInterval(kSilenceCheckMs);
    connect(&silenceCheck_, &QTimer::timeout, this, &FileReceiver::checkSilence);
    pauseAck_.setSingleShot(true);
    connect(&pauseAck_, &QTimer::timeout, this, &FileReceiver::onRelayPause);
    linger_.setSingleShot(true);
    connect(&linger_, &QTimer::timeout, this, &FileReceiver::endLinger);
}

FileReceiver::~FileReceiver() {
    releaseP2P();
    endLinger();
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

quint64 FileReceiver::expectTransfer(const QString& peer, const QString& srcPath,
                                     const QString& destDir,
                                     const std::optional<FilePlacement::Entry>& replaceable) {
    if (expectations_.size() >= kMaxExpectations)
        expectations_.removeFirst();
    expectations_.append({++lastExpectation_, peer, baseName(srcPath), destDir, replaceable});
    return lastExpectation_;
}

void FileReceiver::dropExpectation(quint64 id) {
    expectations_.removeIf([id](const Expectation& e) { return e.id == id; });
}

void FileReceiver::endExpectations(const QString& why) {
    const QList<Expectation> ended = std::exchange(expectations_, {});
    for (const Expectation& e : ended)
        emit expectationEnded(e.id, why);
}

std::optional<FileReceiver::Expectation> FileReceiver::takeExpectation(const QString& peer,
                                                                       const QString& name) {
    for (int i = 0; i < expectations_.size(); ++i) {
        if (expectations_.at(i).peer == peer && expectations_.at(i).name == name)
            return expectations_.takeAt(i);
    }
    return std::nullopt;
}

void FileReceiver::refuseFor(const QJsonObject& payload, quint64 expectation, const QString& why) {
    refuseStart(payload);
    if (expectation)
        emit expectationEnded(expectation, why);
}

bool FileReceiver::acceptedName(const QJsonObject& payload, QString* out) {
    const QJsonValue v = payload.value(QLatin1String("name"));
    const QString announced = v.isString() ? v.toString() : QStringLiteral("received.bin");
    // Only a name inside the target folder: the peer does not choose the folder.
    const QString base =
        PeerPath::isNameText(announced) ? QFileInfo(announced).fileName() : QString();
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
    const std::optional<quint64> announcedSize = readSize(payload);
    const QString sender = payload.value(QLatin1String("from")).toString();
    QString base;
    if (!acceptedName(payload, &base)) {
        refuseStart(payload);
        return;
    }
    if (id == 0 || !announcedSize) {
        emit log(
            QStringLiteral("⚠ 接收被拒绝：无效传输 %1（%2 bytes）")
                .arg(id)
                .arg(clippedLogText(payload.value(QLatin1String("size")).toVariant().toString())));
        refuseStart(payload);
        return;
    }
    QString folder = payload.value(QLatin1String("dest_dir")).toString();
    // Nothing is made for a folder that no path can name.
    if (!PeerPath::isNameText(folder)) {
        emit log(QStringLiteral("⚠ 接收被拒绝：无效目标文件夹 \"%1\"").arg(clippedLogText(folder)));
        refuseStart(payload);
        return;
    }
    std::optional<Expectation> expected;
    if (requestedOnly_) {
        expected = takeExpectation(sender, base);
        if (!expected) {
            emit log(QStringLiteral("⚠ 接收被拒绝：未请求的文件 %1 来自 %2")
                         .arg(clippedLogText(base), clippedLogText(sender)));
            refuseStart(payload);
            return;
        }
        folder = expected->destDir;
    }
    const quint64 expectation = expected ? expected->id : 0;
    // The new receipt replaces the current one, whose sender hears that it failed.
    abandon();
    xferId_ = id;
    size_ = *announcedSize;
    received_ = lastProgress_ = 0;
    channel_ = 0;
    from_ = sender;
    callId_ = payload.value(QLatin1String("call_id")).toString();
    name_ = base;
    if (folder.isEmpty())
        folder = defaultReceiveFolder();
    if (!openFolder(folder)) {
        emit log(QStringLiteral("⚠ 接收失败：无法写入文件夹 ") + clippedLogText(folder));
        xferId_ = 0;
        refuseFor(payload, expectation, QStringLiteral("本机无法保存"));
        return;
    }
    path_ = folderPath_ + QLatin1Char('/') + name_;
    // The file replaces at most what stands under its name now. What the
    // operator asked for may have come into being, or been swapped, since he
    // asked: only his word replaces it, and only the entry that he was asked about.
    const std::optional<FilePlacement::Entry> there =
        FilePlacement::entryOf(folder_.get(), QFile::encodeName(name_));
    replaceable_ = expected ? expected->replaceable : there;
    if (there && (!replaceable_ || *there != *replaceable_)) {
        emit log(QStringLiteral("⚠ 接收被拒绝：%1 已存在，未替换").arg(clippedLogText(path_)));
        xferId_ = 0;
        refuseFor(payload, expectation, QStringLiteral("本机已有同名文件，未替换它"));
        return;
    }
    const QString unfit = unfitTarget(folder_.get(), path_, name_);
    if (!unfit.isEmpty() || !openTarget()) {
        emit log(QStringLiteral("⚠ 接收失败：无法写 ") + clippedLogText(path_) +
                 (unfit.isEmpty() ? QString() : QStringLiteral("（%1）").arg(unfit)));
        xferId_ = 0;
        refuseFor(payload, expectation,
                  QStringLiteral("本机无法保存") +
                      (unfit.isEmpty() ? QString() : QStringLiteral("：%1").arg(unfit)));
        return;
    }
    emit log(QStringLiteral("📥 接收 %1（%2 bytes）→ %3")
                 .arg(clippedLogText(name_))
                 .arg(size_)
                 .arg(clippedLogText(path_)));
    emit progress(name_, 0, size_, false, 0);
    // Taken: from here on the sender hears from this side while data arrive.
    tellSender(true);
    lastSignMs_ = steadyMs();
    silenceCheck_.start();
    if (payload.value(QLatin1String("p2p")).toBool() && !from_.isEmpty())
        startP2P();
}

bool FileReceiver::openFolder(const QString& folder) {
    // The folder is resolved once, as every path that a peer names; the file
    // is then made, written and moved into place relative to it. Missing
    // folders of the path are made, but none through a link that leads nowhere.
    const PeerPath where =
        PeerPath::resolve(folder, PeerPath::Links::KeepLast, PeerPath::Missing::MakeFolders);
    if (!where.valid())
        return false;
    if (::mkdirat(where.folder(), where.name().constData(), 0777) != 0 && errno != EEXIST)
        return false;
    // A link to a folder leads into it, as the system opens it.
    folder_.reset(
        ::openat(where.folder(), where.name().constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder_.valid())
        return false;
    // Where the folder really is, for the journal, which keeps text only.
    QByteArray real(PATH_MAX, '\0');
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(folder_.get());
    const ssize_t n = ::readlink(self.constData(), real.data(), real.size());
    real = n > 0 && n < real.size() ? real.left(int(n)) : where.bytes();
    if (!PeerPath::isUtf8(real)) {
        folder_.reset();
        return false;
    }
    folderPath_ = QString::fromUtf8(real);
    return true;
}

bool FileReceiver::openTarget() {
    ranges_.clear();
    covered_ = 0;
    writeFailed_ = false;
    refusedLogged_ = false;
    // A new file next to the target, so that the rename at the end is atomic and
    // a failed receipt leaves any existing file of that name as it was.
    for (int attempt = 0; attempt < 4; ++attempt) {
        partName_ = QByteArray(PartialFileJournal::kPrefix) +
                    QByteArray::number(QRandomGenerator::global()->generate64(), 16)
                        .rightJustified(16, '0');
        partPath_ = folderPath_ + QLatin1Char('/') + QString::fromLatin1(partName_);
        // Recorded before it exists: a process killed the moment after the file
        // came into being leaves none that the next start does not know of.
        if (!PartialFileJournal::add(partPath_))
            return false;
        const int fd = ::openat(folder_.get(), partName_.constData(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 && file_.open(fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle))
            return true;
        if (fd >= 0)
            ::close(fd);
        PartialFileJournal::remove(partPath_);
    }
    return false;
}

void FileReceiver::startP2P() {
    p2p_ = std::make_unique<P2PTransport>();
    gate_ = std::make_shared<TransportGate>();
    p2p_->setChannelKind(kIceFile);
    const quint64 id = xferId_;
    const std::shared_ptr<TransportGate> gate = gate_;
    auto forward = fileSignalForwarder(this, sig_, id, from_, callId_);
    p2p_->setSignalCallback([gate, forward](const QString& kind, const QJsonObject& payload) {
        gate->run([&] { forward(kind, payload); });
    });
    p2p_->setLogCallback([this, gate](const QString& line) { gate->run([&] { emit log(line); }); });
    p2p_->start(false);
    // The callbacks run on the transport's thread (see the class comment).
    p2p_->recvFile(
        size_,
        [this, gate](std::uint64_t offset, const std::uint8_t* data, std::size_t length) {
            gate->run([&] { stageAt(offset, reinterpret_cast<const char*>(data), length); });
        },
        [this, gate, id](std::uint64_t bytes) {
            gate->run([&] {
                channel_ = kDirect;
                received_ = bytes;
                lastSignMs_ = steadyMs();
                reportProgress(kDirect);
                // The last byte is here: the receipt need not wait for the
                // sender's word over signalling.
                if (bytes >= size_)
                    QMetaObject::invokeMethod(
                        this,
                        [this, id] {
                            if (id == xferId_)
                                completeDirect();
                        },
                        Qt::QueuedConnection);
            });
        },
        [this, gate, id](bool ok) {
            gate->run([&] {
                QMetaObject::invokeMethod(
                    this,
                    [this, id, ok] {
                        if (id == xferId_)
                            finishP2P(ok);
                    },
                    Qt::QueuedConnection);
            });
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
        if (!writeFailed_) {
            emit log(QStringLiteral("⚠ 写入失败：") + clippedLogText(path_));
            // A file that cannot be written is no use to anyone: end it now
            // (queued: this may be the transport's thread).
            const quint64 id = xferId_;
            QMetaObject::invokeMethod(
                this,
                [this, id] {
                    if (id == xferId_ && file_.isOpen())
                        finish(false, true);
                },
                Qt::QueuedConnection);
        }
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
    if (!staged_.empty() &&
        (offset != stagedOffset_ + staged_.size() || staged_.size() + length > kStageBytes))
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
    // The id goes back as it came, so the sender matches it bit for bit.
    sendAck(payload.value(QLatin1String("from")).toString(),
            payload.value(QLatin1String("call_id")), payload.value(QLatin1String("xfer_id")),
            false);
}

void FileReceiver::sendAck(const QString& to, const QJsonValue& callId, const QJsonValue& xferId,
                           bool ok, const QJsonValue& received, bool saved) {
    if (!sig_ || to.isEmpty())
        return;
    QJsonObject msg{{QStringLiteral("to"), to},
                    {QStringLiteral("call_id"), callId},
                    {QStringLiteral("xfer_id"), xferId},
                    {QStringLiteral("ok"), ok}};
    if (!received.isUndefined())
        msg.insert(QStringLiteral("received"), received);
    if (ok) {
        // The sender waits for "saved" only from a receiver that says it sends it.
        msg.insert(QStringLiteral("confirms"), true);
        if (saved)
            msg.insert(QStringLiteral("saved"), true);
    }
    // A refusal or a confirmation must reach the sender, which would otherwise
    // wait in vain; a report of progress is out of date by the time signalling
    // is back.
    if (ok && !saved)
        sig_->send(QStringLiteral("file_xfer_ack"), msg);
    else
        sig_->sendWhenConnected(QStringLiteral("file_xfer_ack"), msg);
}

quint64 FileReceiver::heldBytes() {
    quint64 held = 0;
    const auto prefix = [&] {
        if (!ranges_.empty() && ranges_.begin()->first == 0)
            held = ranges_.begin()->second;
    };
    // The direct path's thread writes the ranges until its gate is closed.
    if (gate_)
        gate_->locked(prefix);
    else
        prefix();
    return held;
}

void FileReceiver::tellSender(bool ok) {
    if (ok) {
        ackedHeld_ = heldBytes();
        sendAck(from_, callId_, qint64(xferId_), true, qint64(ackedHeld_));
    } else {
        sendAck(from_, callId_, qint64(xferId_), false);
    }
    ackClock_.start();
}

void FileReceiver::onRelayPause() {
    if (!file_.isOpen())
        return;
    if (sig_ && sig_->isConnected())
        tellSender(true);
    pauseAck_.start(kIdleAckMs);
}

void FileReceiver::onSignalingBack() {
    // What was relayed meanwhile may be lost: the sender hears where to go on from.
    if (file_.isOpen())
        tellSender(true);
}

void FileReceiver::onChunk(const QJsonObject& payload) {
    if (!file_.isOpen() || readU64(payload, "xfer_id") != xferId_ || !fromPeer(payload))
        return;
    lastSignMs_ = steadyMs();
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
    if (covered_ == size_) {
        finish(true, false);
        return;
    }
    // A relaying sender learns only from these that someone still receives and
    // how far it may run ahead.
    if (heldBytes() >= ackedHeld_ + kAckStepBytes || ackClock_.hasExpired(kAliveAckMs))
        tellSender(true);
    pauseAck_.start(kPauseAckMs);
}

void FileReceiver::onDone(const QJsonObject& payload) {
    if (!file_.isOpen() || readU64(payload, "xfer_id") != xferId_) {
        answerLateDone(payload);
        return;
    }
    // Only the sender of this receipt closes it, and only with its own id.
    if (!fromPeer(payload))
        return;
    releaseP2P();
    flushStaged();
    // Every byte is here: a sender that gave up too late (or counts the
    // transfer failed for want of this side's word) does not cost the file.
    const bool complete = !writeFailed_ && covered_ == size_;
    finish(payload.value(QLatin1String("ok")).toBool(false) || complete, false);
}

void FileReceiver::answerLateDone(const QJsonObject& payload) {
    const QString from = payload.value(QLatin1String("from")).toString();
    const quint64 id = readU64(payload, "xfer_id");
    for (const Ended& e : ended_) {
        if (e.xferId != id || e.from != from)
            continue;
        // The id goes back as it came, so the sender matches it bit for bit.
        sendAck(from, e.callId, payload.value(QLatin1String("xfer_id")), e.kept,
                e.kept ? QJsonValue(qint64(e.size)) : QJsonValue(), e.kept);
        return;
    }
}

void FileReceiver::completeDirect() {
    if (!file_.isOpen() || !p2p_)
        return;
    // The transport goes on acknowledging the sender's repeats of packets
    // whose acknowledgement was lost; nothing of it reaches this object again.
    endLinger();
    gate_->close();
    lingering_ = std::move(p2p_);
    lingerGate_ = std::move(gate_);
    linger_.start(kLingerMs);
    finish(true, false);
}

void FileReceiver::endLinger() {
    linger_.stop();
    TransportGate::release(std::move(lingering_), lingerGate_);
    lingerGate_.reset();
}

void FileReceiver::onSignalMsg(QString type, QJsonObject payload) {
    if (type != QLatin1String("signal") || !p2p_ ||
        payload.value(QLatin1String("kind")).toString() != kIceFile ||
        payload.value(QLatin1String("from")).toString() != from_)
        return;
    const QJsonObject inner = payload.value(QLatin1String("payload")).toObject();
    if (readU64(inner, "xfer_id") != xferId_)
        return;
    lastSignMs_ = steadyMs();
    p2p_->onSignal(kIceFile, inner);
}

void FileReceiver::finishP2P(bool ok) {
    finish(ok, !ok);
}

void FileReceiver::checkSilence() {
    if (!file_.isOpen()) {
        silenceCheck_.stop();
        return;
    }
    // A long message arriving in parts on this side's own link (a stranger's,
    // on a slow or loaded link) holds back the sender's pieces queued behind it.
    if (sig_ && sig_->isReceivingInParts())
        lastSignMs_ = steadyMs();
    if (steadyMs() - lastSignMs_ < kSilenceMs)
        return;
    emit log(QStringLiteral("⚠ 发送端 %1 无响应，接收中止").arg(clippedLogText(from_)));
    finish(false, true);
}

void FileReceiver::abandon() {
    const bool open = file_.isOpen();
    releaseP2P();
    discard();
    if (open) {
        tellSender(false);
        remember(false);
    }
    silenceCheck_.stop();
    pauseAck_.stop();
}

void FileReceiver::remember(bool kept) {
    if (ended_.size() >= kMaxEnded)
        ended_.removeFirst();
    ended_.append({from_, callId_, xferId_, size_, kept});
}

void FileReceiver::reportProgress(int ch) {
    if (received_ - lastProgress_ < kProgressStep)
        return;
    lastProgress_ = received_;
    emit progress(name_, received_, size_, false, ch);
}

void FileReceiver::releaseP2P() {
    TransportGate::release(std::move(p2p_), gate_);
    gate_.reset();
}

void FileReceiver::discard() {
    std::vector<char>().swap(staged_);
    if (!file_.isOpen())
        return;
    file_.close();
    removePart();
}

void FileReceiver::removePart() {
    ::unlinkat(folder_.get(), partName_.constData(), 0);
    PartialFileJournal::remove(partPath_);
}

bool FileReceiver::commit() {
    flushStaged();
    // The sender's word is not enough: every byte must be on disk.
    if (writeFailed_ || covered_ != size_ || !file_.flush())
        return false;
    file_.close();
    if (file_.error() != QFileDevice::NoError) {
        removePart();
        return false;
    }
    const FilePlacement::Result placed = FilePlacement::move(
        folder_.get(), partName_, folder_.get(), QFile::encodeName(name_), replaceable_);
    if (placed.ok()) {
        PartialFileJournal::remove(partPath_);
        return true;
    }
    commitFailure_ = FilePlacement::why(placed);
    // What stands under the partial file's name now may be another's entry
    // that could not be swapped back: it stays, and is not swept later.
    if (placed.keptAside == partName_)
        PartialFileJournal::remove(partPath_);
    else
        removePart();
    return false;
}

void FileReceiver::finish(bool ok, bool tell) {
    releaseP2P();
    silenceCheck_.stop();
    pauseAck_.stop();
    if (!file_.isOpen())
        return;
    bool kept = false;
    commitFailure_.clear();
    if (ok && commit()) {
        kept = true;
        received_ = size_;
        emit log(QStringLiteral("📥 接收完成 (%1/%2) → %3")
                     .arg(received_)
                     .arg(size_)
                     .arg(clippedLogText(path_)));
        // The sender reports success on this word only.
        sendAck(from_, callId_, qint64(xferId_), true, qint64(size_), true);
    } else {
        // Not kept: the sender hears so, unless it ended the receipt itself.
        tell = tell || ok;
        discard();
        if (!commitFailure_.isEmpty())
            emit log(QStringLiteral("⚠ 未能放到 %1：%2")
                         .arg(clippedLogText(path_), clippedLogText(commitFailure_)));
        emit log(QStringLiteral("📥 接收中断 (%1/%2)").arg(received_).arg(size_));
        if (tell)
            tellSender(false);
    }
    remember(kept);
    emit finished(name_, kept);
    emit progress(name_, received_, size_, true, channel_);
    std::vector<char>().swap(staged_);
    received_ = 0;
    channel_ = 0;
    xferId_ = 0;
    size_ = 0;
}

}  // namespace vexora
