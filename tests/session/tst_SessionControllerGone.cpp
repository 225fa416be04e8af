// A controller that vanishes without a bye: the agent's hub moves its own
// steady clock past the silence bound while the controller (a scripted client
// of the test server) says nothing, and the session ends, a file-only one as
// well as one with a window: the window and its capture go, and so does the
// "正在被 … 远程控制中" banner. A controller that keeps talking keeps its
// session; an extra controller takes a silent primary's place. The real killed
// controller processes are in the peer-faults and ghost-controllers suites.
#include "core/Signaling.h"
#include "session/RemoteSessionWindow.h"
#include "session/SessionHub.h"
#include "tests/session/fixtures/HubRecorder.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/TestMain.h"

#include <QFrame>
#include <QLabel>
#include <QTimer>
#include <QtTest>

#include <chrono>
#include <cstdint>
#include <thread>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = 30000;
// The session outlives half a minute of silence and ends within a minute.
constexpr std::int64_t kKeptMs = 30000;
constexpr std::int64_t kEndedMs = 60000;
const QString kPassword = QStringLiteral("Pw-gone");
const QString kSessionCall = QStringLiteral("1700000004000");
const QString kExtraCall = QStringLiteral("1700000004001");

}  // namespace

class TestSessionControllerGone : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void silentControllerEndsTheSession_data() { modes(); }
    void silentControllerEndsTheSession();
    void talkingControllerKeepsIt_data() { modes(); }
    void talkingControllerKeepsIt();
    void silentPrimaryMakesWayForTheExtra();
    void agentThatHearsNothingJudgesNobody_data();
    void agentThatHearsNothingJudgesNobody();
    void busyAgentJudgesNobody_data() { modes(); }
    void busyAgentJudgesNobody();

private:
    static void modes();
    bool call(SignalPeer& caller, const QString& callId,
              const QString& mode = QStringLiteral("control"));
    // The hub's clock moves on by `ms`; then the peer's mark shows the hub has
    // handled what came before, and a second and a half lets its check run.
    void pass(std::int64_t ms, SignalPeer* talker);
    bool bannerShown() const;

    HubTestEnv env_;
    ProgramWindow<AgentWindow> agent_;
    QString agentId_;
    SessionHub* hub_ = nullptr;
    std::unique_ptr<HubRecorder> rec_;
    std::int64_t now_ = 5000000;
    int marks_ = 0;
};

void TestSessionControllerGone::initTestCase() {
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
}

void TestSessionControllerGone::init() {
    agentId_ = env_.nextId('A');
    agent_ = env_.agent(agentId_);
    QVERIFY(agent_);
    hub_ = hubOf(agent_);
    hub_->setAccessPolicy(true, kPassword);
    hub_->setSteadyClock([this] { return now_; });
    rec_ = std::make_unique<HubRecorder>(hub_);
}

void TestSessionControllerGone::cleanup() {
    if (env_.server().paused())
        env_.server().resume();
    rec_.reset();
    HubTestEnv::finish(hub_);
    agent_.reset();
}

void TestSessionControllerGone::modes() {
    QTest::addColumn<QString>("mode");
    QTest::newRow("control") << QStringLiteral("control");
    QTest::newRow("file only") << QStringLiteral("file");
}

bool TestSessionControllerGone::call(SignalPeer& caller, const QString& callId,
                                     const QString& mode) {
    // Whatever it says, it says by the case's own messages.
    caller.setSilent(true);
    caller.send("call", {{"to", agentId_},
                         {"mode", mode},
                         {"password", kPassword},
                         {"from_name", "值班"},
                         {"call_id", callId}});
    return caller
        .waitFor("call_response",
                 [&](const QJsonObject& m) { return m.value("call_id").toString() == callId; })
        .value("accepted")
        .toBool();
}

void TestSessionControllerGone::pass(std::int64_t ms, SignalPeer* talker) {
    now_ += ms;
    if (talker) {
        const QString mark = QStringLiteral("alive-%1").arg(++marks_);
        talker->send("push_msg", {{"to", agentId_}, {"text", mark}});
        QVERIFY(rec_->waitPushLogged(talker->id(), mark));
    }
    QTest::qWait(1500);
}

bool TestSessionControllerGone::bannerShown() const {
    // The main window itself is not shown in the test: the frame's own state counts.
    return agent_->controlled && agent_->bannerTimer->isActive() &&
           !agent_->bannerFrame->isHidden() &&
           agent_->bannerLabel->text().contains(QStringLiteral("正在被"));
}

