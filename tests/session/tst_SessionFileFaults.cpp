// The agent's file services against a hostile or vanishing peer, through
// agent processes and the test server: the root's parent named for removal
// (the agent runs with the whole file system read-only outside its home and
// one more folder, so a wrong removal can only eat that sandbox), paths that
// name nothing, paths too long, renames onto links, files that belie their
// size, a receipt's folder that holds a line feed, sizes that are no whole
// number, receipts that fail, many downloads at once, and peers that vanish in
// the middle of a transfer.
#include "core/transfer/FileReceiver.h"
#include "core/transfer/FileSender.h"
#include "session/SessionServices.h"
#include "session/files/RemoteFileSystem.h"
#include "tests/session/fixtures/BrowserSession.h"
#include "tests/session/fixtures/FileAgent.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/support/FeedReceiver.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

// Longer than the chat suite's bound, because these tests also start and restart agent processes.
constexpr int kWaitMs = 60000;
// How much longer a listing may wait behind a hostile long path (see
// longPathCostsOthersLittle).
constexpr qint64 kLongPathSlackMs = 1000;

// A missing file yields a marker that no expected content equals, so it cannot pass for an empty
// file.
QByteArray fileData(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Searches the whole tree, including hidden files, for receipt files that are still unfinished.
// Every test expects none to be left after a transfer ends, whether it succeeded or not.
QStringList partialFiles(const QString& root) {
    QStringList out;
    QDirIterator it(root, {QStringLiteral(".vexora-part-*")}, QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    return out;
}

// A session's file receiver on a bare peer, fed as the hub feeds it.
struct PeerReceiver {
    // Every signalling message of the peer goes to the receiver, the same way the hub feeds it.
    // The last byte count from each progress signal is kept so a test can see that a download is
    // under way. Both connections use the receiver as context, so they end when the receiver is
    // destroyed.
    explicit PeerReceiver(SignalPeer& peer) : receiver(&peer.signaling()) {
        QObject::connect(&peer.signaling(), &Signaling::messageReceived, &receiver,
                         [this](const QString& type, const QJsonObject& payload) {
                             feedReceiver(receiver, type, payload);
                         });
        QObject::connect(
            &receiver, &FileReceiver::progress, &receiver,
            [this](const QString&, qulonglong bytes, qulonglong, bool, int) { received = bytes; });
    }
    FileReceiver receiver;
    qulonglong received = 0;
};

}  // namespace

// Each test starts its own agent and cleanup stops it; only the test server lives across tests.
class TestSessionFileFaults : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void rootParentIsNeverRemoved_data();
    void rootParentIsNeverRemoved();
    void sizeThatIsNoWholeNumberKeepsTheFile_data();
    void sizeThatIsNoWholeNumberKeepsTheFile();
    void failedReceiptIsTold_data();
    void failedReceiptIsTold();
    void downloadsWaitTheirTurn();
    void vanishedControllerStopsItsDownload();
    void vanishedUploaderLeavesNoPartialFile();
    void pathThatNamesNothingKeepsTheFolder_data();
    void pathThatNamesNothingKeepsTheFolder();
    void longPathCostsOthersLittle_data();
    void longPathCostsOthersLittle();
    void renameNeverWritesThroughALink_data();
    void renameNeverWritesThroughALink();
    void fileThatBeliesItsSizeIsNotSent_data();
    void fileThatBeliesItsSizeIsNotSent();
    void lineFeedInAFolderKeepsTheJournal();

private:
    HubTestEnv env_;
    // Built from env_, so env_ must stay declared above it.
    FileAgent agent_{env_};
};

void TestSessionFileFaults::initTestCase() {
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
}

void TestSessionFileFaults::cleanup() {
    agent_.stop();
}

void TestSessionFileFaults::rootParentIsNeverRemoved_data() {
    // After the replacement, "/..$HOME" becomes "/.." followed directly by the home path.
    QTest::addColumn<QString>("path");  // "$HOME" stands for the agent's home
    QTest::addColumn<bool>("removes");  // the honest case: a folder in home goes
    // Every one of these paths climbs to the file system root or above it, so none of them may
    // remove anything.
    for (const char* up : {"/..", "//..", "\\..", "/./..", "/../..", "/tmp/../.."})
        QTest::addRow("%s", up) << QString::fromLatin1(up) << false;
    QTest::newRow("home/../..") << "$HOME/../.." << false;
    QTest::newRow("/../home") << "/..$HOME" << false;
    // Leading ".." at the root stays at the root, so this path is expected to be taken as home's
    // "victim" folder, which is really removed.
    QTest::newRow("control: a folder in home") << "/../..$HOME/victim" << true;
}

