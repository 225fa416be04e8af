// The viewer's audio playback into a private PulseAudio daemon: what the
// viewer plays is found at the sink's monitor by its frequency, and closing
// the viewer never waits for a stalled daemon.
#include "core/SteadyClock.h"
#include "media/codec/OpusEncoderWrap.h"
#include "session/MediaFrame.h"
#include "session/viewer/ViewerMedia.h"
#include "tests/support/ProcessStall.h"
#include "tests/support/PulseAudioFixture.h"
#include "tests/support/TestMain.h"
#include "tests/support/ToneListener.h"
#include "tests/support/ToneMath.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>
#include <vector>

using namespace vexora;
using namespace vexora::test;

namespace {

// How long a stalled sound daemon stands still.
constexpr int kStallMs = 20000;
constexpr int kBlock = 960;
// The tone under test, fed at its pace: four seconds.
constexpr int kMeasuredBlocks = 200;
// Tones of their own before and after it, each fed until the sink has played
// a few of its blocks (at most ten seconds).
constexpr double kLeadHz = 1500.0;
constexpr double kTailHz = 2500.0;
constexpr int kMarkerHeard = 3;
constexpr int kMaxMarkerBlocks = 500;

// One 20 ms audio frame of `hz`: mono PCM, Opus, or stereo PCM whose right
// channel is the left one times `right`.
QByteArray frame(const QString& kind, double hz, double& phase, float right,
                 OpusEncoderWrap* opus) {
    const std::vector<float> mono = sine(kBlock, hz, 0.5f, phase);
    if (kind == QLatin1String("opus") && opus) {
        std::vector<std::uint8_t> packet;
        opus->encode(mono.data(), kBlock, packet);
        return MediaFrame::audio(MediaKind::Opus, 48000, 1, 16, kBlock, packet.data(),
                                 packet.size());
    }
    if (kind == QLatin1String("pcm"))
        return MediaFrame::pcm(mono.data(), kBlock, 1, 48000);
    std::vector<float> stereo;
    for (float s : mono)
        stereo.insert(stereo.end(), {s, s * right});
    return MediaFrame::pcm(stereo.data(), kBlock, 2, 48000);
}

void feed(ViewerMedia& media, const QByteArray& f) {
    media.handleMediaFrame(reinterpret_cast<const std::uint8_t*>(f.constData()), int(f.size()),
                           false);
}

// Frame `i` of a stream that began at `start`, at its own pace (20 ms each).
void waitTurn(std::int64_t start, int i) {
    const std::int64_t due = start + 20 * std::int64_t(i);
    while (steadyMs() < due)
        QTest::qWait(int(due - steadyMs()));
}

// Feeds frames on one schedule, 20 ms a block, kept whatever a feed call
// cost: a feeder held up catches up at once, as a network would.
struct PacedFeeder {
    ViewerMedia& media;
    std::int64_t start = steadyMs();
    int fed = 0;
    void next(const QByteArray& f) {
        waitTurn(start, fed++);
        feed(media, f);
    }
    // Mono PCM of `hz` until the sink has played a few blocks of it; false
    // when it never did.
    bool untilHeard(double hz, const ToneListener& listener) {
        double phase = 0.0;
        for (int i = 0; i < kMaxMarkerBlocks && listener.blocksWith(hz, start) < kMarkerHeard; ++i)
            next(frame(QStringLiteral("pcm"), hz, phase, 1.0f, nullptr));
        return listener.blocksWith(hz, start) >= kMarkerHeard;
    }
};

}  // namespace

class TestViewerAudio : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase() { pulse_.stop(); }
    void framesArePlayed_data();
    void framesArePlayed();
    void burstIsDroppedNotPlayedLate();
    void closingDoesNotWaitForAStalledDaemon();

private:
    PulseAudioFixture pulse_;
};

void TestViewerAudio::initTestCase() {
    QVERIFY2(pulse_.start(), qPrintable(pulse_.error()));
    // The daemon's first playback with its monitor recorded stalls once (near
    // 2 s here) while its sink starts; the cases below must not start on that.
    ToneListener listener;
    QVERIFY(listener.start(pulse_.server()));
    ViewerMedia media([] { return steadyMs(); }, {});
    const std::vector<float> silence(kBlock, 0.0f);
    const QByteArray f = MediaFrame::pcm(silence.data(), kBlock, 1, 48000);
    const std::int64_t start = steadyMs();
    for (int i = 0; i < 10; ++i) {
        waitTurn(start, i);
        feed(media, f);
    }
}

void TestViewerAudio::framesArePlayed_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<float>("right");
    QTest::addColumn<bool>("audible");
    QTest::newRow("PCM") << "pcm" << 1.0f << true;
    QTest::newRow("Opus") << "opus" << 1.0f << true;
    // Not downmixed, the stereo pairs would play as a 500 Hz tone at half speed.
    QTest::newRow("stereo PCM, same channels") << "stereo" << 1.0f << true;
    QTest::newRow("stereo PCM, opposite channels") << "stereo" << -1.0f << false;
}

