// The player's queue in front of a private PulseAudio daemon: handing sound
// over never waits on the device, a block that does not fit is refused, sound
// at its own pace is all played (found at the sink's monitor by its
// frequency), ending the queue never waits for a stalled daemon, and a
// daemon that is killed and started again plays the queue's sound again.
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

#include <csignal>
#include <memory>
#include <mutex>
#include <vector>

using namespace vexora;
using namespace vexora::test;

namespace {

// How long a stalled sound daemon stands still.
constexpr int kStallMs = 20000;
constexpr int kBlock = 960;            // 20 ms at 48 kHz
constexpr int kCapacity = 5 * kBlock;  // as the viewer uses it

// What a queue's stream callback said, in order.
struct StreamReports {
    std::mutex mutex;
    QList<bool> said;
    std::string why;
    AudioPlayQueue::StreamCallback callback() {
        return [this](bool open, const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            said.append(open);
            why = text;
        };
    }
    QList<bool> list() {
        std::lock_guard<std::mutex> lock(mutex);
        return said;
    }
};

// A 1 kHz tone handed to a queue block by block at its own pace (20 ms each).
struct PacedTone {
    AudioPlayQueue& queue;
    std::int64_t start = steadyMs();
    int fed = 0;
    int refused = 0;
    double phase = 0.0;
    // Feeds until `done` holds or `maxBlocks` more were fed; whether it held.
    template <class Done>
    bool until(Done done, int maxBlocks) {
        for (int n = 0; n < maxBlocks; ++n) {
            if (done())
                return true;
            while (steadyMs() < start + 20 * std::int64_t(fed))
                QTest::qWait(1);
            const std::vector<float> block = sine(kBlock, 1000.0, 0.5f, phase);
            refused += queue.push(block.data(), kBlock) ? 0 : 1;
            ++fed;
        }
        return done();
    }
};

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
    void soundComesBackAfterTheDaemonRestarts_data();
    void soundComesBackAfterTheDaemonRestarts();
    void openIsRetriedUntilTheDaemonComes();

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
    ProcessStall stall(pulse_.pid(), kStallMs);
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
    // A teardown that waits for the daemon lasts the whole stall.
    QVERIFY2(teardownMs < kStallMs / 2, qPrintable(QString::number(teardownMs)));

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

// The daemon is killed or ends mid-tone and a new one starts on the same
// socket 2 s later: the queue's thread finds its write failing, closes the
// stream, opens it again at its pace, and the tone is heard again soon after
// the restart; the callback says the loss and the return once each. Control:
// the same 2 s without a restart.
void TestAudioPlayQueue::soundComesBackAfterTheDaemonRestarts_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("killed") << int(SIGKILL);
    QTest::newRow("terminated") << int(SIGTERM);
    QTest::newRow("not restarted (control)") << 0;
}

void TestAudioPlayQueue::soundComesBackAfterTheDaemonRestarts() {
    QFETCH(int, signal);
    auto listener = std::make_unique<ToneListener>();
    QVERIFY2(listener->start(pulse_.server()), qPrintable(listener->error()));
    StreamReports reports;
    AudioPlayQueue queue(AudioPlayer::create(), kCapacity, reports.callback());
    queue.open(48000, 1);
    PacedTone tone{queue};
    QVERIFY(tone.until([&] { return listener->blocksWith(1000.0, tone.start) >= 10; }, 500));
    if (signal != 0) {
        QVERIFY2(pulse_.end(signal), qPrintable(pulse_.error()));
        listener.reset();
    }
    tone.until([] { return false; }, 100);
    const std::int64_t restartAt = steadyMs();
    if (signal != 0) {
        QVERIFY2(pulse_.restart(), qPrintable(pulse_.error()));
        listener = std::make_unique<ToneListener>();
        QVERIFY2(listener->start(pulse_.server()), qPrintable(listener->error()));
    }
    QVERIFY2(tone.until([&] { return listener->blocksWith(1000.0, restartAt) >= 10; }, 750),
             "the tone was not heard after the restart");
    const std::int64_t delay = listener->onsetMs(1000.0, restartAt) - restartAt;
    qInfo("tone heard again %lld ms after the restart; %d of %d blocks refused", qint64(delay),
          tone.refused, tone.fed);
    QVERIFY2(delay < 5000, qPrintable(QString::number(delay)));
    QCOMPARE(reports.list(), (signal != 0 ? QList<bool>{true, false, true} : QList<bool>{true}));
    if (signal != 0)
        QVERIFY(tone.refused > 0);  // while the stream was down
}

// No daemon when the queue opens: the opening is said to have failed, once,
// blocks are refused, and the stream opens by itself once a daemon runs.
void TestAudioPlayQueue::openIsRetriedUntilTheDaemonComes() {
    QVERIFY2(pulse_.end(SIGKILL), qPrintable(pulse_.error()));
    StreamReports reports;
    AudioPlayQueue queue(AudioPlayer::create(), kCapacity, reports.callback());
    queue.open(48000, 1);
    QTRY_COMPARE_WITH_TIMEOUT(reports.list(), QList<bool>{false}, 5000);
    QVERIFY(!queue.takeDiagnostics().empty());
    const std::vector<float> silence(kBlock, 0.0f);
    QVERIFY(!queue.push(silence.data(), kBlock));
    QTest::qWait(2500);  // tried again meanwhile, said once
    QCOMPARE(reports.list(), QList<bool>{false});
    const std::int64_t restartAt = steadyMs();
    QVERIFY2(pulse_.restart(), qPrintable(pulse_.error()));
    QTRY_COMPARE_WITH_TIMEOUT(reports.list(), (QList<bool>{false, true}), 5000);
    ToneListener listener;
    QVERIFY2(listener.start(pulse_.server()), qPrintable(listener.error()));
    PacedTone tone{queue};
    QVERIFY(tone.until([&] { return listener.blocksWith(1000.0, restartAt) >= 10; }, 500));
}

VEXORA_TEST_MAIN(TestAudioPlayQueue)
#include "tst_AudioPlayQueue.moc"