void TestSessionFileFaults::rootParentIsNeverRemoved() {
    QFETCH(QString, path);
    QFETCH(bool, removes);
    QTemporaryDir other;
    QVERIFY(writeFileData(other.filePath("canary"), "other"));
    // The second argument names the one extra writable folder, where a canary sits outside home.
    QVERIFY(agent_.start(true, other.path()));
    // Canaries in home, one deeper, the agent's own settings, and the other
    // writable folder.
    QVERIFY(QDir(agent_.home()).mkpath("sub/deeper"));
    QVERIFY(QDir(agent_.home()).mkpath("victim/inner"));
    QVERIFY(writeFileData(agent_.home() + "/canary", "home"));
    QVERIFY(writeFileData(agent_.home() + "/sub/deeper/canary", "deep"));
    QVERIFY(writeFileData(agent_.home() + "/victim/inner/f", "v"));
    const QString settings = agent_.home() + "/.config/VexoraNetBar/agent.ini";
    // Checked before the request, so that finding the file after it proves something.
    QVERIFY(QFileInfo(settings).isFile());
    // A snapshot of the whole home tree; rows that must not remove anything compare against it.
    const QStringList before = fileTree(agent_.home());
    std::unique_ptr<SignalPeer> f = agent_.caller("1700000004401");
    QVERIFY(f);
    path.replace("$HOME", agent_.home());
    f->send("fs_delete",
            {{"to", agent_.id()}, {"call_id", "1700000004401"}, {"paths", QJsonArray{path}}});
    // Waits for any delete log line, whether it reports a refusal or a removal, before checking
    // the disk.
    QVERIFY(agent_.process().waitFor([&] { return agent_.logCount("远端 delete") > 0; }, kWaitMs));

    // Log lines show the normalised path, so expected lines are built from it.
    const QString shown = RemoteFileSystem::normalise(path);
    QCOMPARE(fileData(other.filePath("canary")), QByteArray("other"));
    QVERIFY(QFileInfo(settings).isFile());
    QCOMPARE(fileData(agent_.home() + "/canary"), QByteArray("home"));
    QCOMPARE(fileData(agent_.home() + "/sub/deeper/canary"), QByteArray("deep"));
    // A removal that worked never says it failed.
    QCOMPARE(agent_.logCount("失败"), 0);
    if (removes) {
        QVERIFY(!QFileInfo::exists(agent_.home() + "/victim"));
        QCOMPARE(agent_.logCount("🗑 远端 delete: " + shown), 1);
        return;
    }
    // Nothing in home changed, and exactly one refusal line names the path.
    QCOMPARE(fileTree(agent_.home()), before);
    QCOMPARE(agent_.logCount("⚠ 远端 delete 拒绝删除顶层目录: " + shown), 1);
    QCOMPARE(agent_.logCount("🗑 远端 delete"), 0);
}

// A value left undefined means the "size" key is not sent at all.
void TestSessionFileFaults::sizeThatIsNoWholeNumberKeepsTheFile_data() {
    QTest::addColumn<QJsonValue>("size");  // undefined: no "size" at all
    QTest::addColumn<bool>("taken");
    QTest::newRow("text") << QJsonValue("18") << false;
    QTest::newRow("a fraction") << QJsonValue(18.5) << false;
    QTest::newRow("a boolean") << QJsonValue(true) << false;
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << false;
    // As a double this rounds to 2^64, which no unsigned 64-bit integer holds.
    QTest::newRow("2^64-1") << QJsonValue(18446744073709551615.0) << false;
    QTest::newRow("1e30") << QJsonValue(1e30) << false;
    QTest::newRow("control: 3") << QJsonValue(3) << true;
}

