// What one very large signalling message costs each program, and what a
// stranger's large "ice" signals held before a session window cost the agent:
// the agent's and the controller's real main windows run in child processes of
// their own (offscreen), so that the resident size measured is theirs alone;
// this process runs the test server, which makes the messages, and the peers.
// After a message over the limit the program is reachable again.
#include "agent/AgentWindow.h"
#include "controller/CtlWindow.h"
#include "core/Logger.h"
#include "core/Signaling.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/support/CommandChild.h"
#include "tests/support/ResidentMemory.h"
#include "tests/support/TestEnv.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

// A 200 MB message is made and sent by the server under the sanitizers: over a
// gigabyte of fresh pages, which a loaded machine has taken longer than two minutes for.
constexpr int kWaitMs = 300000;
constexpr qint64 kMaxPeakRiseKb = 200 * 1024;

// ---- The program's side (child process) ----

// Args: --program agent|controller <id> <signal url> <log path>. Online, it
// prints "ready"; "mark" restarts the peak resident size and prints
// "marked"; "peak" prints "peak <rise of the peak since the mark, kB>";
// "rss" prints "rss <resident size now, kB>".
int programMain(int argc, char** argv) {
    QApplication app(argc, argv);
    const bool agent = qstrcmp(argv[2], "agent") == 0;
    const QString id = QString::fromUtf8(argv[3]);
    const QUrl url(QString::fromUtf8(argv[4]));
    Logger::instance().open(QString::fromUtf8(argv[5]));
    ProgramWindow<QMainWindow> window;
    Signaling* sig = nullptr;
    if (agent) {
        ProgramWindows::enrol(id, url, QString(), true);
        auto* w = new AgentWindow;
        window.reset(w);
        ProgramWindows::dismissMessageBoxes(w);
        w->start();
        sig = w->signaling;
    } else {
        auto* w = new CtlWindow;
        window.reset(w);
        ProgramWindows::dismissMessageBoxes(w);
        ProgramWindows::logIn(w, id);
        sig = signalingOf(w);
    }

    bool announced = false;
    QTimer online;
    QObject::connect(&online, &QTimer::timeout, [&] {
        if (!announced && sig->isConnected()) {
            announced = true;
            std::printf("ready\n");
            std::fflush(stdout);
        }
    });
    online.start(20);

    ResidentMemory memory;
    QSocketNotifier in(0, QSocketNotifier::Read);
    QObject::connect(&in, &QSocketNotifier::activated, [&] {
        char buf[64] = {};
        if (!std::fgets(buf, sizeof buf, stdin)) {
            app.quit();
            return;
        }
        const QByteArray cmd = QByteArray(buf).trimmed();
        if (cmd == "mark") {
            memory.mark();
            std::printf("marked\n");
        } else if (cmd == "peak") {
            std::printf("peak %lld\n", memory.riseKb());
        } else if (cmd == "rss") {
            std::printf("rss %lld\n", ResidentMemory::currentKb());
        }
        std::fflush(stdout);
    });
    const int rc = app.exec();
    window.reset();
    return rc;
}

// ---- The test's side ----

class ProgramProcess : public CommandChild {
public:
    ProgramProcess() : CommandChild(kWaitMs) {}
    bool start(const QString& role, const QString& id, const QUrl& url, const QString& logPath) {
        logPath_ = logPath;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // The address sanitizer keeps up to 256 MB of freed memory from reuse,
        // which would count as the program's own peak: a small quarantine.
        const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   asan + (asan.isEmpty() ? "" : ":") + QStringLiteral("quarantine_size_mb=8"));
        return launch({QStringLiteral("--program"), role, id, url.toString(), logPath}, env,
                      "ready");
    }
    qint64 logSize() const { return QFileInfo(logPath_).size(); }
    // Waits until the log, from `from` on, holds `needle` `count` times.
    bool logShows(qint64 from, const QByteArray& needle, int count = 1) const {
        return QTest::qWaitFor(
            [&] {
                QFile f(logPath_);
                if (!f.open(QIODevice::ReadOnly) || !f.seek(qMax<qint64>(0, from)))
                    return false;
                return f.readAll().count(needle) >= count;
            },
            kWaitMs);
    }

private:
    QString logPath_;
};

}  // namespace

