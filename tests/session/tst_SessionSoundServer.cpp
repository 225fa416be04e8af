// Whole sessions whose sound server misbehaves: two session peer processes
// (the programs' real windows) in network namespaces, each with a PulseAudio
// daemon of its own; the host daemon plays a tone, found at the viewer
// daemon's monitor by its frequency. The host's daemon stands still (SIGSTOP)
// when a session ends or when a call comes, or one side's daemon is killed and
// started again mid-session. The agent keeps answering throughout, the call
// gets its picture whatever the sound server does, and the sound comes back.
#include "tests/session/fixtures/PeersFixture.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/ProcessStall.h"
#include "tests/support/PulseAudioFixture.h"
#include "tests/support/ToneListener.h"
#include "tests/support/TonePlayer.h"

#include <QElapsedTimer>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr double kToneHz = 1000.0;
constexpr int kToneWaitMs = 20000;
// The agent answers a "state" request within this, stall or not. A loaded
// sanitizer build's round trip is tens of ms, a busy machine adds to it; a GUI
// thread held by the sound server is held for the rest of the stall (seconds).
constexpr qint64 kAnswerBoundMs = 3000;
// Sound at the viewer after the daemon came back.
constexpr std::int64_t kBackBoundMs = 5000;
// How long the stalls last: far above the bound, so that a thread that
// waits for the daemon shows.
constexpr int kStallMs = 8000;

const QString kCaptureStarted = QStringLiteral("🔊 系统音频采集已启动");
const QString kCaptureLost = QStringLiteral("⚠ 系统音频采集中断");
const QString kCaptureBack = QStringLiteral("🔊 系统音频采集已恢复");
const QString kPlayerLost = QStringLiteral("⚠ 本机声音播放中断");
const QString kPlayerBack = QStringLiteral("🔊 本机声音播放已恢复");

std::int64_t steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

class TestSessionSoundServer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void agentAnswersWhileItsServerStallsAtTheEnd_data();
    void agentAnswersWhileItsServerStallsAtTheEnd();
    void callWhileTheAgentsServerIsStalled_data();
    void callWhileTheAgentsServerIsStalled();
    void soundComesBackAfterAServerRestart_data();
    void soundComesBackAfterAServerRestart();

private:
    // Host in b on the host daemon, viewer in a on the viewer daemon, both online.
    bool startPeers();
    // Round trips of "state" to the agent for `ms`, or until `done` holds
    // after at least one; the longest round trip.
    qint64 probeAgent(int ms, const std::function<bool()>& done = {});
    // Pictures the viewer decoded so far; -1 when it did not answer.
    qint64 viewerDecoded();
    // The tone at the viewer at or after `sinceMs`; its onset, or -1.
    std::int64_t waitTone(std::int64_t sinceMs, int ms = kToneWaitMs);

    PeersFixture f_;
    PulseAudioFixture hostPulse_;
    PulseAudioFixture viewerPulse_;
    std::unique_ptr<SessionPeerProcess> agent_;
    std::unique_ptr<SessionPeerProcess> ctl_;
    std::unique_ptr<ToneListener> listener_;
    std::unique_ptr<TonePlayer> tone_;
};

void TestSessionSoundServer::initTestCase() {
    VEXORA_SET_UP_OR_SKIP(f_);
    QVERIFY2(hostPulse_.start(), qPrintable(hostPulse_.error()));
    QVERIFY2(viewerPulse_.start(), qPrintable(viewerPulse_.error()));
}

void TestSessionSoundServer::cleanupTestCase() {
    viewerPulse_.stop();
    hostPulse_.stop();
    f_.tearDown();
}

void TestSessionSoundServer::init() {
    QVERIFY(f_.beforeCase());
    // A case that failed half-way may have left a daemon ended.
    for (PulseAudioFixture* p : {&hostPulse_, &viewerPulse_}) {
        if (!p->running())
            QVERIFY2(p->restart(), qPrintable(p->error()));
    }
    listener_ = std::make_unique<ToneListener>();
    QVERIFY2(listener_->start(viewerPulse_.server()), qPrintable(listener_->error()));
    tone_ = std::make_unique<TonePlayer>();
    QVERIFY2(tone_->start(hostPulse_.server(), kToneHz), qPrintable(tone_->error()));
}

void TestSessionSoundServer::cleanup() {
    agent_.reset();
    ctl_.reset();
    f_.afterCase();
    tone_.reset();
    listener_.reset();
}

bool TestSessionSoundServer::startPeers() {
    agent_ =
        f_.startPeerWithPulse(hostPulse_.server(), "agent", "b", {"--password", kPeerPassword});
    ctl_ = f_.startPeerWithPulse(viewerPulse_.server(), "ctl", "a");
    return agent_ && ctl_;
}

