// The agent's file services against a hostile or vanishing peer, through
// agent processes and the test server: the root's parent named for removal
// (the agent runs with the whole file system read-only outside its home and
// one more folder, so a wrong removal can only eat that sandbox), sizes that
// are no whole number, receipts that fail, many downloads at once, and peers
// that vanish in the middle of a transfer.
#include "core/transfer/FileReceiver.h"
#include "core/transfer/FileSender.h"
#include "session/SessionServices.h"
#include "session/files/RemoteFileSystem.h"
#include "tests/session/fixtures/BrowserSession.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/session/fixtures/SessionPeerProcess.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = 60000;
const QString kPassword = QStringLiteral("Pw-44");

QByteArray fileData(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Every file and folder under `root` as "path:size" (folders -1), sorted.
QStringList tree(const QString& root) {
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo fi(it.next());
        // The agent's own settings, log and caches change while it works.
        const QString rel = fi.absoluteFilePath().mid(root.size());
        if (rel.startsWith(QLatin1String("/.config")) || rel.startsWith(QLatin1String("/.cache")) ||
            rel.startsWith(QLatin1String("/.local")))
            continue;
        out << fi.absoluteFilePath().mid(root.size()) + QLatin1Char(':') +
                   QString::number(fi.isDir() ? -1 : fi.size());
    }
    out.sort();
    return out;
}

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
    explicit PeerReceiver(SignalPeer& peer) : receiver(&peer.signaling()) {
        QObject::connect(&peer.signaling(), &Signaling::messageReceived, &receiver,
                         [this](const QString& type, const QJsonObject& payload) {
                             if (type == QLatin1String("file_xfer_start"))
                                 receiver.onStart(payload);
                             else if (type == QLatin1String("file_xfer_chunk"))
                                 receiver.onChunk(payload);
                             else if (type == QLatin1String("file_xfer_done"))
                                 receiver.onDone(payload);
                         });
        QObject::connect(
            &receiver, &FileReceiver::progress, &receiver,
            [this](const QString&, qulonglong bytes, qulonglong, bool, int) { received = bytes; });
    }
    FileReceiver receiver;
    qulonglong received = 0;
};

}  // namespace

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

private:
    // An agent process online; `sandbox`: only its home and `extra` writable.
    bool startAgent(bool sandbox = false, const QString& extra = {});
    std::unique_ptr<SignalPeer> caller(const QString& callId);
    QString home() const { return agent_->home(); }
    int logCount(const QString& part);
    QString agentLog();

    HubTestEnv env_;
    std::unique_ptr<SessionPeerProcess> agent_;
};

void TestSessionFileFaults::initTestCase() {
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
}

void TestSessionFileFaults::cleanup() {
    if (agent_)
        agent_->terminate();
    agent_.reset();
}

bool TestSessionFileFaults::startAgent(bool sandbox, const QString& extra) {
    agent_ = std::make_unique<SessionPeerProcess>();
    const QByteArray program = qgetenv("VEXORA_SESSION_PEER");
    if (sandbox) {
        qputenv("VEXORA_SANDBOXED_PEER", program);
        qputenv("VEXORA_SANDBOX_EXTRA", extra.toUtf8());
        qputenv("VEXORA_SESSION_PEER",
                qgetenv("VEXORA_SOURCE_DIR") + "/tests/session/files/sandboxed-peer.sh");
    }
    const QString id = env_.nextId('B');
    ProgramWindows::seedDevice(env_.server(), id);
    agent_->start(id, {"--role", "agent", "--url", env_.server().signalUrl().toString(), "--api",
                       env_.server().apiUrl(), "--password", kPassword});
    qputenv("VEXORA_SESSION_PEER", program);
    return agent_->waitOnline(env_.server(), kWaitMs);
}

std::unique_ptr<SignalPeer> TestSessionFileFaults::caller(const QString& callId) {
    std::unique_ptr<SignalPeer> p = env_.peer(env_.nextId('F'));
    if (!p)
        return nullptr;
    p->send("call", {{"to", agent_->id()},
                     {"mode", "file"},
                     {"password", kPassword},
                     {"from_name", "x"},
                     {"call_id", callId}});
    if (!p->waitFor("call_response", {}, kWaitMs).value("accepted").toBool())
        return nullptr;
    return p;
}

int TestSessionFileFaults::logCount(const QString& part) {
    int n = 0;
    for (const QJsonObject& e : agent_->eventsNamed("log"))
        n += e.value("line").toString().contains(part);
    return n;
}

