// The host's sound in whole sessions: two session peer processes in network
// namespaces, each with a PulseAudio daemon of its own. A tone played on the
// host daemon's default sink must come out of the viewer daemon's sink, found
// at the viewer's monitor by its frequency.
#include "core/p2p/P2PState.h"
#include "tests/session/fixtures/PeersFixture.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/PulseAudioFixture.h"
#include "tests/support/ToneListener.h"
#include "tests/support/TonePlayer.h"

#include <QJsonArray>
#include <QtTest>

#include <chrono>
#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

// Onset of a tone at the viewer after it started at the host: catches seconds
// of buffering, not speed (that is the benchmark's). Under a sanitizer build of
// the whole suite the direct path alone has taken 1.2 s, and relayed blocks
// share the signalling connection with the video, whose backlog (up to
// 512 KiB) may sit ahead of them.
constexpr std::int64_t kOnsetBoundMs = 3000;
constexpr int kToneWaitMs = 20000;
// What a viewer holds ahead of its sound device, in 20 ms blocks: its
// player's queue (100 ms), the device's own buffer (80 ms) and the block the
// player's thread is writing. Of a burst, no more than this is played.
constexpr int kViewerHeldBlocks = 5 + 4 + 1;

std::int64_t steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Audio frames that the server relayed to `to`: kind and size of each.
QList<QPair<int, int>> relayedAudio(TestServerFixture& server, const QString& to) {
    QList<QPair<int, int>> out;
    const QJsonArray frames = server.controlGet(QStringLiteral("/test/ws/frames"))
                                  .value(QLatin1String("frames"))
                                  .toArray();
    for (const QJsonValue& v : frames) {
        const QJsonObject f = v.toObject();
        const QByteArray data =
            QByteArray::fromBase64(f.value(QLatin1String("data")).toString().toLatin1());
        if (f.value(QLatin1String("to")).toString() != to || data.size() < 11)
            continue;
        const int kind = std::uint8_t(data.at(10));
        if (kind == 0x10 || kind == 0x11)
            out.append({kind, int(data.size()) - 10});
    }
    return out;
}

int relayedVideo(TestServerFixture& server, const QString& to) {
    int n = 0;
    const QJsonArray frames = server.controlGet(QStringLiteral("/test/ws/frames"))
                                  .value(QLatin1String("frames"))
                                  .toArray();
    for (const QJsonValue& v : frames) {
        const QJsonObject f = v.toObject();
        const QByteArray head =
            QByteArray::fromBase64(f.value(QLatin1String("data")).toString().left(16).toLatin1());
        n += f.value(QLatin1String("to")).toString() == to && head.size() > 10 && head.at(10) == 2;
    }
    return n;
}

int logCount(SessionPeerProcess& peer, const QString& part) {
    int n = 0;
    for (const QJsonObject& e : peer.eventsNamed(QStringLiteral("log")))
        n += e.value(QLatin1String("line")).toString().contains(part);
    return n;
}

QJsonObject hostAudio(SessionPeerProcess& agent) {
    return peerWindow(agent.state()).value(QLatin1String("audio")).toObject();
}

}  // namespace

class TestSessionAudio : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void toneReachesTheViewer_data();
    void toneReachesTheViewer();
    void defaultSourceIsNotSent();
    void extraControllersGetNoAudio();
    void promotedControllerGetsTheAudio();
    void serverStoppedOnTheRelayPath();
    void closingStopsTheAudio();

private:
    // A peer whose sound goes to (or comes from) `pulse`; null: no sound server.
    std::unique_ptr<SessionPeerProcess> startPeer(PulseAudioFixture* pulse, const char* role,
                                                  const char* ns, const QStringList& extra = {});
    // Host in b on the host daemon, viewer in a on the viewer daemon, connected;
    // with `relay` all UDP is dropped, so media goes through signalling.
    // Empty when ready, else what failed.
    QString startSession(bool relay, const QStringList& viewerArgs = {});
    bool dropAllUdp(bool drop);
    // Plays `hz` on the host daemon's default sink and waits for it at the
    // viewer; the onset delay in ms, or -1 when it never came.
    std::int64_t playAndHear(double hz, ToneListener& listener, TonePlayer& tone);

    PeersFixture f_;
    PulseAudioFixture hostPulse_;
    PulseAudioFixture viewerPulse_;
    std::unique_ptr<SessionPeerProcess> agent_;
    std::unique_ptr<SessionPeerProcess> ctl_;
};