void TestSessionFileFaults::sizeThatIsNoWholeNumberKeepsTheFile() {
    QFETCH(QJsonValue, size);
    QFETCH(bool, taken);
    QVERIFY(agent_.start());
    // An existing destination: it gets "abc" only if the announcement is taken; otherwise it keeps
    // "old".
    QVERIFY(writeFileData(agent_.home() + "/x", "old"));
    const QString callId = QStringLiteral("1700000004402");
    std::unique_ptr<SignalPeer> f = agent_.caller(callId);
    QVERIFY(f);
    QJsonObject start{{"to", agent_.id()}, {"call_id", callId},         {"xfer_id", 44},
                      {"name", "x"},       {"dest_dir", agent_.home()}, {"p2p", false}};
    // Only the "missing" row leaves the key out; every other row sends the value as given.
    if (!size.isUndefined())
        start.insert("size", size);
    // Chunk and done follow without waiting for the acknowledgement, the same way a peer that
    // ignores a refusal would send them.
    f->send("file_xfer_start", start);
    f->send("file_xfer_chunk", {{"to", agent_.id()},
                                {"call_id", callId},
                                {"xfer_id", 44},
                                {"offset", 0},
                                {"data_b64", QString::fromLatin1(QByteArray("abc").toBase64())}});
    f->send("file_xfer_done",
            {{"to", agent_.id()}, {"call_id", callId}, {"xfer_id", 44}, {"ok", true}, {"sent", 3}});
    // The answer to the announcement says whether it was taken.
    const QJsonObject ack = f->waitFor("file_xfer_ack", {}, kWaitMs);
    QCOMPARE(ack.value("ok").toBool(), taken);
    QCOMPARE(ack.value("xfer_id").toInteger(), 44);
    // Either the completion line or the invalid-transfer line ends the wait, depending on the row.
    QVERIFY(agent_.process().waitFor(
        [&] { return agent_.logCount("接收完成") + agent_.logCount("无效传输") > 0; }, kWaitMs));
    QCOMPARE(fileData(agent_.home() + "/x"), taken ? QByteArray("abc") : QByteArray("old"));
    // No unfinished receipt file may stay behind in either case.
    QCOMPARE(partialFiles(agent_.home()), QStringList());
}

void TestSessionFileFaults::failedReceiptIsTold_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("folder");  // a folder of that name exists
    QTest::addColumn<qint64>("size");  // announced; 3 bytes are sent
    QTest::addColumn<QString>("line");
    // The folder named "x" is created before the receipt, so the received file cannot take its
    // name.
    QTest::newRow("an existing folder") << "x" << true << qint64(3) << "同名文件夹已存在";
    QTest::newRow("256 characters") << QString(256, 'n') << false << qint64(3) << "文件名过长";
    QTest::newRow("4096 characters") << QString(4096, 'n') << false << qint64(3) << "文件名过长";
    // Five bytes are announced and three sent, so the interrupted line reads 3/5.
    QTest::newRow("bytes missing") << "x" << false << qint64(5) << "📥 接收中断 (3/5)";
    QTest::newRow("control: complete") << "x" << false << qint64(3) << "📥 接收完成 (3/3)";
}

void TestSessionFileFaults::failedReceiptIsTold() {
    QFETCH(QString, name);
    QFETCH(bool, folder);
    QFETCH(qint64, size);
    QFETCH(QString, line);
    // Rows whose tag starts with "control" expect the receipt to succeed.
    const bool control = QString::fromLatin1(QTest::currentDataTag()).startsWith("control");
    QVERIFY(agent_.start());
    if (folder)
        QVERIFY(QDir(agent_.home()).mkdir(name));
    const QString callId = QStringLiteral("1700000004403");
    std::unique_ptr<SignalPeer> f = agent_.caller(callId);
    QVERIFY(f);
    const QString to = agent_.id();
    f->send("file_xfer_start", {{"to", to},
                                {"call_id", callId},
                                {"xfer_id", 45},
                                {"name", name},
                                {"size", size},
                                {"dest_dir", agent_.home()},
                                {"p2p", false}});
    f->send("file_xfer_chunk", {{"to", to},
                                {"call_id", callId},
                                {"xfer_id", 45},
                                {"offset", 0},
                                {"data_b64", QString::fromLatin1(QByteArray("abc").toBase64())}});
    f->send("file_xfer_done",
            {{"to", to}, {"call_id", callId}, {"xfer_id", 45}, {"ok", true}, {"sent", 3}});
    QVERIFY(agent_.process().waitFor([&] { return agent_.logCount(line) > 0; }, kWaitMs));
    // Answered in order: a listing after the receipt comes back after any answer to it.
    f->send("fs_list", {{"to", to}, {"path", agent_.home()}});
    QVERIFY(!f->waitFor("fs_list_resp", {}, kWaitMs).isEmpty());
    // An acknowledgement without "ok" counts as accepted because of the default passed to toBool.
    // The control row must see no refusal; every other row at least one.
    bool refused = false;
    for (const QJsonObject& ack : f->receivedOf("file_xfer_ack")) {
        QCOMPARE(ack.value("xfer_id").toInteger(), 45);
        refused = refused || !ack.value("ok").toBool(true);
    }
    QCOMPARE(refused, !control);
    QCOMPARE(partialFiles(agent_.home()), QStringList());
    if (control)
        QCOMPARE(fileData(agent_.home() + "/x"), QByteArray("abc"));
}

