// What a hostile party on the signalling server costs the agent: the agent's
// main window runs in a child process of its own (offscreen), so that its peak
// memory is its own; this process runs the test server and the parties.
//   - one message over the size limit, received and dropped, against one
//     message of the limit's size: the agent GUI thread's longest stall and
//     the rise of its peak resident memory;
//   - the agent's log growth per 10,000 messages from a stranger, against the
//     bytes those messages carried;
//   - the log text of a relayed file piece against that of a small message.
#include "agent/AgentWindow.h"
#include "bench/support/BenchSetUp.h"
#include "bench/support/BenchTable.h"
#include "core/LogMask.h"
#include "core/Logger.h"
#include "core/Signaling.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/session/fixtures/ProgramWindows.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/support/CommandChild.h"
#include "tests/support/ResidentMemory.h"
#include "tests/support/TestEnv.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = 300000;

// ---- The agent's side (child process) ----

// Args: --agent <id> <signal url> <log path>. Online, it prints "ready"; each
// "mark" line resets the peak memory and the stall watch and prints "marked";
// each "peak" line prints "peak <rise of peak RSS, kB> <longest stall, ms>".
int agentMain(int argc, char** argv) {
    QApplication app(argc, argv);
    const QString id = QString::fromUtf8(argv[2]);
    Logger::instance().open(QString::fromUtf8(argv[4]));
    ProgramWindows::enrol(id, QUrl(QString::fromUtf8(argv[3])), QString(), true);
    auto* w = new AgentWindow;
    w->start();

    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = 0, longest = 0;
    ResidentMemory memory;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest = qMax(longest, now - lastTick);
        lastTick = now;
    });
    tick.start(1);

    bool announced = false;
    QTimer online;
    QObject::connect(&online, &QTimer::timeout, [&] {
        if (!announced && w->signaling->isConnected()) {
            announced = true;
            std::printf("ready\n");
            std::fflush(stdout);
        }
    });
    online.start(20);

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
            lastTick = clock.elapsed();
            longest = 0;
            std::printf("marked\n");
        } else if (cmd == "peak") {
            std::printf("peak %lld %lld\n", memory.riseKb(), longest);
        }
        std::fflush(stdout);
    });
    const int rc = app.exec();
    delete w;
    return rc;
}

// ---- The parties' side ----

class AgentProcess : public CommandChild {
public:
    AgentProcess() : CommandChild(kWaitMs) {}
    bool start(const QString& id, const QUrl& url, const QString& logPath) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return launch({QStringLiteral("--agent"), id, url.toString(), logPath}, env, "ready");
    }
};

qint64 fileSize(const QString& path) {
    return QFileInfo(path).size();
}

bool logShows(const QString& path, qint64 from, const QByteArray& needle) {
    return QTest::qWaitFor(
        [&] {
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly) || !f.seek(qMax<qint64>(0, from)))
                return false;
            return f.readAll().contains(needle);
        },
        kWaitMs);
}

struct Cost {
    double peakMb = -1;
    double stallMs = -1;
};

// One stranger's push_msg of exactly `size` characters to the agent as the
// server sends it; the cost once the agent has logged it or its drop.
Cost oneMessage(TestServerFixture& server, AgentProcess& agent, const QString& agentId,
                const QString& logPath, qsizetype size) {
    const QString head = QStringLiteral(R"({"from":"X00000001","text":")");
    const QString tail = QStringLiteral(R"(","type":"push_msg"})");
    const qsizetype textSize = size - head.size() - tail.size();
    const QString raw = head + QString(textSize, 'h') + tail;
    const QByteArray needle = size > Signaling::kMaxIncomingMessage
                                  ? QByteArrayLiteral("丢弃过大的信令消息")
                                  : QStringLiteral("push_msg (%1 字)").arg(textSize).toUtf8();
    if (agent.ask("mark", "marked").isEmpty())
        return {};
    const qint64 from = fileSize(logPath);
    server.controlPost(QStringLiteral("/test/ws/send"), {{"to", agentId}, {"raw", raw}});
    if (!logShows(logPath, from, needle))
        return {};
    const QList<QByteArray> parts = agent.ask("peak", "peak").split(' ');
    if (parts.size() != 3)
        return {};
    return {parts.at(1).toDouble() / 1024.0, parts.at(2).toDouble()};
}