class TestSignallingPeakMemory : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void bigMessage_data();
    void bigMessage();
    void strangersIceBeforeAWindow_data();
    void strangersIceBeforeAWindow();

private:
    HubTestEnv env_;
    QTemporaryDir dir_;
    std::unique_ptr<SignalPeer> peer_;
    int marks_ = 0;
};

void TestSignallingPeakMemory::initTestCase() {
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
    peer_ = env_.peer(env_.nextId('P'));
    QVERIFY(peer_);
}

void TestSignallingPeakMemory::cleanupTestCase() {
    peer_.reset();
}

void TestSignallingPeakMemory::bigMessage_data() {
    QTest::addColumn<bool>("agent");
    QTest::addColumn<bool>("binary");
    QTest::addColumn<qint64>("bytes");
    constexpr qint64 kMB = 1000 * 1000;
    QTest::newRow("agent, text at the limit") << true << false << qint64(Signaling::kMaxIncomingMessage);
    QTest::newRow("agent, 64 MB text") << true << false << 64 * kMB;
    QTest::newRow("controller, 200 MB text") << false << false << 200 * kMB;
    QTest::newRow("controller, 200 MB binary") << false << true << 200 * kMB;
}

void TestSignallingPeakMemory::bigMessage() {
    QFETCH(bool, agent);
    QFETCH(bool, binary);
    QFETCH(qint64, bytes);
    // A program of its own for each message: memory that an earlier one left
    // with the allocator would hide what this one costs.
    const QString logPath = dir_.filePath(QStringLiteral("%1.log").arg(QTest::currentDataTag()));
    const QString id = env_.nextId(agent ? 'A' : 'C');
    QVERIFY(agent ? ProgramWindows::seedDevice(env_.server(), id)
                  : ProgramWindows::seedOperator(env_.server(), id, env_.server().signalUrl()));
    ProgramProcess program;
    QVERIFY(program.start(agent ? QStringLiteral("agent") : QStringLiteral("controller"), id,
                          env_.server().signalUrl(), logPath));
    QVERIFY(QTest::qWaitFor([&] { return !env_.server().wsClient(id).isEmpty(); }, kWaitMs));
    const bool over = bytes > Signaling::kMaxIncomingMessage;
    QVERIFY(!program.ask("mark", "marked").isEmpty());
    const qint64 from = program.logSize();
    QVERIFY(env_.server()
                .controlPost(QStringLiteral("/test/ws/send-big"),
                             {{"to", id}, {"bytes", double(bytes)}, {"binary", binary}})
                .value("ok")
                .toBool());
    // Dropped with its line, or taken whole and logged.
    const bool shown = program.logShows(from, over ? QByteArrayLiteral("丢弃过大的信令")
                                                   : QByteArrayLiteral("← big  {"));
    QFile log(logPath);
    QVERIFY2(shown, log.open(QIODevice::ReadOnly) ? log.readAll().right(3000).constData() : "");
    const QList<QByteArray> peak = program.ask("peak", "peak").split(' ');
    QCOMPARE(peak.size(), 2);
    const qint64 riseKb = peak.at(1).toLongLong();
    qInfo("peak resident size rose by %lld kB", riseKb);
    if (over)
        QVERIFY2(riseKb < kMaxPeakRiseKb, qPrintable(QString::number(riseKb)));

    // Reachable: a peer's message sent once the server knows the program
    // again is taken and logged.
    QVERIFY(QTest::qWaitFor([&] { return !env_.server().wsClient(id).isEmpty(); }, kWaitMs));
    const QString mark = QStringLiteral("mark-%1").arg(++marks_);
    for (int tries = 0; tries < 20; ++tries) {
        peer_->send(QStringLiteral("test_mark"), {{"to", id}, {"text", mark}});
        if (QTest::qWaitFor(
                [&] {
                    QFile f(logPath);
                    return f.open(QIODevice::ReadOnly) && f.readAll().contains(mark.toUtf8());
                },
                3000))
            break;
    }
    QVERIFY(program.logShows(from, mark.toUtf8()));
}

void TestSignallingPeakMemory::strangersIceBeforeAWindow_data() {
    QTest::addColumn<bool>("fileSession");
    QTest::newRow("no session") << false;
    QTest::newRow("file-only session") << true;
}