void TestSessionFileFaults::downloadsWaitTheirTurn() {
    QVERIFY(agent_.start());
    // Files of 1000 to 1007 bytes, so each transfer is small and they differ in size.
    constexpr int kFiles = 8;
    for (int i = 0; i < kFiles; ++i)
        QVERIFY(writeFileData(agent_.home() + QStringLiteral("/f%1").arg(i),
                              QByteArray(1000 + i, 'f')));
    const QString callId = QStringLiteral("1700000004404");
    std::unique_ptr<SignalPeer> f = agent_.caller(callId);
    QVERIFY(f);
    // running goes up on each start and down on each done, and most keeps its peak. This gives how
    // many downloads the agent had open at once.
    int running = 0, most = 0, ended = 0;
    connect(&f->signaling(), &Signaling::messageReceived, this,
            [&](const QString& type, const QJsonObject&) {
                if (type == QLatin1String("file_xfer_start"))
                    most = qMax(most, ++running);
                else if (type == QLatin1String("file_xfer_done"))
                    --running, ++ended;
            });
    for (int i = 0; i < kFiles; ++i)
        f->send("fs_get", {{"to", agent_.id()},
                           {"call_id", callId},
                           {"src_path", agent_.home() + QStringLiteral("/f%1").arg(i)},
                           {"dest_dir", "/x"}});
    // Nobody answers the direct path here: each file waits for the relay.
    QTRY_COMPARE_WITH_TIMEOUT(ended, kFiles, kWaitMs * 3);
    // The peak must stay within the agent's limit; above zero means the counting saw transfers at
    // all.
    QVERIFY2(most <= SessionServices::kMaxSendingDownloads, qPrintable(QString::number(most)));
    QVERIFY(most > 0);
    // Each requested file is started exactly once, even though they queue.
    QCOMPARE(f->receivedOf("file_xfer_start").size(), kFiles);
}

void TestSessionFileFaults::vanishedControllerStopsItsDownload() {
    QVERIFY(agent_.start());
    // Large enough to outlast every check at loopback speed; sparse on disk.
    const qint64 size = qint64(256) << 20;
    {
        QFile big(agent_.home() + "/big.bin");
        QVERIFY(big.open(QIODevice::WriteOnly));
        // Resizing an empty file extends it with zeros without writing them.
        QVERIFY(big.resize(size));
    }
    const QString callId = QStringLiteral("1700000004405");
    std::unique_ptr<SignalPeer> f = agent_.caller(callId);
    QVERIFY(f);
    const QString id = f->id();
    QTemporaryDir dest;
    auto receiver = std::make_unique<PeerReceiver>(*f);
    f->send("fs_get", {{"to", agent_.id()},
                       {"call_id", callId},
                       {"src_path", agent_.home() + "/big.bin"},
                       {"dest_dir", dest.path()}});
    // Some bytes have arrived, so the download is running when the peer goes away.
    QTRY_VERIFY_WITH_TIMEOUT(receiver->received > 0, kWaitMs);
    // The controller's process ends: no "bye", no answer any more.
    receiver.reset();
    f.reset();
    QVERIFY(agent_.process().waitFor([&] { return agent_.logCount("📤 已发送 ") > 0; }, kWaitMs));
    QCOMPARE(agent_.logCount("⚠ 对端无响应，停止发送 big.bin"), 1);
    // Keeps the last "sent x/y" line in the log. With a line reading 1048576/268435456, the first
    // capture (1048576) is below the 256 MiB size, which shows the agent stopped before the end.
    QRegularExpressionMatch m;
    for (const QJsonObject& e : agent_.process().eventsNamed("log")) {
        const QRegularExpressionMatch r =
            QRegularExpression(QStringLiteral("📤 已发送 (\\d+)/(\\d+)"))
                .match(e.value("line").toString());
        if (r.hasMatch())
            m = r;
    }
    QVERIFY(m.captured(1).toLongLong() < size);
    // The same controller back with a new call gets nothing of the old transfer.
    std::unique_ptr<SignalPeer> again = env_.peer(id);
    QVERIFY(again);
    again->send("call", {{"to", agent_.id()},
                         {"mode", "file"},
                         {"password", FileAgent::kPassword},
                         {"from_name", "x"},
                         {"call_id", "1700000004406"}});
    QVERIFY(!again->waitFor("call_response", {}, kWaitMs).isEmpty());
    again->send("fs_list", {{"to", agent_.id()}, {"path", agent_.home()}});
    QVERIFY(!again->waitFor("fs_list_resp", {}, kWaitMs).isEmpty());
    // After the listing, a grace period lets any leftover chunk of the old transfer arrive before
    // the checks.
    QTest::qWait(2000);
    QVERIFY(again->receivedOf("file_xfer_chunk").isEmpty());
    QVERIFY(again->receivedOf("file_xfer_done").isEmpty());
}