void TestSessionAudio::initTestCase() {
    VEXORA_SET_UP_OR_SKIP(f_);
    QVERIFY2(hostPulse_.start(), qPrintable(hostPulse_.error()));
    QVERIFY2(viewerPulse_.start(), qPrintable(viewerPulse_.error()));
}

void TestSessionAudio::cleanupTestCase() {
    viewerPulse_.stop();
    hostPulse_.stop();
    f_.tearDown();
}

void TestSessionAudio::init() {
    QVERIFY(f_.beforeCase());
    QVERIFY(dropAllUdp(false));
}

void TestSessionAudio::cleanup() {
    agent_.reset();
    ctl_.reset();
    f_.afterCase();
    dropAllUdp(false);
    if (f_.server().paused())
        f_.server().resume();
}

bool TestSessionAudio::dropAllUdp(bool drop) {
    for (const QString& ns : {f_.net().a(), f_.net().b()}) {
        // The loss chain, emptied; then one rule that drops every datagram.
        if (!f_.net().setUdpLoss(ns, 0) ||
            (drop &&
             !f_.net().nft(ns, QStringLiteral("add rule inet vxloss in meta l4proto udp drop"))))
            return false;
    }
    return true;
}

std::unique_ptr<SessionPeerProcess> TestSessionAudio::startPeer(PulseAudioFixture* pulse,
                                                                const char* role, const char* ns,
                                                                const QStringList& extra) {
    const QByteArray saved = qgetenv("PULSE_SERVER");
    if (pulse)
        qputenv("PULSE_SERVER", pulse->server().toUtf8());
    auto p = f_.startPeer(role, ns, extra);
    qputenv("PULSE_SERVER", saved);
    return p;
}

QString TestSessionAudio::startSession(bool relay, const QStringList& viewerArgs) {
    if (relay && !dropAllUdp(true))
        return QStringLiteral("nft: ") + f_.net().error();
    agent_ = startPeer(&hostPulse_, "agent", "b", {"--password", kPeerPassword});
    ctl_ = startPeer(&viewerPulse_, "ctl", "a", viewerArgs);
    if (!agent_ || !ctl_)
        return QStringLiteral("a peer did not come online");
    if (!f_.connectPeers(*ctl_, *agent_))
        return QStringLiteral("the call did not start");
    // The host records from the start; its log says so.
    if (!agent_->waitFor([&] { return agent_->logged(QStringLiteral("🔊 系统音频采集已启动")); }))
        return QStringLiteral("the host's audio did not start");
    if (relay)
        return {};
    auto connected = [](const QJsonObject& s) {
        return peerWindow(s).value("p2p").toInt() == int(P2PState::Connected);
    };
    if (!connected(agent_->waitState(connected, kPeerWaitMs)) ||
        !connected(ctl_->waitState(connected, kPeerWaitMs)))
        return QStringLiteral("the direct link did not connect");
    return {};
}

std::int64_t TestSessionAudio::playAndHear(double hz, ToneListener& listener, TonePlayer& tone) {
    if (!tone.start(hostPulse_.server(), hz))
        return -1;
    std::int64_t onset = -1;
    const bool heard = QTest::qWaitFor(
        [&] {
            onset = tone.startedMs() > 0 ? listener.onsetMs(hz, tone.startedMs()) : -1;
            return onset >= 0;
        },
        kToneWaitMs);
    return heard ? onset - tone.startedMs() : -1;
}