QString TestSessionFileFaults::agentLog() {
    QStringList lines;
    for (const QJsonObject& e : agent_->eventsNamed("log"))
        lines << e.value("line").toString();
    return lines.join('\n');
}

void TestSessionFileFaults::rootParentIsNeverRemoved_data() {
    QTest::addColumn<QString>("path");  // "$HOME" stands for the agent's home
    QTest::addColumn<bool>("removes");  // the honest case: a folder in home goes
    for (const char* up : {"/..", "//..", "\\..", "/./..", "/../..", "/tmp/../.."})
        QTest::addRow("%s", up) << QString::fromLatin1(up) << false;
    QTest::newRow("home/../..") << "$HOME/../.." << false;
    QTest::newRow("/../home") << "/..$HOME" << false;
    QTest::newRow("control: a folder in home") << "/../..$HOME/victim" << true;
}

void TestSessionFileFaults::rootParentIsNeverRemoved() {
    QFETCH(QString, path);
    QFETCH(bool, removes);
    QTemporaryDir other;
    QVERIFY(writeFileData(other.filePath("canary"), "other"));
    QVERIFY(startAgent(true, other.path()));
    // Canaries in home, one deeper, the agent's own settings, and the other
    // writable folder.
    QVERIFY(QDir(home()).mkpath("sub/deeper"));
    QVERIFY(QDir(home()).mkpath("victim/inner"));
    QVERIFY(writeFileData(home() + "/canary", "home"));
    QVERIFY(writeFileData(home() + "/sub/deeper/canary", "deep"));
    QVERIFY(writeFileData(home() + "/victim/inner/f", "v"));
    const QString settings = home() + "/.config/VexoraNetBar/agent.ini";
    QVERIFY(QFileInfo(settings).isFile());
    const QStringList before = tree(home());
    std::unique_ptr<SignalPeer> f = caller("1700000004401");
    QVERIFY(f);
    path.replace("$HOME", home());
    f->send("fs_delete",
            {{"to", agent_->id()}, {"call_id", "1700000004401"}, {"paths", QJsonArray{path}}});
    QVERIFY(agent_->waitFor([&] { return logCount("远端 delete") > 0; }, kWaitMs));

    const QString shown = RemoteFileSystem::normalise(path);
    QCOMPARE(fileData(other.filePath("canary")), QByteArray("other"));
    QVERIFY(QFileInfo(settings).isFile());
    QCOMPARE(fileData(home() + "/canary"), QByteArray("home"));
    QCOMPARE(fileData(home() + "/sub/deeper/canary"), QByteArray("deep"));
    // A removal that worked never says it failed.
    QCOMPARE(logCount("失败"), 0);
    if (removes) {
        QVERIFY(!QFileInfo::exists(home() + "/victim"));
        QCOMPARE(logCount("🗑 远端 delete: " + shown), 1);
        return;
    }
    QCOMPARE(tree(home()), before);
    QCOMPARE(logCount("⚠ 远端 delete 拒绝删除顶层目录: " + shown), 1);
    QCOMPARE(logCount("🗑 远端 delete"), 0);
}

void TestSessionFileFaults::sizeThatIsNoWholeNumberKeepsTheFile_data() {
    QTest::addColumn<QJsonValue>("size");  // undefined: no "size" at all
    QTest::addColumn<bool>("taken");
    QTest::newRow("text") << QJsonValue("18") << false;
    QTest::newRow("a fraction") << QJsonValue(18.5) << false;
    QTest::newRow("a boolean") << QJsonValue(true) << false;
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << false;
    QTest::newRow("2^64-1") << QJsonValue(18446744073709551615.0) << false;
    QTest::newRow("1e30") << QJsonValue(1e30) << false;
    QTest::newRow("control: 3") << QJsonValue(3) << true;
}