void TestSessionControllerGone::silentControllerEndsTheSession() {
    QFETCH(QString, mode);
    const bool windowed = mode != QLatin1String("file");
    auto p = env_.peer(env_.nextId('P'));
    QVERIFY(p);
    QVERIFY(call(*p, kSessionCall, mode));
    QCOMPARE(bool(hub_->window()), windowed);
    QVERIFY(hub_->inSession());
    QVERIFY(bannerShown());
    // Short of the bound: still in session.
    pass(kKeptMs, nullptr);
    QCOMPARE(bool(hub_->window()), windowed);
    QVERIFY(hub_->inSession());
    QVERIFY(rec_->ended.isEmpty());
    now_ += kEndedMs - kKeptMs;
    QVERIFY(QTest::qWaitFor([&] { return !hub_->inSession(); }, kWaitMs));
    QCOMPARE(rec_->ended, QStringList{QStringLiteral("controller_lost")});
    QVERIFY(rec_->logged(QStringLiteral("⌛ 控制端 %1 已 ").arg(p->id())));
    QVERIFY(!bannerShown());
    QVERIFY(agent_->bannerFrame->isHidden());
    // The controller, should it still listen, is told.
    const QJsonObject bye = p->waitFor("bye");
    QCOMPARE(bye.value("call_id").toString(), kSessionCall);
    QCOMPARE(bye.value("reason").toString(), QStringLiteral("controller_lost"));
}

void TestSessionControllerGone::talkingControllerKeepsIt() {
    QFETCH(QString, mode);
    auto p = env_.peer(env_.nextId('P'));
    QVERIFY(p);
    QVERIFY(call(*p, kSessionCall, mode));
    for (int i = 0; i < 6; ++i)
        pass(kKeptMs, p.get());
    QCOMPARE(bool(hub_->window()), mode != QLatin1String("file"));
    QVERIFY(hub_->inSession());
    QVERIFY(rec_->ended.isEmpty());
    QVERIFY(bannerShown());
}

void TestSessionControllerGone::silentPrimaryMakesWayForTheExtra() {
    auto p = env_.peer(env_.nextId('P'));
    auto e = env_.peer(env_.nextId('E'));
    QVERIFY(p && e);
    QVERIFY(call(*p, kSessionCall));
    QVERIFY(call(*e, kExtraCall));
    QCOMPARE(hub_->window()->controllerCount(), 1);  // the extras
    // The extra keeps talking; the primary says nothing.
    pass(kKeptMs, e.get());
    QCOMPARE(hub_->peerId(), p->id());
    pass(kEndedMs - kKeptMs, e.get());
    QVERIFY(QTest::qWaitFor([&] { return hub_->peerId() == e->id(); }, kWaitMs));
    QVERIFY(hub_->window());
    QCOMPARE(hub_->window()->controllerCount(), 0);
    QCOMPARE(hub_->callId(), kExtraCall);
    QVERIFY(rec_->ended.isEmpty());
    // The new primary goes silent too: the session ends.
    now_ += kEndedMs;
    QVERIFY(QTest::qWaitFor([&] { return !hub_->inSession(); }, kWaitMs));
    QCOMPARE(rec_->ended, QStringList{QStringLiteral("controller_lost")});
}

void TestSessionControllerGone::agentThatHearsNothingJudgesNobody_data() {
    // stalled: the server stands still with the agent's connection open, as
    // one busy with a large message does (or the link behind it); otherwise the
    // agent is offline. unseen: the hub's clock moves on only as the agent
    // hears again, as when its thread was busy all the while it heard nothing
    // and no check ran in that spell.
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("stalled");
    QTest::addColumn<bool>("unseen");
    const QList<QPair<const char*, QString>> modes{{"control", QStringLiteral("control")},
                                                   {"file only", QStringLiteral("file")}};
    for (const auto& m : modes) {
        QTest::addRow("%s, offline", m.first) << m.second << false << false;
        QTest::addRow("%s, server stalled", m.first) << m.second << true << false;
    }
    QTest::newRow("control, offline, unseen") << QStringLiteral("control") << false << true;
    QTest::newRow("control, server stalled, unseen") << QStringLiteral("control") << true << true;
}