void TestSessionFileFaults::vanishedUploaderLeavesNoPartialFile() {
    QVERIFY(agent_.start());
    const QString callId = QStringLiteral("1700000004407");
    std::unique_ptr<SignalPeer> f = agent_.caller(callId);
    QVERIFY(f);
    const QString to = agent_.id();
    // One MiB (1048576 bytes) is announced, but only one 4096-byte chunk follows.
    f->send("file_xfer_start", {{"to", to},
                                {"call_id", callId},
                                {"xfer_id", 46},
                                {"name", "up"},
                                {"size", 1 << 20},
                                {"dest_dir", agent_.home()},
                                {"p2p", false}});
    f->send("file_xfer_chunk",
            {{"to", to},
             {"call_id", callId},
             {"xfer_id", 46},
             {"offset", 0},
             {"data_b64", QString::fromLatin1(QByteArray(4096, 'u').toBase64())}});
    // The unfinished file exists before the sender goes, so its removal is what gets tested.
    QVERIFY(
        agent_.process().waitFor([&] { return partialFiles(agent_.home()).size() == 1; }, kWaitMs));
    f.reset();
    // The agent gives up only after its silence period, so the bound adds that period to the usual
    // wait.
    QVERIFY(agent_.process().waitFor([&] { return agent_.logCount("无响应，接收中止") > 0; },
                                     FileReceiver::kSilenceMs + kWaitMs));
    // The log must report 4096 of 1048576 bytes exactly once.
    QVERIFY2(agent_.process().waitFor(
                 [&] { return agent_.logCount("📥 接收中断 (4096/1048576)") == 1; }, kWaitMs),
             qPrintable(agent_.log()));
    QCOMPARE(partialFiles(agent_.home()), QStringList());
    QVERIFY(!QFileInfo::exists(agent_.home() + "/up"));
}

void TestSessionFileFaults::pathThatNamesNothingKeepsTheFolder_data() {
    // Under "$", a folder in the agent's home holding "a.txt", "t1.txt",
    // "canary.txt" and "sub/b.txt"; a rename goes to "moved" in home.
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("path");
    // Entries of fileTree start with the path and ":", so "/a.txt" removes the "/a.txt:" entry
    // from the expected tree.
    QTest::addColumn<QString>("gone");  // what the request takes away, "" nothing
    // Read purely as text, each non-control path would name the folder or a file in it. On disk,
    // though, it passes through a file or a missing folder and names nothing.
    QTest::newRow("delete a.txt/..") << "fs_delete"
                                     << "$/a.txt/.."
                                     << "";
    QTest::newRow("delete no-such/..") << "fs_delete"
                                       << "$/no-such/.."
                                       << "";
    QTest::newRow("delete sub/b.txt/../..") << "fs_delete"
                                            << "$/sub/b.txt/../.."
                                            << "";
    QTest::newRow("rename t1.txt/..") << "fs_rename"
                                      << "$/t1.txt/.."
                                      << "";
    QTest::newRow("get no-such/../canary.txt") << "fs_get"
                                               << "$/no-such/../canary.txt"
                                               << "";
    // These paths pass through the existing "sub", so they name a real file.
    QTest::newRow("control: delete sub/../a.txt") << "fs_delete"
                                                  << "$/sub/../a.txt"
                                                  << "/a.txt";
    QTest::newRow("control: rename sub/../t1.txt") << "fs_rename"
                                                   << "$/sub/../t1.txt"
                                                   << "/t1.txt";
    // Nothing is removed, but exactly one transfer must start.
    QTest::newRow("control: get sub/../canary.txt") << "fs_get"
                                                    << "$/sub/../canary.txt"
                                                    << "";
}

