// A hostile host's audio frames against a live controller: two session peer
// processes in network namespaces, each with a PulseAudio daemon of its own,
// the media relayed by the test server, and a raw signalling client that
// sends the viewer audio frames no host of this system writes (sound at odd
// rates, frames announcing seconds of sound, a rate change on every frame).
// The viewer's GUI thread keeps answering, the frames are counted as refused,
// and the host's own sound is still heard afterwards.
#include "core/p2p/P2PState.h"
#include "tests/session/fixtures/PeersFixture.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/PulseAudioFixture.h"
#include "tests/support/ToneListener.h"
#include "tests/support/TonePlayer.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kToneWaitMs = 20000;
// What "answers" means for the probe below: far above a loaded sanitizer
// build's round trip, far below the seconds a blocked GUI thread took.
constexpr qint64 kAnswerBoundMs = 5000;

// Audio header: rate / 100 (u16 LE), channels, bits, sample frames (u32 LE).
QByteArray audioFrame(int rateField, int channels, const QByteArray& payload) {
    QByteArray f(9, '\0');
    f[0] = 0x10;
    f[1] = char(rateField & 0xFF);
    f[2] = char(rateField >> 8);
    f[3] = char(channels);
    f[4] = 16;
    const int frames = int(payload.size()) / (2 * std::max(channels, 1));
    for (int i = 0; i < 4; ++i)
        f[5 + i] = char((frames >> (8 * i)) & 0xFF);
    return f + payload;
}

qint64 windowCount(const QJsonObject& state, const char* key) {
    return peerWindow(state).value(QLatin1String(key)).toInteger();
}

}  // namespace

class TestSessionHostileAudio : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init() { QVERIFY(f_.beforeCase()); }
    void cleanup();
    void hostileFramesDoNotHoldTheViewer_data();
    void hostileFramesDoNotHoldTheViewer();

private:
    QString startSession();
    // Round trips of "state" to the viewer until `done` holds for a state or
    // `ms` pass; the longest round trip (the GUI thread's worst gap).
    qint64 probe(const std::function<bool(const QJsonObject&)>& done, int ms, QJsonObject* last);
    std::int64_t playAndHear(double hz, ToneListener& listener, TonePlayer& tone);

    PeersFixture f_;
    PulseAudioFixture hostPulse_;
    PulseAudioFixture viewerPulse_;
    std::unique_ptr<SessionPeerProcess> agent_;
    std::unique_ptr<SessionPeerProcess> ctl_;
};

void TestSessionHostileAudio::initTestCase() {
    VEXORA_SET_UP_OR_SKIP(f_);
    QVERIFY2(hostPulse_.start(), qPrintable(hostPulse_.error()));
    QVERIFY2(viewerPulse_.start(), qPrintable(viewerPulse_.error()));
}

void TestSessionHostileAudio::cleanupTestCase() {
    viewerPulse_.stop();
    hostPulse_.stop();
    f_.tearDown();
}

void TestSessionHostileAudio::cleanup() {
    agent_.reset();
    ctl_.reset();
    f_.afterCase();
}

QString TestSessionHostileAudio::startSession() {
    agent_ =
        f_.startPeerWithPulse(hostPulse_.server(), "agent", "b", {"--password", kPeerPassword});
    ctl_ = f_.startPeerWithPulse(viewerPulse_.server(), "ctl", "a");
    if (!agent_ || !ctl_)
        return QStringLiteral("a peer did not come online");
    if (!f_.connectPeers(*ctl_, *agent_))
        return QStringLiteral("the call did not start");
    if (!agent_->waitFor([&] { return agent_->logged(QStringLiteral("🔊 系统音频采集已启动")); }))
        return QStringLiteral("the host's audio did not start");
    return {};
}

qint64 TestSessionHostileAudio::probe(const std::function<bool(const QJsonObject&)>& done, int ms,
                                      QJsonObject* last) {
    qint64 worst = 0;
    QElapsedTimer total;
    total.start();
    for (;;) {
        QElapsedTimer t;
        t.start();
        const QJsonObject s = ctl_->state();
        worst = std::max(worst, t.elapsed());
        *last = s;
        if (s.isEmpty() || done(s) || total.elapsed() > ms)
            return worst;
        QTest::qWait(20);
    }
}