// While the agent hears nothing at all (its own signalling down, or connected
// to a server that answers nothing) that time is not a controller's silence.
// Once it hears again, the controller has the whole bound to be heard, and a
// silent one still goes.
void TestSessionControllerGone::agentThatHearsNothingJudgesNobody() {
    QFETCH(QString, mode);
    QFETCH(bool, stalled);
    QFETCH(bool, unseen);
    auto p = env_.peer(env_.nextId('P'));
    QVERIFY(p);
    QVERIFY(call(*p, kSessionCall, mode));
    TestServerFixture& server = env_.server();
    Signaling* sig = agent_->signaling;
    // Hearing nothing for longer than the bound.
    const auto longSilence = [this] { now_ += 2 * kEndedMs; };
    const std::int64_t before = now_;
    if (unseen) {
        QObject::connect(sig, stalled ? &Signaling::answeredAgain : &Signaling::connected, hub_,
                         longSilence, Qt::SingleShotConnection);
    }
    if (stalled) {
        QVERIFY(server.pause());
        // Its keep-alive ping goes unanswered.
        QVERIFY(QTest::qWaitFor([&] { return !sig->isAnswered(); },
                                Signaling::kPingIntervalMs + Signaling::kPongWaitMs + kWaitMs));
        QVERIFY(sig->isConnected());
    } else {
        server.controlPost("/test/ws/accepting", {{"accepting", false}});
        server.controlPost("/test/ws/drop", {{"device_id", agentId_}, {"mode", "abort"}});
        QVERIFY(QTest::qWaitFor([&] { return !sig->isConnected(); }, kWaitMs));
    }
    if (!unseen) {
        now_ += kEndedMs;
        QTest::qWait(1500);
        now_ += kEndedMs;
        QTest::qWait(1500);
    }
    bool kept = hub_->inSession();
    if (stalled) {
        QVERIFY(server.resume());
    } else {
        server.controlPost("/test/ws/accepting", {{"accepting", true}});
        QVERIFY(QTest::qWaitFor([&] { return !server.wsClient(agentId_).isEmpty(); }, kWaitMs));
    }
    QVERIFY(QTest::qWaitFor([&] { return sig->isAnswered(); }, kWaitMs));
    if (unseen) {
        QCOMPARE(now_, before + 2 * kEndedMs);
        QTest::qWait(1500);
        kept = hub_->inSession();
    }
    QVERIFY(kept);
    QVERIFY(rec_->ended.isEmpty());
    // Heard again, and the controller speaks within the bound: kept.
    pass(kKeptMs, p.get());
    QVERIFY(hub_->inSession());
    QVERIFY(rec_->ended.isEmpty());
    // The control: silent from now on, it goes.
    now_ += kEndedMs;
    QVERIFY(QTest::qWaitFor([&] { return !hub_->inSession(); }, kWaitMs));
    QCOMPARE(rec_->ended, QStringList{QStringLiteral("controller_lost")});
}

// The agent's own thread busy for longer than the bound while its link stays
// up with no ping waiting (a large message read in one go, a process that
// stood still): what the controller sent meanwhile is read only afterwards,
// and that time is no silence of the controller's. A controller silent from
// then on still goes.
void TestSessionControllerGone::busyAgentJudgesNobody() {
    QFETCH(QString, mode);
    auto p = env_.peer(env_.nextId('P'));
    QVERIFY(p);
    QVERIFY(call(*p, kSessionCall, mode));
    pass(0, p.get());
    Signaling* sig = agent_->signaling;
    QVERIFY(sig->isAnswered());
    // One task holds the thread past a late check; the hub's clock passes the bound.
    now_ += 2 * kEndedMs;
    std::this_thread::sleep_for(std::chrono::milliseconds(SessionHub::kLateCheckMs + 1000));
    QTest::qWait(1500);
    QVERIFY(sig->isAnswered());
    QVERIFY2(hub_->inSession(), qPrintable(rec_->ended.join(QLatin1Char(' '))));
    QVERIFY(rec_->ended.isEmpty());
    // Heard again, and the controller speaks within the bound: kept.
    pass(kKeptMs, p.get());
    QVERIFY(hub_->inSession());
    // The control: silent from now on, it goes.
    now_ += kEndedMs;
    QVERIFY(QTest::qWaitFor([&] { return !hub_->inSession(); }, kWaitMs));
    QCOMPARE(rec_->ended, QStringList{QStringLiteral("controller_lost")});
}

VEXORA_TEST_DESKTOP_MAIN(TestSessionControllerGone)
#include "tst_SessionControllerGone.moc"
