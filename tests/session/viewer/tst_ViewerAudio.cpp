// The viewer's audio playback into a private PulseAudio daemon: what the
// viewer plays is found at the sink's monitor by its frequency.
#include "core/SteadyClock.h"
#include "media/codec/OpusEncoderWrap.h"
#include "session/MediaFrame.h"
#include "session/viewer/ViewerMedia.h"
#include "tests/support/PulseAudioFixture.h"
#include "tests/support/TestMain.h"
#include "tests/support/ToneListener.h"
#include "tests/support/ToneMath.h"

#include <QtTest>

#include <vector>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kBlock = 960;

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

}  // namespace

class TestViewerAudio : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase() { pulse_.stop(); }
    void framesArePlayed_data();
    void framesArePlayed();
    void burstIsDroppedNotPlayedLate();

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
    const std::int64_t start = steadyMs();
    double phase = 0.0;
    // At its own pace: one second, and for an audible tone on until the sink
    // has heard half a second of it. A loaded machine can hold the feeder or
    // the daemon up; the blocks then fed at once to catch up form a burst, and
    // a burst may be dropped. A block that came at its pace (handed over at
    // least kPacedMs after the previous one was handled) is dropped only while
    // the daemon is held up: the player's queue then fills, as the feeder is
    // never held by the device. Most of them play.
    constexpr std::int64_t kPacedMs = 15;
    constexpr int kMaxFrames = 1500;
    int fed = 0;
    int pacedDropped = 0;
    std::int64_t handledAt = 0;
    auto heard = [&] { return listener.blocksWith(1000.0, start) >= 25; };
    for (; fed < 50 || (audible && fed < kMaxFrames && !heard()); ++fed) {
        waitTurn(start, fed);
        const std::int64_t at = steadyMs();
        const std::uint64_t droppedBefore = media.audioDropped();
        feed(media, frame(kind, 1000.0, phase, right, opus.get()));
        if (fed > 0 && at - handledAt >= kPacedMs && media.audioDropped() != droppedBefore)
            ++pacedDropped;
        handledAt = steadyMs();
    }
    QCOMPARE(media.stats().audioFrames.load(), std::uint64_t(fed));
    QVERIFY2(pacedDropped * 5 <= fed,
             qPrintable(QStringLiteral("%1 blocks at their pace dropped, %2 of %3 in all")
                            .arg(pacedDropped)
                            .arg(media.audioDropped())
                            .arg(fed)));
    if (audible) {
        QTRY_VERIFY_WITH_TIMEOUT(listener.blocksWith(1000.0, start) >= 25, 10000);
        QVERIFY(listener.onsetMs(500.0, start) < 0);
    } else {
        // The queue plays out; nothing but silence reached the sink.
        QTest::qWait(300);
        QCOMPARE(listener.blocksWith(1000.0, start), 0);
        QVERIFY(listener.lastRms(4800) < 0.001);
    }
}

// A relay backlog drained after a stall arrives as a burst: played, it would
// be heard seconds late while each write held the GUI thread. It is dropped,
// and sound that follows is heard in time.
void TestViewerAudio::burstIsDroppedNotPlayedLate() {
    ToneListener listener;
    QVERIFY(listener.start(pulse_.server()));
    ViewerMedia media([] { return steadyMs(); }, {});
    const std::int64_t start = steadyMs();
    double phase = 0.0;
    for (int i = 0; i < 250; ++i)  // 5 s of sound at once
        feed(media, frame(QStringLiteral("pcm"), 1000.0, phase, 1.0f, nullptr));
    QVERIFY2(media.audioDropped() >= 200, qPrintable(QString::number(media.audioDropped())));
    // Then sound at its own pace again.
    double phase2 = 0.0;
    const std::int64_t after = steadyMs();
    for (int i = 0; i < 25; ++i) {
        waitTurn(after, i);
        feed(media, frame(QStringLiteral("pcm"), 2000.0, phase2, 1.0f, nullptr));
    }
    QTRY_VERIFY_WITH_TIMEOUT(listener.onsetMs(2000.0, start) >= 0, 10000);
    // Played in full, the burst alone would have taken 5 s.
    QVERIFY2(listener.onsetMs(2000.0, start) - start < 2500,
             qPrintable(QString::number(listener.onsetMs(2000.0, start) - start)));
}

VEXORA_TEST_MAIN(TestViewerAudio)
#include "tst_ViewerAudio.moc"
