// Files between two vexora-file-peer processes through the test server: over
// the direct path between two network namespaces, and over signalling after
// the watchdog when the server holds back the "ice-file" candidates. Also two
// transfers at once, interrupted transfers, relaying across drops of
// signalling, a sender whose address changes or whose signalling is cut off
// while the direct path carries its file, and paths that stop carrying.
#include "core/transfer/FileReceiver.h"
#include "core/transfer/FileSender.h"
#include "tests/core/transfer/FilePeerProcess.h"
#include "tests/support/FileContent.h"
#include "tests/support/NetnsFixture.h"
#include "tests/support/ProcessStall.h"
#include "tests/support/TestMain.h"
#include "tests/support/TestServerFixture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

#include <QScopeGuard>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <csignal>

using namespace vexora;
using namespace vexora::test;
using vexora::test::FilePeerProcess;
using vexora::test::NetnsFixture;

namespace {

constexpr int kStartMs = 60000;
// 100 MiB through base64 signalling under the sanitizers takes what a loaded
// machine gives it: a wait for the end of a transfer fails once neither side
// has reported progress for this long, not after a fixed total (the speed is
// the file transfer benchmark's business).
constexpr int kStallMs = 120000;
constexpr qint64 kMiB = 1024 * 1024;

enum class Path { Direct, Relay };
constexpr int kDirect = 0;
constexpr int kRelay = 1;

// Waits until `done` holds while the transfer between `a` and `b` moves: false
// once neither has printed a progress report for kStallMs.
bool whileMoving(FilePeerProcess& a, FilePeerProcess& b, const std::function<bool()>& done) {
    const auto reports = [&] {
        return a.count(QStringLiteral("progress")) + b.count(QStringLiteral("progress"));
    };
    for (;;) {
        const int seen = reports();
        if (!a.waitFor([&] { return done() || reports() != seen; }, kStallMs))
            return false;
        if (done())
            return true;
    }
}

// The sender's "finished", and the receiver's exit after its last receipt.
bool finished(FilePeerProcess& sender, FilePeerProcess& receiver) {
    return whileMoving(sender, receiver,
                       [&] { return sender.count(QStringLiteral("finished")) > 0; });
}
bool exited(FilePeerProcess& receiver, FilePeerProcess& sender) {
    const bool gone = whileMoving(receiver, sender, [&] { return !receiver.running(); });
    receiver.waitExit(0);  // what it printed last
    return gone;
}

// What both peers said, line by line, without their data and progress (a
// failure message is cut short; lines are not).
void tellStory(const FilePeerProcess& sender, const FilePeerProcess& receiver) {
    for (const auto& [who, p] : {std::pair{"sender", &sender}, std::pair{"receiver", &receiver}}) {
        for (const QString& line : p->output().split(QLatin1Char('\n'))) {
            if (!line.contains(QLatin1String("file_xfer_chunk")) &&
                !line.contains(QLatin1String("\"ev\":\"progress\"")) &&
                !line.contains(QLatin1String("file_xfer_ack")))
                qInfo("%s: %s", who, qPrintable(line.left(400)));
        }
    }
}

// The outcome a side last reported for its transfer (its row's ✓ or ✗), if any.
std::optional<bool> outcome(FilePeerProcess& p) {
    std::optional<bool> ok;
    for (const QJsonObject& e : p.events()) {
        if (e.value(QLatin1String("ev")).toString() == QLatin1String("outcome"))
            ok = e.value(QLatin1String("ok")).toBool();
    }
    return ok;
}

// The most bytes a side reported.
qint64 mostBytes(FilePeerProcess& p) {
    qint64 most = 0;
    for (const QJsonObject& e : p.events()) {
        if (e.value(QLatin1String("ev")).toString() == QLatin1String("progress"))
            most = qMax(most, e.value(QLatin1String("bytes")).toInteger());
    }
    return most;
}

// Until the receiver has reported `bytes`.
bool receivedAtLeast(FilePeerProcess& receiver, qint64 bytes) {
    return receiver.waitFor([&] { return mostBytes(receiver) >= bytes; }, kStallMs);
}

QStringList leftovers(const QString& folder) {
    return QDir(folder).entryList({QStringLiteral(".vexora-part-*")},
                                  QDir::Files | QDir::Hidden | QDir::System);
}

}  // namespace

class FileTransferTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void transfer_data();
    void transfer();
    void twoTransfersKeptApartByTransferId();
    void interruptedTransferKeepsExistingFile_data();
    void interruptedTransferKeepsExistingFile();
    void relayGoesOnAcrossSignallingDrops_data();
    void relayGoesOnAcrossSignallingDrops();
    void controllerWritesOnlyRequestedFilesToItsFolder();
    void partialFilesOfADeadReceiverGoAtTheNextStart();
    void vanishedReceiverEndsTheSender_data();
    void vanishedReceiverEndsTheSender();
    void directTransferAcrossSenderTrouble_data();
    void directTransferAcrossSenderTrouble();
    void stoppedPathEndsBothSides_data();
    void stoppedPathEndsBothSides();

private:
    bool requireDirect(Path path);
    QString url(Path path) const;
    QString ns(Path path, bool sender) const;
    // Starts a receiver and waits until the server knows it.
    bool startReceiver(FilePeerProcess& p, Path path, const QStringList& extra = {});
    void startSender(FilePeerProcess& p, Path path, const QStringList& files,
                     const QStringList& extra = {});
    void dropIceFile(bool drop);
    // Drops every signalling segment that namespace `ns` sends or receives;
    // false: lets them through again.
    bool blockSignalling(const QString& ns, bool blocked);

    NetnsFixture net_;
    bool haveNetns_ = false;
    QString netnsReason_;
    test::TestServerFixture server_;
    QTemporaryDir work_;
    int serial_ = 0;
    QString receiverId_;
    QString senderId_;
};

void FileTransferTest::initTestCase() {
    netnsReason_ = NetnsFixture::unavailableReason();
    if (netnsReason_.isEmpty()) {
        QVERIFY2(net_.setUp(), qPrintable(net_.error()));
        haveNetns_ = true;
        // Private hub: listen on all of it, so that the namespaces reach the server.
        server_.setBindAddress(QStringLiteral("0.0.0.0"));
        server_.addCertificateIp(QString::fromLatin1(NetnsFixture::kHubAddress));
    }
    QVERIFY2(server_.start(), qPrintable(server_.error()));
    server_.trustCa();
    QVERIFY(work_.isValid());
}

void FileTransferTest::cleanupTestCase() {
    server_.stop();
    net_.tearDown();
}

void FileTransferTest::init() {
    // Fresh ids per case: a peer of an earlier case can never take part.
    ++serial_;
    receiverId_ = QStringLiteral("VXR%1").arg(serial_, 6, 10, QLatin1Char('0'));
    senderId_ = QStringLiteral("VXS%1").arg(serial_, 6, 10, QLatin1Char('0'));
    dropIceFile(false);
    server_.controlPost(QStringLiteral("/test/ws/clear"));
}

bool FileTransferTest::requireDirect(Path path) {
    return path == Path::Relay || haveNetns_;
}

QString FileTransferTest::url(Path path) const {
    const QString host =
        path == Path::Direct ? QString::fromLatin1(NetnsFixture::kHubAddress) : server_.host();
    return QStringLiteral("wss://%1:%2/ws").arg(host).arg(server_.wsPort());
}

QString FileTransferTest::ns(Path path, bool sender) const {
    if (path != Path::Direct)
        return {};
    return sender ? net_.a() : net_.b();
}

void FileTransferTest::dropIceFile(bool drop) {
    QJsonArray kinds;
    if (drop)
        kinds.append(QStringLiteral("ice-file"));
    server_.controlPost(QStringLiteral("/test/ws/drop-signal"), {{QStringLiteral("kinds"), kinds}});
}

bool FileTransferTest::startReceiver(FilePeerProcess& p, Path path, const QStringList& extra) {
    p.start(QStringList{QStringLiteral("--url"), url(path), QStringLiteral("--id"), receiverId_,
                        QStringLiteral("--peer"), senderId_, QStringLiteral("--recv")} +
                extra,
            ns(path, false));
    return p.waitReady(kStartMs);
}

void FileTransferTest::startSender(FilePeerProcess& p, Path path, const QStringList& files,
                                   const QStringList& extra) {
    QStringList args{QStringLiteral("--url"),  url(path),  QStringLiteral("--id"), senderId_,
                     QStringLiteral("--peer"), receiverId_};
    for (const QString& f : files)
        args << QStringLiteral("--send") << f;
    p.start(args + extra, ns(path, true));
}

void FileTransferTest::transfer_data() {
    QTest::addColumn<int>("pathRow");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("chosenFolder");
    for (int path : {kDirect, kRelay}) {
        const char* p = path == kDirect ? "direct" : "signalling";
        for (qint64 size : {qint64(0), qint64(1), kMiB + 1}) {
            QTest::addRow("%s, %lld bytes, chosen folder", p, size) << path << size << true;
            QTest::addRow("%s, %lld bytes, default folder", p, size) << path << size << false;
        }
        QTest::addRow("%s, 100 MiB, chosen folder", p) << path << 100 * kMiB << true;
    }
}

