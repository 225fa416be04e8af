// The real agent program after a hard stop (SIGKILL), on a private X desktop
// against the test server. Started again, it comes online, also when it has
// the process id of the agent that was killed: each run is then the first
// process of a process-id namespace of its own, which gives every start id 1,
// as containers and sandboxes do. Beside a running agent a second copy leaves
// at once, whatever id it has; and a partial file of a receipt that the
// killed agent left goes at the next start.
#include "tests/agent/AgentDesk.h"
#include "tests/app/ProgramRun.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/TestServerFixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

#include <unistd.h>

using namespace vexora::test;

namespace {

constexpr int kWaitMs = 60000;
const QString kToken = QStringLiteral("dt-restart-secret-0070");
const QString kAnother = QStringLiteral("已有一个实例在运行,退出。\n");

// How a run starts: as the first process of a process-id namespace of its own
// (so each such start gets id 1 there), or as a plain child of the test.
enum class Start { OwnNamespace, Plain };

QStringList namespaceArgs() {
    QStringList args{QStringLiteral("--pid"), QStringLiteral("--fork"),
                     QStringLiteral("--mount-proc"), QStringLiteral("--kill-child")};
    if (::geteuid() != 0)
        args.prepend(QStringLiteral("--map-root-user"));
    return args;
}

QByteArray statusLine(qint64 pid, const QByteArray& key) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).simplified();
    }
    return {};
}

// The id of `pid` in its own process-id namespace (the last of NSpid); 0 when unknown.
qint64 innermostId(qint64 pid) {
    return statusLine(pid, "NSpid:").split(' ').last().toLongLong();
}

// The only child of `pid` (the agent that unshare started); 0 while it has none.
qint64 childOf(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    return f.readAll().simplified().split(' ').first().toLongLong();
}

QStringList partialFiles(const QString& folder) {
    QStringList out;
    QDirIterator it(folder, {QStringLiteral(".vexora-part-*")}, QDir::Files | QDir::Hidden);
    while (it.hasNext())
        out << it.next();
    return out;
}

}  // namespace

Q_DECLARE_METATYPE(Start)

class TestAgentRestart : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void onlineAgainAfterAHardStop_data();
    void onlineAgainAfterAHardStop();
    void secondCopyLeavesTheFirstOnline_data();
    void secondCopyLeavesTheFirstOnline();
    void partialFileGoesAtTheNextStart_data();
    void partialFileGoesAtTheNextStart();
    void programItStartedKeepsNoLock();

private:
    QString dataPath() const;
    // Starts the agent and gives the id of its own process (not unshare's).
    bool start(ProgramRun& run, Start how, qint64* pid);
    bool hardStop(ProgramRun& run, qint64 pid);
    bool online();
    bool offline();
    // A scripted controller in a file session with the agent; null when refused.
    std::unique_ptr<SignalPeer> caller(const QString& callId);

    TestServerFixture server_;
};

void TestAgentRestart::initTestCase() {
    QVERIFY2(!ProgramRun::path(ProgramRun::Role::Agent).isEmpty(), "VEXORA_AGENT_PROGRAM unset");
    ProgramRun probe;
    QVERIFY(probe.start(QStringLiteral("unshare"), namespaceArgs() << QStringLiteral("true")));
    QVERIFY(probe.finish());
    if (probe.exitCode() != 0)
        QSKIP(qPrintable(QStringLiteral("no process-id namespace here: ") + probe.err()));
    QJsonObject seed = AgentDesk::seed();
    seed.insert("devices", QJsonObject{{AgentDesk::kDeviceId, kToken}});
    QVERIFY2(server_.start(seed), qPrintable(server_.error()));
    server_.trustCa({{"api", server_.apiUrl()}});
}