void TestSessionAudio::toneReachesTheViewer_data() {
    QTest::addColumn<bool>("relay");
    QTest::addColumn<bool>("opus");
    QTest::newRow("Opus, direct") << false << true;
    QTest::newRow("Opus, relayed") << true << true;
    QTest::newRow("PCM, direct") << false << false;
}

void TestSessionAudio::toneReachesTheViewer() {
    QFETCH(bool, relay);
    QFETCH(bool, opus);
    QCOMPARE(startSession(relay, opus ? QStringList{} : QStringList{"--no-opus"}), QString());
    ToneListener listener;
    QVERIFY2(listener.start(viewerPulse_.server()), qPrintable(listener.error()));
    TonePlayer tone;
    const std::int64_t delay = playAndHear(1000.0, listener, tone);
    QVERIFY2(delay >= 0, "the tone never reached the viewer's sink");
    QVERIFY2(delay < kOnsetBoundMs, qPrintable(QString::number(delay)));
    // Blocks recorded before the viewer's features arrived, or before the
    // link connected, went as PCM or through the relay: count from here on.
    const QJsonObject at = hostAudio(*agent_);
    const int relayedBefore = int(relayedAudio(f_.server(), ctl_->id()).size());
    QTRY_VERIFY_WITH_TIMEOUT(listener.blocksWith(1000.0, tone.startedMs()) >= 25, kToneWaitMs);
    QVERIFY(std::abs(listener.lastFrequency(4800) - 1000.0) <= 10.0);
    const QJsonObject now = hostAudio(*agent_);
    auto grew = [&](const char* key) { return now.value(key).toInt() > at.value(key).toInt(); };
    QCOMPARE(grew("opus"), opus);
    QCOMPARE(grew("pcm"), !opus);
    QCOMPARE(grew("relayed"), relay);
    QCOMPARE(grew("direct"), !relay);
    if (!opus) {
        QCOMPARE(now.value("opus").toInt(), 0);
        QCOMPARE(now.value("bytes").toInt(), 1929);
    }
    const QList<QPair<int, int>> viaServer = relayedAudio(f_.server(), ctl_->id());
    QCOMPARE(viaServer.size() > relayedBefore, relay);
    for (int i = relayedBefore; i < viaServer.size(); ++i)
        QCOMPARE(viaServer[i].first, opus ? 0x11 : 0x10);
}