void FileTransferTest::transfer() {
    QFETCH(int, pathRow);
    const Path path = pathRow == kDirect ? Path::Direct : Path::Relay;
    QFETCH(qint64, size);
    QFETCH(bool, chosenFolder);
    if (!requireDirect(path))
        QSKIP(qPrintable(netnsReason_));
    const QString source = work_.filePath(QStringLiteral("src-%1.bin").arg(serial_));
    QVERIFY(writeRandomFile(source, size));
    const QString chosen = work_.filePath(QStringLiteral("chosen-%1/sub").arg(serial_));
    dropIceFile(path == Path::Relay);

    FilePeerProcess receiver, sender;
    QVERIFY2(startReceiver(receiver, path), qPrintable(receiver.output()));
    startSender(sender, path, {source},
                chosenFolder ? QStringList{QStringLiteral("--dest-dir"), chosen} : QStringList{});
    QVERIFY2(finished(sender, receiver), qPrintable(sender.output()));
    QVERIFY2(exited(receiver, sender), qPrintable(receiver.output()));

    const int channel = path == Path::Direct ? 1 : 2;
    const QList<QJsonObject> sent = sender.finals();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().value(QLatin1String("bytes")).toInteger(), size);
    QCOMPARE(sent.first().value(QLatin1String("channel")).toInt(), channel);
    const QList<QJsonObject> got = receiver.finals();
    QCOMPARE(got.size(), 1);
    QCOMPARE(got.first().value(QLatin1String("bytes")).toInteger(), size);
    QVERIFY2(receiver.logged(QStringLiteral("📥 接收完成")), qPrintable(receiver.output()));
    if (size > 0)
        QCOMPARE(got.first().value(QLatin1String("channel")).toInt(), channel);
    if (path == Path::Relay)
        QVERIFY(sender.logged(QStringLiteral("⚠ P2P 未连通，回退 WS 中转")));
    else
        QVERIFY(sender.logged(QStringLiteral("🔗 P2P 已连通，开始直传")));

    const QString folder = chosenFolder ? chosen : receiver.defaultFolder();
    const QString name = QFileInfo(source).fileName();
    QCOMPARE(sha256(folder + QLatin1Char('/') + name), sha256(source));
    QCOMPARE(QFileInfo(folder + QLatin1Char('/') + name).size(), size);
    QCOMPARE(leftovers(folder), QStringList());
    QFile::remove(source);
    QFile::remove(folder + QLatin1Char('/') + name);
}

void FileTransferTest::twoTransfersKeptApartByTransferId() {
    // One sender, two transfers started together: the second announcement
    // replaces the first receipt, and the first transfer's chunks and its
    // "file_xfer_done" (which arrives while the second still runs) change nothing.
    const QString first = work_.filePath(QStringLiteral("first-%1.bin").arg(serial_));
    const QString second = work_.filePath(QStringLiteral("second-%1.bin").arg(serial_));
    QVERIFY(writeRandomFile(first, 1));
    QVERIFY(writeRandomFile(second, 24 * kMiB));
    dropIceFile(true);
    FilePeerProcess receiver, sender;
    QVERIFY(
        startReceiver(receiver, Path::Relay, {QStringLiteral("--receipts"), QStringLiteral("2")}));
    startSender(sender, Path::Relay, {first, second});
    QVERIFY2(finished(sender, receiver), qPrintable(sender.output()));
    QVERIFY2(whileMoving(receiver, sender, [&] { return receiver.finals().size() >= 1; }),
             qPrintable(receiver.output()));
    // Time for anything late of the first transfer to arrive and be ignored.
    QTest::qWait(1000);
    receiver.kill();
    const QList<QJsonObject> got = receiver.finals();
    QCOMPARE(got.size(), 1);
    QCOMPARE(got.first().value(QLatin1String("name")).toString(), QFileInfo(second).fileName());
    QCOMPARE(got.first().value(QLatin1String("bytes")).toInteger(), 24 * kMiB);
    QVERIFY(!receiver.logged(QStringLiteral("📥 接收中断")));
    const QString folder = receiver.defaultFolder();
    QCOMPARE(sha256(folder + QLatin1Char('/') + QFileInfo(second).fileName()), sha256(second));
    QVERIFY(!QFile::exists(folder + QLatin1Char('/') + QFileInfo(first).fileName()));
    QCOMPARE(leftovers(folder), QStringList());
}