void TestSessionFileFaults::pathThatNamesNothingKeepsTheFolder() {
    QFETCH(QString, type);
    QFETCH(QString, path);
    QFETCH(QString, gone);
    const bool control = QString::fromLatin1(QTest::currentDataTag()).startsWith("control");
    QVERIFY(agent_.start(true));
    const QString dir = agent_.home() + "/dir";
    QVERIFY(QDir(dir).mkpath("sub"));
    for (const char* name : {"a.txt", "t1.txt", "canary.txt", "sub/b.txt"})
        QVERIFY(writeFileData(dir + "/" + name, name));
    QStringList after = fileTree(dir);
    if (!gone.isEmpty())
        after.removeIf([&](const QString& entry) { return entry.startsWith(gone + ":"); });
    const QString callId = QStringLiteral("1700000004408");
    std::unique_ptr<SignalPeer> f = agent_.caller(callId);
    QVERIFY(f);
    path.replace("$", dir);
    const QString shown = RemoteFileSystem::normalise(path);
    const QString moved = agent_.home() + "/moved";
    QJsonObject request{{"to", agent_.id()}, {"call_id", callId}};
    // Each request type carries the path under its own keys; a rename always targets "moved" in
    // home.
    if (type == "fs_delete")
        request.insert("paths", QJsonArray{path});
    else if (type == "fs_rename")
        request.insert("old_path", path), request.insert("new_path", moved);
    else
        request.insert("src_path", path), request.insert("dest_dir", "/x");
    f->send(type, request);
    // The success line and the failure prefix per type. mid(3) drops "fs_", so "fs_rename" becomes
    // the rename log prefix.
    const QString done = type == "fs_get" ? "📤 开始发送" : "🗑 远端 delete";
    const QString told = type == "fs_get" ? "fs_get:" : "远端 " + type.mid(3);
    QVERIFY(agent_.process().waitFor(
        [&] { return agent_.logCount(told) + agent_.logCount(done) > 0; }, kWaitMs));
    // Answered in order: a listing after the request comes back after it.
    f->send("fs_list", {{"to", agent_.id()}, {"path", agent_.home()}});
    QVERIFY(!f->waitFor("fs_list_resp", {}, kWaitMs).isEmpty());

    // Only control delete and rename rows remove their file from the folder.
    QCOMPARE(fileTree(dir), after);
    QCOMPARE(QFileInfo::exists(moved), control && type == "fs_rename");
    // For each type, exactly one of the success line and the failure line appears, depending on
    // whether the row is a control.
    if (type == "fs_get") {
        QCOMPARE(f->receivedOf("file_xfer_start").size(), control ? 1 : 0);
        QCOMPARE(agent_.logCount("⚠ fs_get: 文件不存在 " + shown), control ? 0 : 1);
    } else if (type == "fs_delete") {
        QCOMPARE(agent_.logCount("🗑 远端 delete: " + shown), control ? 1 : 0);
        QCOMPARE(agent_.logCount("⚠ 远端 delete 失败: " + shown), control ? 0 : 1);
    } else {
        QCOMPARE(agent_.logCount("✎ 远端 rename"), control ? 1 : 0);
        QCOMPARE(agent_.logCount("⚠ 远端 rename 失败: " + shown), control ? 0 : 1);
    }
}

void TestSessionFileFaults::longPathCostsOthersLittle_data() {
    // Which request of one controller names the long path.
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("key");
    QTest::newRow("fs_list") << "fs_list"
                             << "path";
    QTest::newRow("fs_get") << "fs_get"
                            << "src_path";
    QTest::newRow("fs_delete") << "fs_delete"
                               << "paths";
    QTest::newRow("fs_mkdir") << "fs_mkdir"
                              << "path";
    QTest::newRow("fs_rename from") << "fs_rename"
                                    << "old_path";
    QTest::newRow("fs_rename to") << "fs_rename"
                                  << "new_path";
}