std::int64_t TestSessionHostileAudio::playAndHear(double hz, ToneListener& listener,
                                                  TonePlayer& tone) {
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

void TestSessionHostileAudio::hostileFramesDoNotHoldTheViewer_data() {
    QTest::addColumn<QList<QByteArray>>("frames");
    QTest::addColumn<int>("gapMs");
    const QByteArray zeros8k(8192, '\0');
    // 4096 samples at 100 Hz: 41 s of sound in one frame.
    QTest::newRow("100 Hz, 8 KiB") << QList<QByteArray>{audioFrame(1, 1, zeros8k)} << 0;
    // At the rate the system sends, but 11 s of sound in one frame.
    QTest::newRow("48 kHz, 1 MiB")
        << QList<QByteArray>{audioFrame(480, 1, QByteArray(1 << 20, '\0'))} << 0;
    // 8 KiB each (a quarter or half a second), every one at another rate.
    QList<QByteArray> changing;
    for (int i = 0; i < 250; ++i)
        changing.append(audioFrame(i % 2 == 0 ? 80 : 160, 1, zeros8k));
    QTest::newRow("rate change on every frame") << changing << 20;
    // More channels than the system sends: 20 ms at 48 kHz in 8 channels.
    QTest::newRow("8 channels") << QList<QByteArray>{audioFrame(480, 8,
                                                                QByteArray(960 * 8 * 2, '\0'))}
                                << 0;
}

void TestSessionHostileAudio::hostileFramesDoNotHoldTheViewer() {
    QFETCH(QList<QByteArray>, frames);
    QFETCH(int, gapMs);
    QCOMPARE(startSession(), QString());
    ToneListener listener;
    QVERIFY2(listener.start(viewerPulse_.server()), qPrintable(listener.error()));
    // Honest sound first: the player is open and playing when the attack comes.
    TonePlayer before;
    QVERIFY2(playAndHear(1000.0, listener, before) >= 0, "the host's tone never came");
    before.stop();

    SignalPeer raw(QStringLiteral("Z") + ctl_->id().mid(1));
    QVERIFY(raw.connectTo(f_.server()));
    const QByteArray envelope = QByteArray(1, char(0xFE)) + ctl_->id().toUtf8();
    const qint64 refusedBefore = windowCount(ctl_->state(), "audio_refused");
    int sent = 0;
    QTimer pace;
    QObject::connect(&pace, &QTimer::timeout, [&] {
        if (sent < frames.size())
            raw.signaling().sendBinary(envelope + frames.at(sent++));
    });
    if (gapMs > 0) {
        pace.start(gapMs);
    } else {
        for (const QByteArray& f : frames)
            raw.signaling().sendBinary(envelope + f);
        sent = int(frames.size());
    }
    QVERIFY(serverFlushed(f_.server(), raw.signaling()) || sent < frames.size());
    QJsonObject last;
    const qint64 worst = probe(
        [&](const QJsonObject& s) {
            return sent == frames.size() &&
                   windowCount(s, "audio_refused") >= refusedBefore + frames.size();
        },
        30000, &last);
    pace.stop();
    qInfo("%lld hostile frames; the viewer's longest answer meanwhile: %lld ms", qint64(sent),
          worst);
    QVERIFY2(!last.isEmpty(), "the viewer did not answer");
    QVERIFY2(worst < kAnswerBoundMs, qPrintable(QString::number(worst)));
    // Every hostile frame was refused, none reached the sound device.
    QCOMPARE(windowCount(last, "audio_refused") - refusedBefore, qint64(frames.size()));
    // Logged once, however many came.
    auto refusalLines = [&] {
        int n = 0;
        for (const QJsonObject& e : ctl_->eventsNamed("log"))
            n += e.value("line").toString().contains(QStringLiteral("不支持的音频帧")) ? 1 : 0;
        return n;
    };
    QVERIFY(ctl_->waitFor([&] { return refusalLines() >= 1; }));
    QCOMPARE(refusalLines(), 1);
    // The host's own sound still plays, in time.
    TonePlayer after;
    const std::int64_t delay = playAndHear(2000.0, listener, after);
    qInfo("the host's tone after the attack: heard after %lld ms", qint64(delay));
    QVERIFY2(delay >= 0, "the host's tone was not heard after the attack");
    QVERIFY(ctl_->running());
}

VEXORA_TEST_DESKTOP_MAIN(TestSessionHostileAudio)
#include "tst_SessionHostileAudio.moc"