void FileTransferTest::interruptedTransferKeepsExistingFile_data() {
    QTest::addColumn<int>("pathRow");
    QTest::newRow("direct") << kDirect;
    QTest::newRow("signalling") << kRelay;
}

void FileTransferTest::interruptedTransferKeepsExistingFile() {
    QFETCH(int, pathRow);
    const Path path = pathRow == kDirect ? Path::Direct : Path::Relay;
    if (!requireDirect(path))
        QSKIP(qPrintable(netnsReason_));
    const QString source = work_.filePath(QStringLiteral("keep-%1.bin").arg(serial_));
    QVERIFY(writeRandomFile(source, 48 * kMiB));
    const QString chosen = work_.filePath(QStringLiteral("keep-dest-%1").arg(serial_));
    QVERIFY(QDir().mkpath(chosen));
    const QString target = chosen + QStringLiteral("/keep-%1.bin").arg(serial_);
    {
        QFile old(target);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("the old content");
    }
    dropIceFile(path == Path::Relay);
    FilePeerProcess receiver, sender;
    QVERIFY(startReceiver(receiver, path));
    // The sender gives up after the first intermediate report (1 MiB).
    startSender(sender, path, {source},
                {QStringLiteral("--dest-dir"), chosen, QStringLiteral("--cancel-at"),
                 QString::number(kMiB)});
    QVERIFY2(finished(sender, receiver), qPrintable(sender.output()));
    QVERIFY2(exited(receiver, sender), qPrintable(receiver.output()));
    QVERIFY(sender.finals().first().value(QLatin1String("bytes")).toInteger() < 48 * kMiB);
    QVERIFY2(receiver.logged(QStringLiteral("📥 接收中断")), qPrintable(receiver.output()));
    QFile old(target);
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), QByteArray("the old content"));
    QCOMPARE(leftovers(chosen), QStringList());
}

void FileTransferTest::relayGoesOnAcrossSignallingDrops_data() {
    QTest::addColumn<bool>("toSender");    // whose connection is hit
    QTest::addColumn<qint64>("bigBytes");  // a stranger's message; 0: the server drops it
    QTest::addColumn<int>("spreadMs");     // how long its frames take to come, as on a slow link
    const qint64 big = 17 * kMiB;
    QTest::newRow("sender's connection dropped") << true << qint64(0) << 0;
    QTest::newRow("receiver's connection dropped") << false << qint64(0) << 0;
    QTest::newRow("a stranger's 17 MiB message to the sender") << true << big << 0;
    QTest::newRow("a stranger's 17 MiB message to the receiver") << false << big << 0;
    // Longer than the sender's silence bound: the receiver's acknowledgements
    // wait behind it at the server.
    QTest::newRow("a stranger's 17 MiB message to the sender, 40 s in coming")
        << true << big << 40000;
    // Longer than the receiver's silence bound: the sender's pieces wait behind it.
    QTest::newRow("a stranger's 17 MiB message to the receiver, 40 s in coming")
        << false << big << 40000;
}