void TestSessionFileFaults::sizeThatIsNoWholeNumberKeepsTheFile() {
    QFETCH(QJsonValue, size);
    QFETCH(bool, taken);
    QVERIFY(startAgent());
    QVERIFY(writeFileData(home() + "/x", "old"));
    const QString callId = QStringLiteral("1700000004402");
    std::unique_ptr<SignalPeer> f = caller(callId);
    QVERIFY(f);
    QJsonObject start{{"to", agent_->id()}, {"call_id", callId},  {"xfer_id", 44},
                      {"name", "x"},        {"dest_dir", home()}, {"p2p", false}};
    if (!size.isUndefined())
        start.insert("size", size);
    f->send("file_xfer_start", start);
    f->send("file_xfer_chunk", {{"to", agent_->id()},
                                {"call_id", callId},
                                {"xfer_id", 44},
                                {"offset", 0},
                                {"data_b64", QString::fromLatin1(QByteArray("abc").toBase64())}});
    f->send(
        "file_xfer_done",
        {{"to", agent_->id()}, {"call_id", callId}, {"xfer_id", 44}, {"ok", true}, {"sent", 3}});
    // The answer to the announcement says whether it was taken.
    const QJsonObject ack = f->waitFor("file_xfer_ack", {}, kWaitMs);
    QCOMPARE(ack.value("ok").toBool(), taken);
    QCOMPARE(ack.value("xfer_id").toInteger(), 44);
    QVERIFY(
        agent_->waitFor([&] { return logCount("接收完成") + logCount("无效传输") > 0; }, kWaitMs));
    QCOMPARE(fileData(home() + "/x"), taken ? QByteArray("abc") : QByteArray("old"));
    QCOMPARE(partialFiles(home()), QStringList());
}

void TestSessionFileFaults::failedReceiptIsTold_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("folder");  // a folder of that name exists
    QTest::addColumn<qint64>("size");  // announced; 3 bytes are sent
    QTest::addColumn<QString>("line");
    QTest::newRow("an existing folder") << "x" << true << qint64(3) << "同名文件夹已存在";
    QTest::newRow("256 characters") << QString(256, 'n') << false << qint64(3) << "文件名过长";
    QTest::newRow("4096 characters") << QString(4096, 'n') << false << qint64(3) << "文件名过长";
    QTest::newRow("bytes missing") << "x" << false << qint64(5) << "📥 接收中断 (3/5)";
    QTest::newRow("control: complete") << "x" << false << qint64(3) << "📥 接收完成 (3/3)";
}

void TestSessionFileFaults::failedReceiptIsTold() {
    QFETCH(QString, name);
    QFETCH(bool, folder);
    QFETCH(qint64, size);
    QFETCH(QString, line);
    const bool control = QString::fromLatin1(QTest::currentDataTag()).startsWith("control");
    QVERIFY(startAgent());
    if (folder)
        QVERIFY(QDir(home()).mkdir(name));
    const QString callId = QStringLiteral("1700000004403");
    std::unique_ptr<SignalPeer> f = caller(callId);
    QVERIFY(f);
    const QString to = agent_->id();
    f->send("file_xfer_start", {{"to", to},
                                {"call_id", callId},
                                {"xfer_id", 45},
                                {"name", name},
                                {"size", size},
                                {"dest_dir", home()},
                                {"p2p", false}});
    f->send("file_xfer_chunk", {{"to", to},
                                {"call_id", callId},
                                {"xfer_id", 45},
                                {"offset", 0},
                                {"data_b64", QString::fromLatin1(QByteArray("abc").toBase64())}});
    f->send("file_xfer_done",
            {{"to", to}, {"call_id", callId}, {"xfer_id", 45}, {"ok", true}, {"sent", 3}});
    QVERIFY(agent_->waitFor([&] { return logCount(line) > 0; }, kWaitMs));
    // Answered in order: a listing after the receipt comes back after any answer to it.
    f->send("fs_list", {{"to", to}, {"path", home()}});
    QVERIFY(!f->waitFor("fs_list_resp", {}, kWaitMs).isEmpty());
    bool refused = false;
    for (const QJsonObject& ack : f->receivedOf("file_xfer_ack")) {
        QCOMPARE(ack.value("xfer_id").toInteger(), 45);
        refused = refused || !ack.value("ok").toBool(true);
    }
    QCOMPARE(refused, !control);
    QCOMPARE(partialFiles(home()), QStringList());
    if (control)
        QCOMPARE(fileData(home() + "/x"), QByteArray("abc"));
}