// Log bytes per 10,000 messages of `type` from a stranger, each carrying
// `text` under `key`, and the bytes the messages carried.
QPair<qint64, qint64> logGrowth(HubTestEnv& env, const QString& agentId, const QString& logPath,
                                const QString& type, const QString& key) {
    std::unique_ptr<SignalPeer> stranger = env.peer(env.nextId('X'));
    if (!stranger)
        return {-1, -1};
    const QString text(7000, QLatin1Char('k'));
    const qint64 from = fileSize(logPath);
    qint64 carried = 0;
    for (int i = 0; i < 10000; ++i) {
        const QJsonObject m{{"to", agentId}, {key, text}};
        carried += QJsonDocument(m).toJson(QJsonDocument::Compact).size();
        stranger->send(type, m);
        if (i % 200 == 0)
            QCoreApplication::processEvents();
    }
    stranger->send(QStringLiteral("bench_done"), {{"to", agentId}});
    if (!logShows(logPath, from, "bench_done"))
        return {-1, -1};
    return {fileSize(logPath) - from, carried};
}

int partiesMain(int argc, char** argv) {
    TestEnv testEnv;
    bench::useBuiltPrograms(VEXORA_TESTSERVER_PATH);
    // Neither side shows anything: no X server is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    // The log text of one relayed file piece (65,536 bytes in base64).
    const QJsonObject piece{{"call_id", "1"},     {"data_b64", QString(87384, 'Q')},
                            {"from", "P0000001"}, {"offset", 65536},
                            {"seq", 42},          {"type", "file_xfer_chunk"},
                            {"xfer_id", 7}};
    const QJsonObject small{
        {"from", "P0000001"}, {"text", QString(1000, 's')}, {"type", "push_msg"}};
    const double pieceUs = bench::medianMicros(2001, [&] { (void)maskedLogText(piece); });
    const double smallUs = bench::medianMicros(2001, [&] { (void)maskedLogText(small); });
    bench::printRow("log text: file piece (87 KB)", pieceUs, "us", "log text: 1 KB message",
                    smallUs);

    HubTestEnv env;
    QString error;
    if (!env.start(&error)) {
        std::fprintf(stderr, "hostile signalling bench: %s\n", qPrintable(error));
        return 1;
    }
    const QString agentId = env.nextId('A');
    ProgramWindows::seedDevice(env.server(), agentId);
    const QString logPath = testEnv.root() + QStringLiteral("/agent-bench.log");
    AgentProcess agent;
    if (!agent.start(agentId, env.server().signalUrl(), logPath)) {
        std::fprintf(stderr, "hostile signalling bench: the agent did not come online\n");
        return 1;
    }
    const qsizetype limit = Signaling::kMaxIncomingMessage;
    const Cost atLimit = oneMessage(env.server(), agent, agentId, logPath, limit);
    for (qsizetype over : {qsizetype(64) << 20, qsizetype(128) << 20}) {
        const Cost dropped = oneMessage(env.server(), agent, agentId, logPath, over);
        const std::string name = "drop " + std::to_string(over >> 20) + " MiB message: ";
        bench::printRow(name + "GUI stall", dropped.stallMs, "ms", "16 MiB message: GUI stall",
                        atLimit.stallMs);
        bench::printRow(name + "peak RSS rise", dropped.peakMb, "MiB", "16 MiB message: peak rise",
                        atLimit.peakMb);
    }
    for (const auto& [type, key] : {std::pair<const char*, const char*>{"exec_req", "cmd"},
                                    std::pair<const char*, const char*>{"push_msg", "text"}}) {
        const auto [grown, carried] =
            logGrowth(env, agentId, logPath, QString::fromLatin1(type), QString::fromLatin1(key));
        bench::printRow(std::string("log growth / 10k stranger ") + type + " (7 KB)",
                        grown / 1048576.0, "MiB", "bytes those messages carried",
                        carried / 1048576.0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && qstrcmp(argv[1], "--agent") == 0)
        return agentMain(argc, argv);
    return partiesMain(argc, argv);
}