// A drop of either side's signalling in the middle of a relayed transfer, by
// the server or by an oversized message: the transfer waits for the
// reconnection, goes on and the file arrives whole.
void FileTransferTest::relayGoesOnAcrossSignallingDrops() {
    QFETCH(bool, toSender);
    QFETCH(qint64, bigBytes);
    QFETCH(int, spreadMs);
    const qint64 size = 96 * kMiB;
    const QString source = work_.filePath(QStringLiteral("drop-%1.bin").arg(serial_));
    QVERIFY(writeRandomFile(source, size));
    const QString chosen = work_.filePath(QStringLiteral("drop-dest-%1").arg(serial_));
    dropIceFile(true);
    FilePeerProcess receiver, sender;
    QVERIFY(startReceiver(receiver, Path::Relay));
    startSender(sender, Path::Relay, {source}, {QStringLiteral("--dest-dir"), chosen});
    // Hit once the relay carries data, well before its end.
    QVERIFY2(receiver.waitFor(
                 [&] {
                     for (const QJsonObject& e : receiver.events()) {
                         if (e.value(QLatin1String("ev")).toString() == QLatin1String("progress") &&
                             e.value(QLatin1String("bytes")).toInteger() >= 4 * kMiB)
                             return true;
                     }
                     return false;
                 },
                 kStallMs),
             qPrintable(receiver.output()));
    const QString hit = toSender ? senderId_ : receiverId_;
    if (bigBytes > 0)
        QVERIFY(server_
                    .controlPost(QStringLiteral("/test/ws/send-big"),
                                 {{QStringLiteral("to"), hit},
                                  {QStringLiteral("bytes"), double(bigBytes)},
                                  {QStringLiteral("binary"), false},
                                  {QStringLiteral("spread_ms"), spreadMs}})
                    .value(QLatin1String("ok"))
                    .toBool());
    else
        server_.controlPost(QStringLiteral("/test/ws/drop"),
                            {{QStringLiteral("device_id"), hit},
                             {QStringLiteral("mode"), QStringLiteral("abort")}});
    FilePeerProcess& hitPeer = toSender ? sender : receiver;
    // The test server relays the file on the thread that writes the message:
    // on a loaded machine the message takes minutes to arrive whole.
    const bool back =
        hitPeer.waitFor([&] { return hitPeer.count(QStringLiteral("ready")) >= 2; }, 2 * kStallMs);
    if (!back) {
        qInfo("hit peer %s, exit code %d", hitPeer.running() ? "running" : "gone",
              hitPeer.exitCode());
        tellStory(sender, receiver);
    }
    QVERIFY(back);
    QVERIFY2(finished(sender, receiver), qPrintable(sender.output()));
    QVERIFY2(exited(receiver, sender), qPrintable(receiver.output()));
    if (bigBytes > 0)
        QVERIFY(hitPeer.logged(QStringLiteral("丢弃过大的信令消息")));
    const QList<QJsonObject> sent = sender.finals();
    if (sent.size() != 1 || sent.first().value(QLatin1String("bytes")).toInteger() != size) {
        tellStory(sender, receiver);
    }
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().value(QLatin1String("bytes")).toInteger(), size);
    QCOMPARE(receiver.finals().size(), 1);
    QCOMPARE(receiver.finals().first().value(QLatin1String("bytes")).toInteger(), size);
    QCOMPARE(sha256(chosen + QLatin1Char('/') + QFileInfo(source).fileName()), sha256(source));
    QCOMPARE(leftovers(chosen), QStringList());
    QFile::remove(source);
}

void FileTransferTest::controllerWritesOnlyRequestedFilesToItsFolder() {
    // The receiving controller asked for "wanted.bin" into its own folder; the
    // peer names another folder and also offers a file nobody asked for.
    const QString wanted = work_.filePath(QStringLiteral("wanted.bin"));
    const QString unwanted = work_.filePath(QStringLiteral("unwanted.bin"));
    QVERIFY(writeRandomFile(wanted, 3000));
    QVERIFY(writeRandomFile(unwanted, 3000));
    const QString mine = work_.filePath(QStringLiteral("controller-folder"));
    const QString theirs = work_.filePath(QStringLiteral("peer-folder"));
    dropIceFile(true);
    FilePeerProcess receiver, sender;
    QVERIFY(startReceiver(receiver, Path::Relay,
                          {QStringLiteral("--requested-only"), QStringLiteral("--expect"),
                           QStringLiteral("/remote/dir/wanted.bin=") + mine}));
    startSender(sender, Path::Relay, {unwanted, wanted},
                {QStringLiteral("--dest-dir"), theirs, QStringLiteral("--stagger-ms"),
                 QStringLiteral("8000")});
    QVERIFY2(finished(sender, receiver), qPrintable(sender.output()));
    QVERIFY2(exited(receiver, sender), qPrintable(receiver.output()));
    QVERIFY(receiver.logged(QStringLiteral("⚠ 接收被拒绝：未请求的文件 unwanted.bin")));
    QCOMPARE(sha256(mine + QStringLiteral("/wanted.bin")), sha256(wanted));
    QVERIFY(!QFileInfo::exists(theirs));
    QVERIFY(!QFileInfo::exists(mine + QStringLiteral("/unwanted.bin")));
}