// An enrolled agent.
void TestAgentRestart::init() {
    QDir().mkpath(dataPath());
    QFile::setPermissions(dataPath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QSettings ini(dataPath() + QStringLiteral("/agent.ini"), QSettings::IniFormat);
    ini.setValue("Agent/DeviceId", AgentDesk::kDeviceId);
    ini.setValue("Agent/DeviceToken", kToken);
    ini.setValue("Agent/FixedPassword", AgentDesk::kPassword);
    ini.setValue("Agent/CafeName", "一号店");
    ini.setValue("Agent/WsUrl", server_.signalUrl().toString());
    ini.sync();
    server_.controlPost("/test/ws/clear");
}

void TestAgentRestart::cleanup() {
    // The next case's agent comes online under the same id.
    (void)offline();
    QDir(dataPath()).removeRecursively();
}

QString TestAgentRestart::dataPath() const {
    return qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/VexoraNetBar");
}

bool TestAgentRestart::start(ProgramRun& run, Start how, qint64* pid) {
    const QString agent = ProgramRun::path(ProgramRun::Role::Agent);
    *pid = 0;
    if (how == Start::Plain) {
        if (!run.start(agent, {}))
            return false;
        *pid = run.pid();
        return true;
    }
    if (!run.start(QStringLiteral("unshare"), namespaceArgs() << QStringLiteral("--") << agent))
        return false;
    return QTest::qWaitFor([&] { return (*pid = childOf(run.pid())) > 0 || !run.running(); },
                           kWaitMs) &&
           *pid > 0;
}

// SIGKILL to the agent itself: nothing of it runs afterwards.
bool TestAgentRestart::hardStop(ProgramRun& run, qint64 pid) {
    return ::kill(pid_t(pid), SIGKILL) == 0 && run.finish(kWaitMs) && offline();
}

std::unique_ptr<SignalPeer> TestAgentRestart::caller(const QString& callId) {
    auto peer = std::make_unique<SignalPeer>(QStringLiteral("C00000070"));
    if (!peer->connectTo(server_))
        return nullptr;
    peer->send("call", QJsonObject{{"to", AgentDesk::kDeviceId},
                                   {"mode", "file"},
                                   {"password", AgentDesk::kPassword},
                                   {"from_name", "值班"},
                                   {"call_id", callId}});
    if (!peer->waitFor("call_response", {}, kWaitMs).value("accepted").toBool())
        return nullptr;
    return peer;
}

bool TestAgentRestart::online() {
    return QTest::qWaitFor([&] { return !server_.wsClient(AgentDesk::kDeviceId).isEmpty(); },
                           kWaitMs);
}

bool TestAgentRestart::offline() {
    return QTest::qWaitFor([&] { return server_.wsClient(AgentDesk::kDeviceId).isEmpty(); },
                           kWaitMs);
}

void TestAgentRestart::onlineAgainAfterAHardStop_data() {
    QTest::addColumn<Start>("how");
    QTest::newRow("same process id") << Start::OwnNamespace;
    QTest::newRow("control: another process id") << Start::Plain;
}

void TestAgentRestart::onlineAgainAfterAHardStop() {
    QFETCH(Start, how);
    const QString lock = dataPath() + QStringLiteral("/agent.lock");
    ProgramRun first;
    qint64 firstPid = 0;
    QVERIFY(start(first, how, &firstPid));
    QVERIFY(online());
    const qint64 firstId = innermostId(firstPid);
    QVERIFY(firstId > 0);
    QVERIFY(hardStop(first, firstPid));
    // The killed agent's lock file stays behind, naming its process.
    QCOMPARE(AgentDesk::readFile(lock).split('\n').value(0), QByteArray::number(firstId));

    ProgramRun next;
    qint64 nextPid = 0;
    QVERIFY(start(next, how, &nextPid));
    QVERIFY2(online(), qPrintable(next.err()));
    QCOMPARE(innermostId(nextPid) == firstId, how == Start::OwnNamespace);
    QVERIFY2(!next.err().contains(kAnother), qPrintable(next.err()));
    QVERIFY(next.running());
    QCOMPARE(AgentDesk::readFile(lock).split('\n').value(0),
             QByteArray::number(innermostId(nextPid)));
}

void TestAgentRestart::secondCopyLeavesTheFirstOnline_data() {
    QTest::addColumn<Start>("how");
    // Each copy the first process of its namespace: the second has the id
    // that the lock file names.
    QTest::newRow("same process id") << Start::OwnNamespace;
    QTest::newRow("another process id") << Start::Plain;
}

void TestAgentRestart::secondCopyLeavesTheFirstOnline() {
    QFETCH(Start, how);
    ProgramRun first;
    qint64 firstPid = 0;
    QVERIFY(start(first, how, &firstPid));
    QVERIFY(online());
    QCOMPARE(server_.wsHellos(AgentDesk::kDeviceId), 1);

    ProgramRun second;
    qint64 secondPid = 0;
    QVERIFY(start(second, how, &secondPid));
    QVERIFY(second.finish(kWaitMs));
    QVERIFY(second.exitedNormally());
    QCOMPARE(second.exitCode(), 0);
    QVERIFY2(second.err().endsWith(kAnother), qPrintable(second.err()));
    QVERIFY(first.running());
    QVERIFY(!server_.wsClient(AgentDesk::kDeviceId).isEmpty());
    QCOMPARE(server_.wsHellos(AgentDesk::kDeviceId), 1);

    // The control: once the first has gone, the same start comes online.
    QVERIFY(hardStop(first, firstPid));
    ProgramRun third;
    qint64 thirdPid = 0;
    QVERIFY(start(third, how, &thirdPid));
    QVERIFY2(online(), qPrintable(third.err()));
    QVERIFY2(!third.err().contains(kAnother), qPrintable(third.err()));
}

void TestAgentRestart::partialFileGoesAtTheNextStart_data() {
    onlineAgainAfterAHardStop_data();
}

// A receipt under way when the agent is killed leaves its partial file; the
// next start removes it, and only it: a file of the same kind of name that no
// agent recorded stays.
void TestAgentRestart::partialFileGoesAtTheNextStart() {
    QFETCH(Start, how);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString stranger = folder.filePath(QStringLiteral(".vexora-part-stranger"));
    QFile strangerFile(stranger);
    QVERIFY(strangerFile.open(QIODevice::WriteOnly) && strangerFile.write("kept") == 4);
    strangerFile.close();

    ProgramRun first;
    qint64 firstPid = 0;
    QVERIFY(start(first, how, &firstPid));
    QVERIFY(online());
    const QString callId = QStringLiteral("1700000007001");
    std::unique_ptr<SignalPeer> ctl = caller(callId);
    QVERIFY(ctl);
    ctl->send("file_xfer_start", {{"to", AgentDesk::kDeviceId},
                                  {"call_id", callId},
                                  {"xfer_id", 70},
                                  {"name", "up"},
                                  {"size", 1 << 20},
                                  {"dest_dir", folder.path()},
                                  {"p2p", false}});
    ctl->send("file_xfer_chunk",
              {{"to", AgentDesk::kDeviceId},
               {"call_id", callId},
               {"xfer_id", 70},
               {"offset", 0},
               {"data_b64", QString::fromLatin1(QByteArray(4096, 'u').toBase64())}});
    QVERIFY(QTest::qWaitFor([&] { return partialFiles(folder.path()).size() == 2; }, kWaitMs));
    QStringList left = partialFiles(folder.path());
    left.removeAll(stranger);
    const QString partial = left.value(0);
    QVERIFY(hardStop(first, firstPid));
    QVERIFY(QFileInfo::exists(partial));

    ProgramRun next;
    qint64 nextPid = 0;
    QVERIFY(start(next, how, &nextPid));
    QVERIFY2(online(), qPrintable(next.err()));
    QVERIFY2(QTest::qWaitFor([&] { return !QFileInfo::exists(partial); }, kWaitMs),
             qPrintable(partial));
    QCOMPARE(partialFiles(folder.path()), QStringList{stranger});
    QCOMPARE(AgentDesk::readFile(stranger), QByteArray("kept"));
    QVERIFY(!QFileInfo::exists(folder.filePath(QStringLiteral("up"))));
}

// A program that the agent started (the file browser's run action) outlives
// the agent: it holds nothing of the lock, and the next start comes online.
void TestAgentRestart::programItStartedKeepsNoLock() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString pidFile = folder.filePath(QStringLiteral("pid"));
    ProgramRun first;
    qint64 firstPid = 0;
    QVERIFY(start(first, Start::Plain, &firstPid));
    QVERIFY(online());
    const QString callId = QStringLiteral("1700000007002");
    std::unique_ptr<SignalPeer> ctl = caller(callId);
    QVERIFY(ctl);
    ctl->send("exec_req", {{"to", AgentDesk::kDeviceId},
                           {"call_id", callId},
                           {"cmd", QStringLiteral("echo $$ > '%1'.new && mv '%1'.new '%1' && "
                                                  "exec sleep 600")
                                       .arg(pidFile)}});
    QVERIFY(ctl->waitFor("exec_resp", {}, kWaitMs).value("launched").toBool());
    QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(pidFile); }, kWaitMs));
    const qint64 started = AgentDesk::readFile(pidFile).trimmed().toLongLong();
    QVERIFY(started > 0);
    const auto stopStarted = qScopeGuard([started] { ::kill(pid_t(started), SIGKILL); });
    QVERIFY(hardStop(first, firstPid));
    QVERIFY(QTest::qWaitFor([&] { return statusLine(started, "Name:") == QByteArray("sleep"); },
                            kWaitMs));

    ProgramRun next;
    qint64 nextPid = 0;
    QVERIFY(start(next, Start::Plain, &nextPid));
    QVERIFY2(online(), qPrintable(next.err()));
    QVERIFY2(!next.err().contains(kAnother), qPrintable(next.err()));
    QCOMPARE(statusLine(started, "Name:"), QByteArray("sleep"));
}

VEXORA_TEST_DESKTOP_MAIN(TestAgentRestart)
#include "tst_AgentRestart.moc"
