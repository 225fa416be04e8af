// The player's queue in front of a private PulseAudio daemon: handing sound
// over never waits on the device, a block that does not fit is refused, sound
// at its own pace is all played (found at the sink's monitor by its
// frequency), and ending the queue never waits for a stalled daemon.
#include "core/SteadyClock.h"
#include "media/audio/AudioPlayQueue.h"
#include "media/audio/AudioPlayer.h"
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

constexpr int kBlock = 960;            // 20 ms at 48 kHz
constexpr int kCapacity = 5 * kBlock;  // as the viewer uses it

}  // namespace

class TestAudioPlayQueue : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase() { pulse_.stop(); }
    void blocksAtTheirPaceAllPlay();
    void aBurstIsRefusedNotWaitedFor();
    void closedQueueRefuses();
    void blockLargerThanTheQueueIsRefused();
    void teardownDoesNotWaitForAStalledDaemon();

private:
    PulseAudioFixture pulse_;
};

void TestAudioPlayQueue::initTestCase() {
    QVERIFY2(pulse_.start(), qPrintable(pulse_.error()));
    // The daemon's first playback with its monitor recorded stalls once (near
    // 2 s here) while its sink starts; the cases below must not start on that.
    ToneListener listener;
    QVERIFY(listener.start(pulse_.server()));
    AudioPlayQueue queue(AudioPlayer::create(), kCapacity);
    queue.open(48000, 1);
    const std::vector<float> silence(kBlock, 0.0f);
    const std::int64_t start = steadyMs();
    for (int i = 0; i < 10; ++i) {
        while (steadyMs() < start + 20 * i)
            QTest::qWait(1);
        queue.push(silence.data(), kBlock);
    }
}

void TestAudioPlayQueue::blocksAtTheirPaceAllPlay() {
    ToneListener listener;
    QVERIFY2(listener.start(pulse_.server()), qPrintable(listener.error()));
    AudioPlayQueue queue(AudioPlayer::create(), kCapacity);
    queue.open(48000, 1);
    const std::int64_t start = steadyMs();
    double phase = 0.0;
    int refused = 0;
    int fed = 0;
    for (; fed < 1500 && (fed < 50 || listener.blocksWith(1000.0, start) < 25); ++fed) {
        const int i = fed;
        while (steadyMs() < start + 20 * i)
            QTest::qWait(1);
        const std::vector<float> block = sine(kBlock, 1000.0, 0.5f, phase);
        refused += queue.push(block.data(), kBlock) ? 0 : 1;
    }
    QTRY_VERIFY_WITH_TIMEOUT(listener.blocksWith(1000.0, start) >= 25, 10000);
    // A loaded machine may hold the feeder or the daemon up (the feeder then
    // hands a few blocks over at once); the queue refuses what does not fit
    // meanwhile, never most of them.
    QVERIFY2(refused * 5 <= fed, qPrintable(QStringLiteral("%1 of %2").arg(refused).arg(fed)));
}

// Handed over at once, five seconds of sound: the calls return without the
// device's pace (the queue's thread writes); a block that does not fit is
// refused and what waited is dropped, so the queue never holds more than its
// capacity and most of the burst is never played.
void TestAudioPlayQueue::aBurstIsRefusedNotWaitedFor() {
    AudioPlayQueue queue(AudioPlayer::create(), kCapacity);
    queue.open(48000, 1);
    const std::vector<float> silence(kBlock, 0.0f);
    int refused = 0;
    for (int i = 0; i < 250; ++i) {
        refused += queue.push(silence.data(), kBlock) ? 0 : 1;
        QVERIFY(queue.queuedFrames() <= kCapacity);
    }
    // Five blocks fit after each refusal (and a few while the device's own
    // buffer fills): a tenth at least is refused.
    QVERIFY2(refused >= 25, qPrintable(QString::number(refused)));
}

void TestAudioPlayQueue::closedQueueRefuses() {
    AudioPlayQueue queue(AudioPlayer::create(), kCapacity);
    const std::vector<float> silence(kBlock, 0.0f);
    QVERIFY(!queue.push(silence.data(), kBlock));  // never opened
    queue.open(48000, 1);
    QVERIFY(queue.push(silence.data(), kBlock));
    queue.close();
    QCOMPARE(queue.queuedFrames(), 0);
    QVERIFY(!queue.push(silence.data(), kBlock));
    QVERIFY(!queue.push(nullptr, kBlock));
    queue.open(48000, 1);
    QVERIFY(!queue.push(silence.data(), 0));
    QVERIFY(queue.push(silence.data(), kBlock));
}

void TestAudioPlayQueue::blockLargerThanTheQueueIsRefused() {
    AudioPlayQueue queue(AudioPlayer::create(), kCapacity);
    queue.open(48000, 1);
    const std::vector<float> longBlock(kCapacity + 1, 0.0f);
    QVERIFY(!queue.push(longBlock.data(), kCapacity + 1));
    QVERIFY(queue.push(longBlock.data(), kCapacity));
}

// The daemon stands still (SIGSTOP) while sound goes to it: the queue's thread
// sits in a write that only the daemon can end. Ending the queue (as closing a
// session window does) returns at once all the same; the thread finishes once
// the daemon runs again, and the daemon then plays a new queue's sound.
void TestAudioPlayQueue::teardownDoesNotWaitForAStalledDaemon() {
    auto queue = std::make_unique<AudioPlayQueue>(AudioPlayer::create(), kCapacity);
    queue->open(48000, 1);
    const std::vector<float> silence(kBlock, 0.0f);
    const auto feed = [&](int blocks) {
        int refused = 0;
        const std::int64_t start = steadyMs();
        for (int i = 0; i < blocks; ++i) {
            while (steadyMs() < start + 20 * i)
                QTest::qWait(1);
            refused += queue->push(silence.data(), kBlock) ? 0 : 1;
        }
        return refused;
    };
    feed(25);  // the stream is open and playing
    ProcessStall stall(pulse_.pid(), 20000);
    QVERIFY(stall.stopped());
    // The device's buffer fills, the write blocks, then the queue: refusals.
    const int refused = feed(50);
    QElapsedTimer clock;
    clock.start();
    queue.reset();
    const qint64 teardownMs = clock.elapsed();
    stall.resume();
    qInfo("stalled daemon: %d of 50 blocks refused, teardown took %lld ms", refused, teardownMs);
    QVERIFY2(refused > 0, "the queue's thread never waited on the stalled daemon");
    QVERIFY2(teardownMs < 2000, qPrintable(QString::number(teardownMs)));

    // The daemon runs again: a new queue is heard.
    ToneListener listener;
    QVERIFY2(listener.start(pulse_.server()), qPrintable(listener.error()));
    AudioPlayQueue again(AudioPlayer::create(), kCapacity);
    again.open(48000, 1);
    const std::int64_t start = steadyMs();
    double phase = 0.0;
    for (int i = 0; i < 1500 && listener.blocksWith(1000.0, start) < 10; ++i) {
        while (steadyMs() < start + 20 * i)
            QTest::qWait(1);
        const std::vector<float> block = sine(kBlock, 1000.0, 0.5f, phase);
        again.push(block.data(), kBlock);
    }
    QTRY_VERIFY_WITH_TIMEOUT(listener.blocksWith(1000.0, start) >= 10, 10000);
}

VEXORA_TEST_MAIN(TestAudioPlayQueue)
#include "tst_AudioPlayQueue.moc"