void FileTransferTest::partialFilesOfADeadReceiverGoAtTheNextStart() {
    const QString source = work_.filePath(QStringLiteral("dead-%1.bin").arg(serial_));
    QVERIFY(writeRandomFile(source, 64 * kMiB));
    const QString chosen = work_.filePath(QStringLiteral("dead-dest-%1").arg(serial_));
    dropIceFile(true);
    FilePeerProcess receiver, sender;
    QVERIFY(startReceiver(receiver, Path::Relay));
    startSender(sender, Path::Relay, {source}, {QStringLiteral("--dest-dir"), chosen});
    QVERIFY2(receiver.waitFor(
                 [&] {
                     for (const QJsonObject& e : receiver.events()) {
                         if (e.value(QLatin1String("ev")).toString() == QLatin1String("progress") &&
                             e.value(QLatin1String("bytes")).toInteger() > 0)
                             return true;
                     }
                     return false;
                 },
                 kStallMs),
             qPrintable(receiver.output()));
    QCOMPARE(leftovers(chosen).size(), 1);
    // A second run on the same account while the first still receives: its
    // partial file is in use and stays (the positive control).
    FilePeerProcess second;
    second.shareHome(receiver);
    second.start({QStringLiteral("--url"), url(Path::Relay), QStringLiteral("--id"),
                  QStringLiteral("VXB%1").arg(serial_, 6, 10, QLatin1Char('0')),
                  QStringLiteral("--peer"), senderId_, QStringLiteral("--recv")});
    QVERIFY2(
        second.waitFor([&] { return second.count(QStringLiteral("receiving")) > 0; }, kStartMs),
        qPrintable(second.output()));
    QCOMPARE(leftovers(chosen).size(), 1);
    second.kill();
    // The receiving process dies at once (SIGKILL): nothing of it cleans up.
    ::kill(pid_t(receiver.pid()), SIGKILL);
    QVERIFY(receiver.waitExit(kStartMs));
    sender.kill();
    QCOMPARE(leftovers(chosen).size(), 1);
    FilePeerProcess next;
    next.shareHome(receiver);
    next.start({QStringLiteral("--url"), url(Path::Relay), QStringLiteral("--id"),
                QStringLiteral("VXC%1").arg(serial_, 6, 10, QLatin1Char('0')),
                QStringLiteral("--peer"), senderId_, QStringLiteral("--recv")});
    QVERIFY2(next.waitFor([&] { return next.count(QStringLiteral("receiving")) > 0; }, kStartMs),
             qPrintable(next.output()));
    QCOMPARE(leftovers(chosen), QStringList());
    next.kill();
}

void FileTransferTest::vanishedReceiverEndsTheSender_data() {
    QTest::addColumn<int>("pathRow");
    QTest::newRow("direct") << kDirect;
    QTest::newRow("signalling") << kRelay;
}

void FileTransferTest::vanishedReceiverEndsTheSender() {
    QFETCH(int, pathRow);
    const Path path = pathRow == kDirect ? Path::Direct : Path::Relay;
    if (!requireDirect(path))
        QSKIP(qPrintable(netnsReason_));
    // Far more than either path moves while the sender notices; sparse on disk.
    const qint64 size = 4096 * kMiB;
    const QString source = work_.filePath(QStringLiteral("vanish-%1.bin").arg(serial_));
    {
        QFile f(source);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.resize(size));
    }
    dropIceFile(path == Path::Relay);
    FilePeerProcess receiver, sender;
    QVERIFY(startReceiver(receiver, path));
    startSender(sender, path, {source},
                {QStringLiteral("--dest-dir"),
                 work_.filePath(QStringLiteral("vanish-dest-%1").arg(serial_))});
    const int channel = path == Path::Direct ? 1 : 2;
    QVERIFY2(sender.waitFor(
                 [&] {
                     for (const QJsonObject& e : sender.events()) {
                         if (e.value(QLatin1String("ev")).toString() == QLatin1String("progress") &&
                             e.value(QLatin1String("channel")).toInt() == channel)
                             return true;
                     }
                     return false;
                 },
                 kStallMs),
             qPrintable(sender.output()));
    // The receiving process dies at once: it says nothing more.
    ::kill(pid_t(receiver.pid()), SIGKILL);
    QVERIFY(receiver.waitExit(kStartMs));
    QVERIFY2(sender.waitFinished(kStartMs), qPrintable(sender.output()));
    QVERIFY2(sender.logged(QStringLiteral("⚠ 对端无响应，停止发送 ")), qPrintable(sender.output()));
    const QList<QJsonObject> sent = sender.finals();
    QCOMPARE(sent.size(), 1);
    QVERIFY(sent.first().value(QLatin1String("bytes")).toInteger() < size);
    QCOMPARE(sent.first().value(QLatin1String("channel")).toInt(), channel);
}

bool FileTransferTest::blockSignalling(const QString& ns, bool blocked) {
    return net_.blockTcpPort(ns, server_.wsPort(), blocked);
}

void FileTransferTest::directTransferAcrossSenderTrouble_data() {
    QTest::addColumn<QString>("trouble");
    QTest::newRow("control, nothing happens") << QString();
    QTest::newRow("the sender's address changes") << QStringLiteral("move");
    QTest::newRow("the sender's signalling blocked for 45 s") << QStringLiteral("block");
}