qint64 TestSessionSoundServer::probeAgent(int ms, const std::function<bool()>& done) {
    qint64 worst = 0;
    QElapsedTimer total;
    total.start();
    while (total.elapsed() < ms) {
        QElapsedTimer t;
        t.start();
        const QJsonObject s = agent_->state();
        worst = std::max(worst, t.elapsed());
        if (s.isEmpty() || (done && done()))
            break;
        QTest::qWait(100);
    }
    return worst;
}

qint64 TestSessionSoundServer::viewerDecoded() {
    const int from = ctl_->eventCount();
    ctl_->command(peerCommand("stats"));
    const QJsonObject e = ctl_->waitEvent(QStringLiteral("stats"), {}, from);
    return e.isEmpty() ? -1 : e.value("stats").toObject().value("decoded").toInteger();
}

std::int64_t TestSessionSoundServer::waitTone(std::int64_t sinceMs, int ms) {
    std::int64_t onset = -1;
    (void)QTest::qWaitFor(
        [&] {
            onset = listener_->onsetMs(kToneHz, sinceMs);
            return onset >= 0;
        },
        ms);
    return onset;
}

void TestSessionSoundServer::agentAnswersWhileItsServerStallsAtTheEnd_data() {
    QTest::addColumn<bool>("stalled");
    QTest::newRow("stalled") << true;
    QTest::newRow("running (control)") << false;
}

// The session ends (the operator hangs up) two seconds into a stall of the
// agent's daemon: its recording thread sits in a read that only the daemon
// can end. The agent answers all along, the session ends on its side while
// the daemon still stands, and once the daemon runs again the next call has
// sound.
void TestSessionSoundServer::agentAnswersWhileItsServerStallsAtTheEnd() {
    QFETCH(bool, stalled);
    QVERIFY(startPeers());
    QVERIFY(f_.connectPeers(*ctl_, *agent_));
    QVERIFY(agent_->waitFor([&] { return agent_->logged(kCaptureStarted); }));
    QVERIFY2(waitTone(0) >= 0, "no sound before the stall");
    std::unique_ptr<ProcessStall> stall;
    if (stalled) {
        stall = std::make_unique<ProcessStall>(hostPulse_.pid(), 3 * kStallMs);
        QVERIFY(stall->stopped());
    }
    qint64 worst = probeAgent(2000);
    const int from = agent_->eventCount();
    ctl_->command(peerCommand("hangup", {{"reason", "user_close"}}));
    bool ended = false;
    auto endedOnTheAgent = [&] {
        ended = !agent_->waitEvent(QStringLiteral("ended"), {}, from, 0).isEmpty();
        return false;  // the probe goes on for the rest of the stall
    };
    worst = std::max(worst, probeAgent(kStallMs - 2000, endedOnTheAgent));
    stall.reset();
    qInfo("the agent's longest answer: %lld ms", worst);
    QVERIFY2(ended, "the session did not end on the agent's side");
    QVERIFY2(worst < kAnswerBoundMs, qPrintable(QString::number(worst)));
    // The recording thread left behind harms nothing: a new call has sound.
    const std::int64_t againAt = steadyNowMs();
    QVERIFY(f_.connectPeers(*ctl_, *agent_));
    QVERIFY2(waitTone(againAt) >= 0, "no sound in the next session");
    QVERIFY(agent_->running());
}

void TestSessionSoundServer::callWhileTheAgentsServerIsStalled_data() {
    QTest::addColumn<bool>("stalled");
    QTest::newRow("stalled") << true;
    QTest::newRow("running (control)") << false;
}

// A call comes while the agent's daemon stands still: the agent answers
// throughout, the session opens and the picture comes; the sound follows once
// the daemon runs again, and the agent's log says the capture started then,
// once.
void TestSessionSoundServer::callWhileTheAgentsServerIsStalled() {
    QFETCH(bool, stalled);
    QVERIFY(startPeers());
    QVERIFY2(waitTone(0, 1000) < 0, "sound before any session");
    std::unique_ptr<ProcessStall> stall;
    if (stalled) {
        stall = std::make_unique<ProcessStall>(hostPulse_.pid(), 6 * kStallMs);
        QVERIFY(stall->stopped());
    }
    // The agent is asked all along while the call is answered: the stream
    // used to be opened on its GUI thread, which then stood still in the
    // daemon for the library's 30 s.
    const std::int64_t callAt = steadyNowMs();
    const int ctlFrom = ctl_->eventCount();
    const int agentFrom = agent_->eventCount();
    ctl_->command(peerCommand("call", {{"peer", agent_->id()},
                                       {"mode", "control"},
                                       {"password", kPeerPassword},
                                       {"name", QStringLiteral("值班员")}}));
    auto started = [&] {
        return !ctl_->waitEvent(QStringLiteral("started"), {}, ctlFrom, 0).isEmpty() &&
               !agent_->waitEvent(QStringLiteral("started"), {}, agentFrom, 0).isEmpty();
    };
    qint64 worst = probeAgent(kToneWaitMs, [&] { return started() && viewerDecoded() > 0; });
    const std::int64_t pictureMs = steadyNowMs() - callAt;
    QVERIFY2(started(), "the session did not start on both sides");
    QVERIFY2(viewerDecoded() > 0, "no picture");
    // The session goes on with the daemon still standing: no sound yet, and
    // none said to have started.
    worst = std::max(worst, probeAgent(3000));
    qInfo("picture after %lld ms; the agent's longest answer: %lld ms", qint64(pictureMs), worst);
    QVERIFY2(worst < kAnswerBoundMs, qPrintable(QString::number(worst)));
    QVERIFY(ctl_->state().value("in_session").toBool());
    if (stalled) {
        QCOMPARE(listener_->onsetMs(kToneHz, callAt), std::int64_t(-1));
        QVERIFY(!agent_->logged(kCaptureStarted));
    }
    const std::int64_t resumedAt = steadyNowMs();
    stall.reset();
    const std::int64_t onset = waitTone(resumedAt);
    qInfo("sound %lld ms after the daemon ran again", qint64(onset - resumedAt));
    QVERIFY2(onset >= 0, "no sound");
    QVERIFY(agent_->waitFor([&] { return agent_->logged(kCaptureStarted); }));
    QCOMPARE(agent_->logCount(kCaptureStarted), 1);
    QCOMPARE(agent_->logCount(QStringLiteral("系统音频采集启动失败")), 0);
}