void TestSessionFileFaults::downloadsWaitTheirTurn() {
    QVERIFY(startAgent());
    constexpr int kFiles = 8;
    for (int i = 0; i < kFiles; ++i)
        QVERIFY(writeFileData(home() + QStringLiteral("/f%1").arg(i), QByteArray(1000 + i, 'f')));
    const QString callId = QStringLiteral("1700000004404");
    std::unique_ptr<SignalPeer> f = caller(callId);
    QVERIFY(f);
    int running = 0, most = 0, ended = 0;
    connect(&f->signaling(), &Signaling::messageReceived, this,
            [&](const QString& type, const QJsonObject&) {
                if (type == QLatin1String("file_xfer_start"))
                    most = qMax(most, ++running);
                else if (type == QLatin1String("file_xfer_done"))
                    --running, ++ended;
            });
    for (int i = 0; i < kFiles; ++i)
        f->send("fs_get", {{"to", agent_->id()},
                           {"call_id", callId},
                           {"src_path", home() + QStringLiteral("/f%1").arg(i)},
                           {"dest_dir", "/x"}});
    // Nobody answers the direct path here: each file waits for the relay.
    QTRY_COMPARE_WITH_TIMEOUT(ended, kFiles, kWaitMs * 3);
    QVERIFY2(most <= SessionServices::kMaxSendingDownloads, qPrintable(QString::number(most)));
    QVERIFY(most > 0);
    QCOMPARE(f->receivedOf("file_xfer_start").size(), kFiles);
}

void TestSessionFileFaults::vanishedControllerStopsItsDownload() {
    QVERIFY(startAgent());
    // Large enough to outlast every check at loopback speed; sparse on disk.
    const qint64 size = qint64(256) << 20;
    {
        QFile big(home() + "/big.bin");
        QVERIFY(big.open(QIODevice::WriteOnly));
        QVERIFY(big.resize(size));
    }
    const QString callId = QStringLiteral("1700000004405");
    std::unique_ptr<SignalPeer> f = caller(callId);
    QVERIFY(f);
    const QString id = f->id();
    QTemporaryDir dest;
    auto receiver = std::make_unique<PeerReceiver>(*f);
    f->send("fs_get", {{"to", agent_->id()},
                       {"call_id", callId},
                       {"src_path", home() + "/big.bin"},
                       {"dest_dir", dest.path()}});
    QTRY_VERIFY_WITH_TIMEOUT(receiver->received > 0, kWaitMs);
    // The controller's process ends: no "bye", no answer any more.
    receiver.reset();
    f.reset();
    QVERIFY(agent_->waitFor([&] { return logCount("📤 已发送 ") > 0; }, kWaitMs));
    QCOMPARE(logCount("⚠ 对端无响应，停止发送 big.bin"), 1);
    QRegularExpressionMatch m;
    for (const QJsonObject& e : agent_->eventsNamed("log")) {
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
    again->send("call", {{"to", agent_->id()},
                         {"mode", "file"},
                         {"password", kPassword},
                         {"from_name", "x"},
                         {"call_id", "1700000004406"}});
    QVERIFY(!again->waitFor("call_response", {}, kWaitMs).isEmpty());
    again->send("fs_list", {{"to", agent_->id()}, {"path", home()}});
    QVERIFY(!again->waitFor("fs_list_resp", {}, kWaitMs).isEmpty());
    QTest::qWait(2000);
    QVERIFY(again->receivedOf("file_xfer_chunk").isEmpty());
    QVERIFY(again->receivedOf("file_xfer_done").isEmpty());
}

void TestSessionFileFaults::vanishedUploaderLeavesNoPartialFile() {
    QVERIFY(startAgent());
    const QString callId = QStringLiteral("1700000004407");
    std::unique_ptr<SignalPeer> f = caller(callId);
    QVERIFY(f);
    const QString to = agent_->id();
    f->send("file_xfer_start", {{"to", to},
                                {"call_id", callId},
                                {"xfer_id", 46},
                                {"name", "up"},
                                {"size", 1 << 20},
                                {"dest_dir", home()},
                                {"p2p", false}});
    f->send("file_xfer_chunk",
            {{"to", to},
             {"call_id", callId},
             {"xfer_id", 46},
             {"offset", 0},
             {"data_b64", QString::fromLatin1(QByteArray(4096, 'u').toBase64())}});
    QVERIFY(agent_->waitFor([&] { return partialFiles(home()).size() == 1; }, kWaitMs));
    f.reset();
    QVERIFY(agent_->waitFor([&] { return logCount("无响应，接收中止") > 0; },
                            FileReceiver::kSilenceMs + kWaitMs));
    QVERIFY2(agent_->waitFor([&] { return logCount("📥 接收中断 (4096/1048576)") == 1; }, kWaitMs),
             qPrintable(agentLog()));
    QCOMPARE(partialFiles(home()), QStringList());
    QVERIFY(!QFileInfo::exists(home() + "/up"));
}

VEXORA_TEST_GUI_MAIN(TestSessionFileFaults)
#include "tst_SessionFileFaults.moc"