// The file goes over the direct path while the sender's signalling, which
// carries the start and the end of the transfer, is cut off. A file whose
// every byte arrived is never thrown away, and the sender says that it sent the
// file only once the receiver has said that it saved it: signalling comes back,
// so every row ends with the file kept and the sender told.
void FileTransferTest::directTransferAcrossSenderTrouble() {
    QFETCH(QString, trouble);
    if (!haveNetns_)
        QSKIP(qPrintable(netnsReason_));
    const qint64 size = 160 * kMiB;
    // A link of 200 Mbit/s: the trouble comes in the middle of the transfer,
    // however fast this machine moves it.
    QVERIFY(net_.shapeDirect(200000, 256 * 1024));
    const auto unshape = qScopeGuard([&] { net_.shapeDirect(0, 0); });
    const QString source = work_.filePath(QStringLiteral("trouble-%1.bin").arg(serial_));
    QVERIFY(writeRandomFile(source, size));
    const QString chosen = work_.filePath(QStringLiteral("trouble-dest-%1").arg(serial_));
    const QString target = chosen + QLatin1Char('/') + QFileInfo(source).fileName();
    FilePeerProcess receiver, sender;
    QVERIFY2(startReceiver(receiver, Path::Direct, {QStringLiteral("--stay")}),
             qPrintable(receiver.output()));
    startSender(sender, Path::Direct, {source}, {QStringLiteral("--dest-dir"), chosen});
    QVERIFY2(receivedAtLeast(receiver, 8 * kMiB), qPrintable(receiver.output()));
    QElapsedTimer clock;
    clock.start();
    bool moved = false, blocked = false;
    const auto restore = qScopeGuard([&] {
        if (moved)
            net_.moveA(false);
        if (blocked)
            blockSignalling(net_.a(), false);
    });
    if (trouble == QLatin1String("move")) {
        QVERIFY2(net_.moveA(true), qPrintable(net_.error()));
        moved = true;
    } else if (trouble == QLatin1String("block")) {
        QVERIFY2(blockSignalling(net_.a(), true), qPrintable(net_.error()));
        blocked = true;
    }
    const qint64 atTrouble = mostBytes(receiver);
    QVERIFY2(atTrouble < size, "the transfer ended before the trouble began");
    if (blocked) {
        QTest::qWait(45000);
        QVERIFY(blockSignalling(net_.a(), false));
        blocked = false;
    }
    // Both sides come to their end: the sender's wait for the receiver's word is
    // bounded, and so is the receiver's for the sender's data.
    const int boundMs = FileSender::kConfirmMs + 4 * FileReceiver::kSilenceMs;
    QVERIFY2(sender.waitFor([&] { return outcome(sender).has_value(); }, boundMs),
             qPrintable(sender.output()));
    QVERIFY2(receiver.waitFor([&] { return outcome(receiver).has_value(); }, boundMs),
             qPrintable(receiver.output()));
    const bool sent = *outcome(sender), kept = *outcome(receiver);
    qInfo(
        "%lld of %lld bytes had arrived when the trouble began; sender %s, receiver %s, "
        "%lld ms after it",
        atTrouble, size, sent ? "ok" : "failed", kept ? "kept the file" : "failed",
        clock.elapsed());
    if (!sent || !kept)
        tellStory(sender, receiver);
    // A file whose every byte arrived is kept, and it is the sender's file.
    if (mostBytes(receiver) == size)
        QVERIFY(kept);
    if (kept)
        QCOMPARE(sha256(target), sha256(source));
    else
        QVERIFY(!QFileInfo::exists(target));
    // "Sent" only on the receiver's word that it kept the file; the one way the
    // two may differ is a receiver that kept it while its word never reached
    // the sender, which then says so.
    if (sent)
        QVERIFY(kept);
    if (kept && !sent)
        QVERIFY2(sender.logged(QStringLiteral("⚠ 对端未确认已保存")), qPrintable(sender.output()));
    // Signalling comes back well within the sender's wait for the word, and the
    // repeated done fetches it: every row ends with the file sent and kept.
    QVERIFY2(sent && kept, qPrintable(sender.output()));
    QVERIFY(sender.count(QStringLiteral("awaiting")) > 0);
    QCOMPARE(leftovers(chosen), QStringList());
    QFile::remove(source);
}

