// The agent program as it ships, ended by a signal from the system (a logout's
// SIGHUP, a shutdown's SIGTERM, Ctrl+C) during a session: it ends the session
// as the tray's quit does, a bye to every controller first, and exits
// normally. The controllers are scripted clients of the test server; the agent
// hosts on an X server of its own.
#include "tests/app/ProgramRun.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"
#include "tests/support/XvfbFixture.h"

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

#include <signal.h>

using namespace vexora::test;

namespace {

constexpr int kWaitMs = 60000;

// An enrolled agent's settings in a folder of its own, with the HOME and XDG
// folders that lead the program there.
QProcessEnvironment enrolledAgent(const QTemporaryDir& root, const QString& id, const QUrl& url) {
    QProcessEnvironment env = ProgramRun::desktopEnvironment();
    TestEnv::giveOwnFolders(env, root.path());
    const QString data = root.path() + QStringLiteral("/config/VexoraNetBar");
    QDir().mkpath(data);
    QSettings s(data + QStringLiteral("/agent.ini"), QSettings::IniFormat);
    s.setValue(QStringLiteral("Agent/DeviceId"), id);
    s.setValue(QStringLiteral("Agent/DeviceToken"), ProgramWindows::deviceToken(id));
    s.setValue(QStringLiteral("Agent/FixedPassword"), QString());
    s.setValue(QStringLiteral("Agent/WsUrl"), url.toString());
    s.setValue(QStringLiteral("Agent/AllowControl"), true);
    s.setValue(QStringLiteral("Agent/HideTray"), true);
    s.sync();
    return env;
}

}  // namespace

class TestQuitSignal : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void endsTheSessionFirst_data();
    void endsTheSessionFirst();

private:
    XvfbFixture xvfb_;
    HubTestEnv env_;
    int calls_ = 0;
};

void TestQuitSignal::initTestCase() {
    QVERIFY2(xvfb_.start(), qPrintable(xvfb_.error()));
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
}

void TestQuitSignal::endsTheSessionFirst_data() {
    // controllers: how many call (the first is the primary), in `mode`.
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("controllers");
    QTest::newRow("SIGTERM, control with an extra") << int(SIGTERM) << "control" << 2;
    QTest::newRow("SIGINT, control") << int(SIGINT) << "control" << 1;
    QTest::newRow("SIGHUP, view") << int(SIGHUP) << "view" << 1;
    QTest::newRow("SIGTERM, file") << int(SIGTERM) << "file" << 1;
    QTest::newRow("SIGTERM, no session") << int(SIGTERM) << "" << 0;
}

void TestQuitSignal::endsTheSessionFirst() {
    QFETCH(int, signalNumber);
    QFETCH(QString, mode);
    QFETCH(int, controllers);
    const QString id = env_.nextId('A');
    QVERIFY(ProgramWindows::seedDevice(env_.server(), id));
    QTemporaryDir root;
    ProgramRun agent;
    QVERIFY(agent.start(ProgramRun::Role::Agent, {},
                        enrolledAgent(root, id, env_.server().signalUrl())));
    QVERIFY(QTest::qWaitFor(
        [&] { return !agent.running() || !env_.server().wsClient(id).isEmpty(); }, kWaitMs));
    QVERIFY2(agent.running(), qPrintable(agent.err().right(3000)));

    // The session works before the signal: each controller's call is taken.
    std::vector<std::unique_ptr<SignalPeer>> peers;
    QStringList callIds;
    for (int i = 0; i < controllers; ++i) {
        peers.push_back(env_.peer(env_.nextId(char('P' + i))));
        QVERIFY(peers.back());
        callIds << QStringLiteral("17000000007%1").arg(++calls_);
        peers.back()->send("call", {{"to", id},
                                    {"mode", mode},
                                    {"grant", QString::fromLatin1(HubTestEnv::kGrant)},
                                    {"call_id", callIds.last()}});
        QVERIFY(peers.back()->waitFor("call_response", {}, kWaitMs).value("accepted").toBool());
    }

    QCOMPARE(::kill(pid_t(agent.pid()), signalNumber), 0);
    for (int i = 0; i < controllers; ++i) {
        const QString callId = callIds.at(i);
        const QJsonObject bye = peers.at(i)->waitFor(
            "bye", [&](const QJsonObject& m) { return m.value("call_id").toString() == callId; },
            kWaitMs);
        QVERIFY2(!bye.isEmpty(), qPrintable(QStringLiteral("no bye for call %1").arg(callId)));
    }
    QVERIFY(agent.finish(kWaitMs));
    QVERIFY2(agent.exitedNormally(), qPrintable(agent.err().right(3000)));
    QCOMPARE(agent.exitCode(), 0);
}

VEXORA_TEST_GUI_MAIN(TestQuitSignal)
#include "tst_QuitSignal.moc"