void TestSessionFileFaults::longPathCostsOthersLittle() {
    QFETCH(QString, type);
    QFETCH(QString, key);
    QVERIFY(agent_.start());
    QVERIFY(writeFileData(agent_.home() + "/x", "x"));
    std::unique_ptr<SignalPeer> hostile = agent_.caller("1700000004409");
    std::unique_ptr<SignalPeer> other = agent_.caller("1700000004410");
    QVERIFY(hostile && other);
    // How long the other controller waits for a listing of home, under its own
    // call (a request that names another call goes unanswered); -1: no answer.
    const auto listingMs = [&]() -> qint64 {
        other->clear();
        QElapsedTimer t;
        t.start();
        other->send("fs_list",
                    {{"to", agent_.id()}, {"call_id", "1700000004410"}, {"path", agent_.home()}});
        return other->waitFor("fs_list_resp", {}, kWaitMs).isEmpty() ? -1 : t.elapsed();
    };
    const qint64 alone = listingMs();
    QVERIFY2(alone >= 0, "the other controller's listing went unanswered");
    // 64 KiB of names, none of which exists.
    const QString longPath = agent_.home() + QString("/a").repeated(32 * 1024);
    QJsonObject request{{"to", agent_.id()}, {"call_id", "1700000004409"}};
    // A rename needs both paths, so the one that is not long names the real file "x".
    if (type == "fs_rename")
        request.insert(key == "old_path" ? "new_path" : "old_path", agent_.home() + "/x");
    if (type == "fs_get")
        request.insert("dest_dir", "/x");
    request.insert(key, key == "paths" ? QJsonValue(QJsonArray{longPath}) : QJsonValue(longPath));
    hostile->send(type, request);
    // The hostile request has reached the server before the second timing starts.
    QVERIFY(serverFlushed(env_.server(), hostile->signaling()));
    const qint64 behind = listingMs();
    qInfo("listing: %lld ms alone, %lld ms after the long path", alone, behind);
    QVERIFY2(behind >= 0, "the listing after the long path went unanswered");
    // A path that held the agent took seconds; a busy machine adds far less.
    QVERIFY2(behind < alone + kLongPathSlackMs,
             qPrintable(QStringLiteral("%1 ms after the long path, %2 ms alone")
                            .arg(behind)
                            .arg(alone)));
    // Nothing came of it; the short path still works.
    QVERIFY(QFileInfo(agent_.home() + "/x").isFile());
    // No request may have created anything, including the "a" that fs_mkdir would make.
    QVERIFY(!QFileInfo::exists(agent_.home() + "/a"));
}

void TestSessionFileFaults::renameNeverWritesThroughALink_data() {
    // "link" in home leads to "target" in another writable folder, missing.
    QTest::addColumn<QString>("onto");
    QTest::newRow("a link to nowhere") << "link";
    QTest::newRow("control: a free name") << "free.txt";
}

void TestSessionFileFaults::renameNeverWritesThroughALink() {
    QFETCH(QString, onto);
    const bool control = QString::fromLatin1(QTest::currentDataTag()).startsWith("control");
    QTemporaryDir other;
    QVERIFY(agent_.start(true, other.path()));
    QVERIFY(writeFileData(agent_.home() + "/src.txt", "mine"));
    // A dangling symbolic link: its target in the other folder does not exist.
    QVERIFY(QFile::link(other.filePath("target"), agent_.home() + "/link"));
    const QString callId = QStringLiteral("1700000004411");
    std::unique_ptr<SignalPeer> f = agent_.caller(callId);
    QVERIFY(f);
    f->send("fs_rename", {{"to", agent_.id()},
                          {"call_id", callId},
                          {"old_path", agent_.home() + "/src.txt"},
                          {"new_path", agent_.home() + "/" + onto}});
    QVERIFY(agent_.process().waitFor([&] { return agent_.logCount("远端 rename") > 0; }, kWaitMs));
    // The rename must not create the target through the link, nor replace the link itself.
    QVERIFY(!QFileInfo::exists(other.filePath("target")));
    QCOMPARE(QFileInfo(agent_.home() + "/link").symLinkTarget(), other.filePath("target"));
    // Only the control row moves the content to "free.txt"; otherwise "src.txt" keeps it.
    QCOMPARE(fileData(agent_.home() + (control ? "/free.txt" : "/src.txt")), QByteArray("mine"));
    QCOMPARE(agent_.logCount("✎ 远端 rename"), control ? 1 : 0);
    QCOMPARE(agent_.logCount("⚠ 远端 rename 失败"), control ? 0 : 1);
}