void TestViewerAudio::framesArePlayed() {
    QFETCH(QString, kind);
    QFETCH(float, right);
    QFETCH(bool, audible);
    ToneListener listener;
    QVERIFY2(listener.start(pulse_.server()), qPrintable(listener.error()));
    auto opus = OpusEncoderWrap::create(64000);
    QVERIFY(opus);
    ViewerMedia media([] { return steadyMs(); }, {});
    PacedFeeder feeder{media};
    // A lead-in tone of its own until the sink plays it: the player's stream
    // is open and playing (a new stream's start has held the daemon up for
    // 2 s here), so the blocks under test are not lost to its start.
    QVERIFY2(feeder.untilHeard(kLeadHz, listener), "the lead-in was never played");
    const int leadIn = feeder.fed;
    const std::uint64_t droppedBefore = media.audioDropped();
    double phase = 0.0;
    for (int i = 0; i < kMeasuredBlocks; ++i)
        feeder.next(frame(kind, 1000.0, phase, right, opus.get()));
    // Not a tone, nor any other sound: what the sink played last is the
    // blocks under test (the lead-in ended four seconds before).
    const double rmsAtEnd = listener.lastRms(4800);
    // A closing tone until the sink plays it: the player keeps the order, so
    // every block before it has been through the device by then.
    QVERIFY2(feeder.untilHeard(kTailHz, listener), "the closing tone was never played");
    const int fed = feeder.fed;
    QCOMPARE(media.stats().audioFrames.load(), std::uint64_t(fed));
    const int heard = listener.blocksWith(1000.0, feeder.start);
    const std::uint64_t dropped = media.audioDropped() - droppedBefore;
    qInfo(
        "%d of %d blocks of the tone heard; the player refused %llu blocks from the tone on; "
        "lead-in %d blocks, closing tone %d",
        heard, kMeasuredBlocks, static_cast<unsigned long long>(dropped), leadIn,
        fed - leadIn - kMeasuredBlocks);
    if (audible) {
        // The player drops only what does not fit its queue and the device's
        // buffer (100 + 80 ms): a daemon or feeder held up that long loses
        // those blocks, but not most of a run at its pace.
        QVERIFY2(heard * 2 > kMeasuredBlocks,
                 qPrintable(QStringLiteral("%1 of %2 blocks heard, %3 refused")
                                .arg(heard)
                                .arg(kMeasuredBlocks)
                                .arg(dropped)));
        QVERIFY(listener.onsetMs(500.0, feeder.start) < 0);
    } else {
        QCOMPARE(heard, 0);
        QVERIFY2(rmsAtEnd < 0.001, qPrintable(QString::number(rmsAtEnd)));
    }
}

// A relay backlog drained after a stall arrives as a burst: played, it would
// be heard seconds late while each write held the GUI thread. It is dropped,
// and sound that follows is heard in time.
void TestViewerAudio::burstIsDroppedNotPlayedLate() {
    ToneListener listener;
    QVERIFY(listener.start(pulse_.server()));
    ViewerMedia media([] { return steadyMs(); }, {});
    // The burst comes once the player plays: not into a stream still starting.
    QVERIFY2(PacedFeeder{media}.untilHeard(kLeadHz, listener), "the lead-in was never played");
    const std::uint64_t droppedBefore = media.audioDropped();
    const std::int64_t start = steadyMs();
    double phase = 0.0;
    for (int i = 0; i < 250; ++i)  // 5 s of sound at once
        feed(media, frame(QStringLiteral("pcm"), 1000.0, phase, 1.0f, nullptr));
    QVERIFY2(media.audioDropped() - droppedBefore >= 200,
             qPrintable(QString::number(media.audioDropped() - droppedBefore)));
    // Then sound at its own pace again.
    double phase2 = 0.0;
    const std::int64_t after = steadyMs();
    for (int i = 0; i < 25; ++i) {
        waitTurn(after, i);
        feed(media, frame(QStringLiteral("pcm"), 2000.0, phase2, 1.0f, nullptr));
    }
    QTRY_VERIFY_WITH_TIMEOUT(listener.onsetMs(2000.0, start) >= 0, 10000);
    // Played in full, the burst alone would have taken 5 s.
    const std::int64_t onset = listener.onsetMs(2000.0, start) - start;
    qInfo("the new tone heard %lld ms after the burst", qint64(onset));
    QVERIFY2(onset < 4000, qPrintable(QString::number(onset)));
}

// The sound daemon stands still (SIGSTOP) while the viewer plays: its player
// sits in a write only the daemon can end. Closing the session window deletes
// the viewer's media on the GUI thread; that returns at once all the same, and
// a viewer opened once the daemon runs again is heard.
void TestViewerAudio::closingDoesNotWaitForAStalledDaemon() {
    ToneListener listener;
    QVERIFY(listener.start(pulse_.server()));
    auto media = std::make_unique<ViewerMedia>([] { return steadyMs(); }, ViewerMedia::Handlers{});
    QVERIFY2(PacedFeeder{*media}.untilHeard(kLeadHz, listener), "the lead-in was never played");
    ProcessStall stall(pulse_.pid(), kStallMs);
    QVERIFY(stall.stopped());
    const std::uint64_t droppedBefore = media->audioDropped();
    PacedFeeder feeder{*media};
    double phase = 0.0;
    for (int i = 0; i < 50; ++i)  // a second at its pace: the device's buffer fills
        feeder.next(frame(QStringLiteral("pcm"), 1000.0, phase, 1.0f, nullptr));
    const std::uint64_t refused = media->audioDropped() - droppedBefore;
    QElapsedTimer clock;
    clock.start();
    media.reset();
    const qint64 closeMs = clock.elapsed();
    stall.resume();
    qInfo("stalled daemon: %llu of 50 blocks refused, closing took %lld ms",
          static_cast<unsigned long long>(refused), closeMs);
    QVERIFY2(refused > 0, "the player never waited on the stalled daemon");
    // Closing that waits for the daemon lasts the whole stall.
    QVERIFY2(closeMs < kStallMs / 2, qPrintable(QString::number(closeMs)));

    ViewerMedia again([] { return steadyMs(); }, {});
    QVERIFY2(PacedFeeder{again}.untilHeard(kTailHz, listener), "no sound after the stall");
}

VEXORA_TEST_MAIN(TestViewerAudio)
#include "tst_ViewerAudio.moc"