void TestSessionSoundServer::soundComesBackAfterAServerRestart_data() {
    QTest::addColumn<bool>("hostSide");
    QTest::addColumn<int>("signal");
    QTest::newRow("agent's daemon killed") << true << int(SIGKILL);
    QTest::newRow("agent's daemon terminated") << true << int(SIGTERM);
    QTest::newRow("controller's daemon killed") << false << int(SIGKILL);
    QTest::newRow("controller's daemon terminated") << false << int(SIGTERM);
    QTest::newRow("no restart (control)") << true << 0;
}

// Mid-session one side's daemon ends and a new one starts on its socket 2 s
// later (the host's tone is played again on a new host daemon; the test's
// listener listens again on a new viewer daemon). The side's stream is
// opened anew: sound at the viewer within seconds of the restart, and that
// side's log says the loss once and the return once; the other side says
// nothing.
void TestSessionSoundServer::soundComesBackAfterAServerRestart() {
    QFETCH(bool, hostSide);
    QFETCH(int, signal);
    QVERIFY(startPeers());
    QVERIFY(f_.connectPeers(*ctl_, *agent_));
    QVERIFY(agent_->waitFor([&] { return agent_->logged(kCaptureStarted); }));
    QVERIFY2(waitTone(0) >= 0, "no sound before the restart");
    PulseAudioFixture& daemon = hostSide ? hostPulse_ : viewerPulse_;
    if (signal != 0) {
        QVERIFY2(daemon.end(signal), qPrintable(daemon.error()));
        if (hostSide)
            tone_.reset();
        else
            listener_.reset();
    }
    QTest::qWait(2000);
    const std::int64_t restartAt = steadyNowMs();
    if (signal != 0) {
        QVERIFY2(daemon.restart(), qPrintable(daemon.error()));
        if (hostSide) {
            tone_ = std::make_unique<TonePlayer>();
            QVERIFY2(tone_->start(hostPulse_.server(), kToneHz), qPrintable(tone_->error()));
        } else {
            listener_ = std::make_unique<ToneListener>();
            QVERIFY2(listener_->start(viewerPulse_.server()), qPrintable(listener_->error()));
        }
    }
    const std::int64_t onset = waitTone(restartAt);
    qInfo("sound at the viewer %lld ms after the restart", qint64(onset - restartAt));
    QVERIFY2(onset >= 0, "no sound after the restart");
    QVERIFY2(onset - restartAt < kBackBoundMs, qPrintable(QString::number(onset - restartAt)));
    SessionPeerProcess& side = hostSide ? *agent_ : *ctl_;
    SessionPeerProcess& other = hostSide ? *ctl_ : *agent_;
    const QString lost = hostSide ? kCaptureLost : kPlayerLost;
    const QString back = hostSide ? kCaptureBack : kPlayerBack;
    const int expected = signal != 0 ? 1 : 0;
    if (expected)
        QVERIFY(side.waitFor([&] { return side.logged(back); }));
    QTest::qWait(2500);  // a second loss or return would be said by now
    for (const QJsonObject& e : side.eventsNamed(QStringLiteral("log"))) {
        const QString line = e.value("line").toString();
        if (line.contains(QStringLiteral("音频")) || line.contains(QStringLiteral("声音")))
            qInfo("%s", qPrintable(line));
    }
    QCOMPARE(side.logCount(lost), expected);
    QCOMPARE(side.logCount(back), expected);
    for (const QString& line : {kCaptureLost, kCaptureBack, kPlayerLost, kPlayerBack})
        QCOMPARE(other.logCount(line), 0);
    QVERIFY(ctl_->state().value("in_session").toBool());
}

VEXORA_TEST_DESKTOP_MAIN(TestSessionSoundServer)
#include "tst_SessionSoundServer.moc"