void TestSessionFileFaults::fileThatBeliesItsSizeIsNotSent_data() {
    QTest::addColumn<QString>("path");  // "$HOME" the agent's home
    // Procfs files report size 0 but return data when read.
    QTest::newRow("/proc/self/status") << "/proc/self/status";
    QTest::newRow("control: an empty file") << "$HOME/empty";
}

void TestSessionFileFaults::fileThatBeliesItsSizeIsNotSent() {
    QFETCH(QString, path);
    const bool control = QString::fromLatin1(QTest::currentDataTag()).startsWith("control");
    QVERIFY(agent_.start());
    // Written for both rows; only the control row requests it.
    QVERIFY(writeFileData(agent_.home() + "/empty", QByteArray()));
    path.replace("$HOME", agent_.home());
    const QString callId = QStringLiteral("1700000004412");
    std::unique_ptr<SignalPeer> f = agent_.caller(callId);
    QVERIFY(f);
    f->send("fs_get",
            {{"to", agent_.id()}, {"call_id", callId}, {"src_path", path}, {"dest_dir", "/x"}});
    QVERIFY(agent_.process().waitFor(
        [&] { return agent_.logCount("fs_get:") + agent_.logCount("📤 开始发送") > 0; }, kWaitMs));
    // Exactly one refusal line, then a listing acts as a barrier before checking that no transfer
    // started.
    if (!control) {
        QCOMPARE(agent_.logCount("⚠ fs_get: 文件大小不可靠，拒绝 " + path), 1);
        f->send("fs_list", {{"to", agent_.id()}, {"path", agent_.home()}});
        QVERIFY(!f->waitFor("fs_list_resp", {}, kWaitMs).isEmpty());
        QCOMPARE(f->receivedOf("file_xfer_start").size(), 0);
        return;
    }
    // An empty file is sent, empty and complete.
    QCOMPARE(f->waitFor("file_xfer_start", {}, kWaitMs).value("size").toInteger(-1), 0);
    QVERIFY(f->waitFor("file_xfer_done", {}, kWaitMs).value("ok").toBool());
}

void TestSessionFileFaults::lineFeedInAFolderKeepsTheJournal() {
    QVERIFY(agent_.start());
    // The folder's name goes on as a record of its own, which names a file in
    // "x" after the receipt's partial file, left by a process that no longer
    // runs (this agent, once killed).
    const QString planted = agent_.home() + "/x";
    // With a home of "/h" and pid 1234, the folder becomes "/h/d\n1234 /h/x".
    const QString folder =
        agent_.home() + "/d\n" + QString::number(agent_.process().pid()) + " " + planted;
    const QString callId = QStringLiteral("1700000004413");
    std::unique_ptr<SignalPeer> f = agent_.caller(callId);
    QVERIFY(f);
    const QString to = agent_.id();
    f->send("file_xfer_start", {{"to", to},
                                {"call_id", callId},
                                {"xfer_id", 47},
                                {"name", "up"},
                                {"size", 1 << 20},
                                {"dest_dir", folder},
                                {"p2p", false}});
    f->send("file_xfer_chunk",
            {{"to", to},
             {"call_id", callId},
             {"xfer_id", 47},
             {"offset", 0},
             {"data_b64", QString::fromLatin1(QByteArray(4096, 'u').toBase64())}});
    QVERIFY(agent_.process().waitFor([&] { return partialFiles(folder).size() == 1; }, kWaitMs));
    const QString own = partialFiles(folder).value(0);
    // A file of the same name as the agent's own partial file, placed in the planted folder.
    const QString trap = planted + "/" + QFileInfo(own).fileName();
    // Created only after the partial file exists, because its name is known only then.
    QVERIFY(QDir().mkpath(planted));
    QVERIFY(writeFileData(trap, "planted"));
    // The agent dies at once: only the next start can remove its partial file.
    f.reset();
    QVERIFY(agent_.restart());
    // The start removes what the journal names, the agent's own partial file
    // (the positive control), and nothing else.
    QVERIFY(agent_.process().waitFor(
        [&] { return !QFileInfo::exists(own) || !QFileInfo::exists(trap); }, kWaitMs));
    QCOMPARE(fileData(trap), QByteArray("planted"));
    QVERIFY2(agent_.process().waitFor([&] { return !QFileInfo::exists(own); }, kWaitMs),
             qPrintable(own));
}

VEXORA_TEST_GUI_MAIN(TestSessionFileFaults)
#include "tst_SessionFileFaults.moc"