// The capture is the system's sound (the default sink's monitor), not the
// microphone: a tone on the default source stays at the host.
void TestSessionAudio::defaultSourceIsNotSent() {
    QByteArray module;
    QVERIFY2(hostPulse_.pactl({"load-module", "module-null-sink", "sink_name=vexora_test_micsink",
                               "rate=48000", "channels=1", "format=float32le"},
                              &module),
             qPrintable(hostPulse_.error()));
    auto restore = qScopeGuard([this, module] {
        hostPulse_.pactl({"set-default-source", PulseAudioFixture::kMicName});
        hostPulse_.pactl({"unload-module", QString::fromLatin1(module.trimmed())});
    });
    QVERIFY(hostPulse_.pactl({"set-default-source", "vexora_test_micsink.monitor"}));
    QCOMPARE(startSession(false), QString());
    TonePlayer mic;
    QVERIFY2(mic.start(hostPulse_.server(), 3200.0, "vexora_test_micsink"),
             qPrintable(mic.error()));
    ToneListener listener;
    QVERIFY(listener.start(viewerPulse_.server()));
    TonePlayer tone;
    QVERIFY(playAndHear(1000.0, listener, tone) >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(listener.blocksWith(1000.0, tone.startedMs()) >= 25, kToneWaitMs);
    QCOMPARE(listener.blocksWith(3200.0, 0), 0);
    QVERIFY(hostAudio(*agent_).value("opus").toInt() > 0);
}

void TestSessionAudio::extraControllersGetNoAudio() {
    QCOMPARE(startSession(false), QString());
    auto extra = startPeer(nullptr, "ctl", "a");
    QVERIFY(extra && f_.joinPeers(*extra, *agent_));
    ToneListener listener;
    QVERIFY(listener.start(viewerPulse_.server()));
    TonePlayer tone;
    QVERIFY(playAndHear(1000.0, listener, tone) >= 0);
    // The extra controller does get the picture, through the relay.
    QTRY_VERIFY_WITH_TIMEOUT(relayedVideo(f_.server(), extra->id()) > 0, kToneWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(listener.blocksWith(1000.0, tone.startedMs()) >= 25, kToneWaitMs);
    QCOMPARE(peerWindow(extra->state()).value("audio_frames").toInt(), 0);
    QVERIFY(relayedAudio(f_.server(), extra->id()).isEmpty());
    f_.keep(std::move(extra));
}

// Relayed, so the sound follows the primary's id; both viewers play into the
// viewer daemon, but only the primary gets sound.
void TestSessionAudio::promotedControllerGetsTheAudio() {
    QCOMPARE(startSession(true), QString());
    auto extra = startPeer(&viewerPulse_, "ctl", "a");
    QVERIFY(extra && f_.joinPeers(*extra, *agent_));
    ToneListener listener;
    QVERIFY(listener.start(viewerPulse_.server()));
    TonePlayer tone;
    QVERIFY(playAndHear(1000.0, listener, tone) >= 0);
    QCOMPARE(peerWindow(extra->state()).value("audio_frames").toInt(), 0);
    // The primary leaves mid-tone.
    ctl_->command(peerCommand("hangup", {{"reason", "user_close"}}));
    QVERIFY(agent_->waitFor([&] { return agent_->logged(QStringLiteral("促升为新 primary")); }));
    const std::int64_t promotedAt = steadyNowMs();
    QTRY_VERIFY_WITH_TIMEOUT(peerWindow(extra->state()).value("audio_frames").toInt() > 0,
                             kToneWaitMs);
    // The old primary's player is closed: what the viewer daemon plays now is
    // the promoted one's.
    QTRY_VERIFY2_WITH_TIMEOUT(listener.onsetMs(1000.0, promotedAt + 200) >= 0,
                              "the promoted controller plays no sound", kToneWaitMs);
    QVERIFY(!relayedAudio(f_.server(), extra->id()).isEmpty());
    f_.keep(std::move(extra));
}

// While the server is stopped, the host stops relaying sound once the primary
// no longer answers its latency probe; the few blocks held up on the way are
// dropped by the viewer after the resume, so a new tone is heard soon instead
// of after the whole stall.
void TestSessionAudio::serverStoppedOnTheRelayPath() {
    QCOMPARE(startSession(true), QString());
    ToneListener listener;
    QVERIFY(listener.start(viewerPulse_.server()));
    TonePlayer first;
    QVERIFY(playAndHear(1000.0, listener, first) >= 0);
    // The rule needs one answer to the probe first: a primary that never
    // answered is never judged stalled. Under load the first answer can come
    // after the tone does.
    QVERIFY(agent_->waitFor(
        [&] { return agent_->logged(QStringLiteral("中转链路 RTT 探测生效")); }));
    const QJsonObject sentBefore = hostAudio(*agent_);
    const int heardBefore = peerWindow(ctl_->state()).value("audio_frames").toInt();
    QVERIFY(f_.server().pause());
    QTest::qWait(10000);  // the period under test: 500 blocks
    first.stop();
    const QJsonObject atResume = hostAudio(*agent_);
    QVERIFY(f_.server().resume());
    // What went onto the socket during the stall leaves the host only now.
    auto onTheSocket = [](const QJsonObject& a) {
        return a.value("relayed").toInt() - a.value("relay_dropped").toInt();
    };
    const int leftLater = onTheSocket(atResume) - onTheSocket(sentBefore);
    const std::int64_t resumedAt = steadyNowMs();
    TonePlayer second;
    const std::int64_t delay = playAndHear(2000.0, listener, second);
    const QJsonObject sentAfter = hostAudio(*agent_);
    const QJsonObject viewer = peerWindow(ctl_->state());
    const int arrivedLater = viewer.value("audio_frames").toInt() - heardBefore;
    const int heldUpHeard = listener.blocksWith(1000.0, resumedAt);
    qInfo(
        "host put %d blocks on the socket during the stall and relayed %d from the stop on; the "
        "viewer got %d blocks after the resume, dropped %d and played %d blocks of the held-up "
        "tone; new tone heard %lld ms after it started (%lld ms after the resume)",
        leftLater, sentAfter.value("relayed").toInt() - sentBefore.value("relayed").toInt(),
        arrivedLater, viewer.value("audio_dropped").toInt(), heldUpHeard, qint64(delay),
        qint64(listener.onsetMs(2000.0, resumedAt) - resumedAt));
    // Far fewer than the stall's 500 blocks leave later: at most half. The
    // stall's bytes sit in kernel buffers, most in the server's receive
    // buffer, where no byte count on the host sees them; the primary's
    // silence to the latency probe stops the sound instead.
    const int pauses = logCount(*agent_, QStringLiteral("中转音频暂停"));
    if (leftLater >= 250 || pauses == 0) {
        for (const QJsonObject& e : agent_->eventsNamed(QStringLiteral("log")))
            qInfo("host: %s", qPrintable(e.value(QLatin1String("line")).toString()));
    }
    QVERIFY2(leftLater < 250, qPrintable(QString::number(leftLater)));
    QVERIFY(atResume.value("relay_dropped").toInt() > sentBefore.value("relay_dropped").toInt());
    // The held-up backlog can stall the way again once after the resume.
    QVERIFY(pauses >= 1);
    QVERIFY(logCount(*agent_, QStringLiteral("中转音频继续")) >= 1);
    QVERIFY2(delay >= 0, "no new tone after the resume");
    // The new tone is not queued behind the stall's sound. The held-up blocks
    // reach the viewer as a burst, ahead of every block sent after the
    // resume; of it, the viewer plays what it holds ahead of the device and
    // drops the rest. A loaded machine may split the burst once (the viewer
    // held up mid-burst takes the next block as one at its pace, and its
    // queue fills once more): twice that at most, where a viewer that played
    // the stall's sound would play nearly all of the blocks that left later.
    // How soon in time the new tone follows is a matter of the machine's
    // speed (the server first drains the video and signalling held up with
    // it), which the audio bench measures.
    QVERIFY2(heldUpHeard <= 2 * kViewerHeldBlocks,
             qPrintable(QStringLiteral("%1 blocks of the held-up tone played, %2 left later")
                            .arg(heldUpHeard)
                            .arg(leftLater)));
    QVERIFY(viewer.value("audio_dropped").toInt() > 0);
    // After the burst the viewer plays at the pace again: the new tone goes
    // on, not dropped as if it were part of the burst.
    QTRY_VERIFY_WITH_TIMEOUT(listener.blocksWith(2000.0, resumedAt) >= 25, kToneWaitMs);
}

// After close the recording thread has ended: no block is sent any more, none after the bye.
void TestSessionAudio::closingStopsTheAudio() {
    QCOMPARE(startSession(true), QString());
    ToneListener listener;
    QVERIFY(listener.start(viewerPulse_.server()));
    TonePlayer tone;
    QVERIFY(playAndHear(1000.0, listener, tone) >= 0);
    const int from = agent_->eventCount();
    agent_->command(peerCommand("close"));
    QVERIFY(!agent_->waitEvent("done", {}, from).isEmpty());
    // The bye leaves on the same socket after the last block: once the server has it,
    // every block sent before the close has reached it too (a busy server reads late).
    QTRY_VERIFY_WITH_TIMEOUT(
        !serverReceived(f_.server(), agent_->id(), QStringLiteral("bye")).isEmpty(), kToneWaitMs);
    const int atClose = int(relayedAudio(f_.server(), ctl_->id()).size());
    QTest::qWait(1000);
    QCOMPARE(int(relayedAudio(f_.server(), ctl_->id()).size()), atClose);
}

VEXORA_TEST_DESKTOP_MAIN(TestSessionAudio)
#include "tst_SessionAudio.moc"