void FileTransferTest::stoppedPathEndsBothSides_data() {
    QTest::addColumn<int>("pathRow");
    QTest::addColumn<QString>("stop");  // "" the control
    QTest::newRow("direct, control, the path keeps carrying") << kDirect << QString();
    QTest::newRow("direct, UDP dropped at the receiver") << kDirect << QStringLiteral("udp");
    QTest::newRow("signalling relay, control, the path keeps carrying") << kRelay << QString();
    QTest::newRow("signalling relay, the receiver's signalling blocked")
        << kRelay << QStringLiteral("block");
    // The server takes nothing more: the sender's socket fills and stays full,
    // as behind a connection that died unnoticed.
    QTest::newRow("signalling relay, the server stands still")
        << kRelay << QStringLiteral("freeze");
}

// A path that stops carrying in the middle of a transfer: both sides end it
// as failed within a bounded time, neither stays at its last figure.
void FileTransferTest::stoppedPathEndsBothSides() {
    QFETCH(int, pathRow);
    QFETCH(QString, stop);
    if (!haveNetns_)
        QSKIP(qPrintable(netnsReason_));
    // A stopped path: far more than it moves before it stops (sparse on disk).
    const qint64 size = stop.isEmpty() ? 64 * kMiB : 4096 * kMiB;
    const QString source = work_.filePath(QStringLiteral("stop-%1.bin").arg(serial_));
    if (stop.isEmpty()) {
        QVERIFY(writeRandomFile(source, size));
    } else {
        QFile f(source);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.resize(size));
    }
    const QString chosen = work_.filePath(QStringLiteral("stop-dest-%1").arg(serial_));
    const QString target = chosen + QLatin1Char('/') + QFileInfo(source).fileName();
    // Both in their namespaces; the relay row holds back the direct path's candidates.
    dropIceFile(pathRow == kRelay);
    FilePeerProcess receiver, sender;
    QVERIFY2(startReceiver(receiver, Path::Direct), qPrintable(receiver.output()));
    startSender(sender, Path::Direct, {source}, {QStringLiteral("--dest-dir"), chosen});
    QVERIFY2(receivedAtLeast(receiver, 4 * kMiB), qPrintable(receiver.output()));
    const QString b = net_.b();
    bool udpDropped = false, blocked = false;
    const auto restore = qScopeGuard([&] {
        if (udpDropped)
            net_.setUdpLoss(b, 0);
        if (blocked)
            blockSignalling(b, false);
    });
    // The receiver's silence bound, then the sender's on the relay (its socket
    // held up for as long as it may count as a frozen server): with room to spare.
    const int boundMs = 4 * (FileSender::kRelaySilenceMs + FileSender::kHeldUpMaxMs);
    std::unique_ptr<test::ProcessStall> frozen;
    QElapsedTimer clock;
    clock.start();
    if (stop == QLatin1String("udp"))
        QVERIFY(udpDropped = net_.setUdpLoss(b, 1000));
    else if (stop == QLatin1String("block"))
        QVERIFY(blocked = blockSignalling(b, true));
    else if (stop == QLatin1String("freeze"))
        frozen = std::make_unique<test::ProcessStall>(server_.pid(), boundMs + 60000);
    if (frozen)
        QVERIFY(frozen->stopped());
    const qint64 atStop = mostBytes(receiver);
    QVERIFY2(receiver.waitFor([&] { return outcome(receiver).has_value(); }, boundMs),
             qPrintable(receiver.output()));
    const qint64 receiverMs = clock.elapsed();
    QVERIFY2(sender.waitFor([&] { return outcome(sender).has_value(); }, boundMs),
             qPrintable(sender.output()));
    const qint64 senderMs = clock.elapsed();
    frozen.reset();
    qInfo(
        "%lld of %lld bytes had arrived when the path %s; receiver ended after %lld ms, "
        "sender after %lld ms",
        atStop, size, stop.isEmpty() ? "went on" : "stopped", receiverMs, senderMs);
    if (stop.isEmpty()) {
        QVERIFY(*outcome(sender) && *outcome(receiver));
        QCOMPARE(sha256(target), sha256(source));
    } else {
        if (*outcome(sender) || *outcome(receiver))
            tellStory(sender, receiver);
        QVERIFY(mostBytes(receiver) < size);
        QVERIFY(!*outcome(sender));
        QVERIFY(!*outcome(receiver));
        QVERIFY(!QFileInfo::exists(target));
    }
    QCOMPARE(leftovers(chosen), QStringList());
    QFile::remove(source);
}

VEXORA_TEST_MAIN(FileTransferTest)
#include "tst_FileTransfer.moc"