void TestSignallingPeakMemory::strangersIceBeforeAWindow() {
    QFETCH(bool, fileSession);
#if defined(__SANITIZE_ADDRESS__)
    // Each of these messages is written, relayed and read by three processes
    // under the sanitizers: over five minutes a message on a loaded machine,
    // and the resident size would count the sanitizer's own keeping.
    QSKIP("156 MB of signalling through three sanitized processes; measured in the release build");
#endif
    // 16 signals of 300,000 candidates each (9.7 MiB of JSON) from a client
    // that placed no call, while the agent has no session window.
    constexpr int kSignals = 16;
    constexpr int kCandidates = 300000;
    constexpr qint64 kMaxRiseKb = 200 * 1024;
    constexpr int kReturnMs = 30000;
    const QString logPath = dir_.filePath(QStringLiteral("%1.log").arg(QTest::currentDataTag()));
    const QString id = env_.nextId('A');
    QVERIFY(ProgramWindows::seedDevice(env_.server(), id));
    ProgramProcess program;
    QVERIFY(program.start(QStringLiteral("agent"), id, env_.server().signalUrl(), logPath));
    QVERIFY(QTest::qWaitFor([&] { return !env_.server().wsClient(id).isEmpty(); }, kWaitMs));
    const QString callId = QStringLiteral("17000000009%1").arg(++marks_);
    auto call = [&] {
        peer_->send("call", {{"to", id},
                             {"mode", "file"},
                             {"grant", QString::fromLatin1(HubTestEnv::kGrant)},
                             {"call_id", callId}});
        return peer_
            ->waitFor(
                "call_response",
                [&](const QJsonObject& m) { return m.value("call_id").toString() == callId; },
                kWaitMs)
            .value("accepted")
            .toBool();
    };
    if (fileSession)
        QVERIFY(call());
    const qint64 before = program.ask("rss", "rss").split(' ').value(1).toLongLong();
    QVERIFY(before > 0);

    std::unique_ptr<SignalPeer> stranger = env_.peer(env_.nextId('X'));
    QVERIFY(stranger);
    QJsonObject payload;
    {
        QJsonArray list;
        for (int i = 0; i < kCandidates; ++i)
            list.append(QJsonObject{{"ip", "10.9.8.7"}, {"port", 1 + i % 65000}, {"type", "host"}});
        payload.insert("candidates", list);
    }
    const qint64 from = program.logSize();
    for (int i = 0; i < kSignals; ++i)
        stranger->send("signal", {{"to", id}, {"kind", "ice"}, {"payload", payload}});
    payload = {};
    // Its own marker comes after its signals: the agent has taken them all.
    const QString mark = QStringLiteral("mark-%1").arg(++marks_);
    stranger->send("test_mark", {{"to", id}, {"text", mark}});
    QVERIFY(program.logShows(from, mark.toUtf8()));
    env_.server().controlPost("/test/ws/clear");
    // What a message cost while it was read goes back (the allocator returns
    // free pages on its own time); what is held stays.
    qint64 after = 0;
    (void)QTest::qWaitFor(
        [&] {
            after = program.ask("rss", "rss").split(' ').value(1).toLongLong();
            return after - before < kMaxRiseKb;
        },
        kReturnMs);
    qInfo("resident size %lld kB -> %lld kB", before, after);
    QVERIFY2(after - before < kMaxRiseKb, qPrintable(QString::number(after - before)));
    // Told once, with the sender.
    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    QCOMPARE(
        QString::fromUtf8(log.readAll())
            .count(QStringLiteral("会话窗口建立前的信令超出上限 (来自 %1)").arg(stranger->id())),
        1);

    // The agent still serves its session, or a new caller.
    if (!fileSession)
        QVERIFY(call());
    peer_->clear();
    peer_->send("fs_list", {{"to", id}, {"path", QDir::homePath()}});
    QVERIFY(!peer_->waitFor("fs_list_resp", {}, kWaitMs).isEmpty());
}

int main(int argc, char** argv) {
    if (argc == 6 && qstrcmp(argv[1], "--program") == 0)
        return programMain(argc, argv);
    TestEnv env;
    QApplication app(argc, argv);
    TestSignallingPeakMemory tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_SignallingPeakMemory.moc"
