// Recording and playback against a private PulseAudio daemon with a null sink:
// what the player writes into the sink comes back through the sink's monitor,
// which is what the capture records. The daemon is also stalled (SIGSTOP),
// killed and started again under a running capture.
#include "media/audio/AudioCapture.h"
#include "media/audio/AudioPlayer.h"
#include "tests/support/ProcessStall.h"
#include "tests/support/PulseAudioFixture.h"
#include "tests/support/TestMain.h"
#include "tests/support/ToneListener.h"
#include "tests/support/ToneMath.h"
#include "tests/support/TonePlayer.h"

#include <QElapsedTimer>
#include <QJsonObject>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace vexora;
using namespace std::chrono_literals;

namespace {

// How long a stalled sound server stands still.
constexpr int kStallMs = 20000;
// What "returns at once" may take on a loaded machine: a call that waits for
// the stalled server lasts the whole stall.
constexpr qint64 kPromptMs = kStallMs / 2;

// Collects what a capture hands out, with the arrival time of every block,
// and what its stream callback said.
struct Recorder {
    std::mutex mutex;
    std::vector<float> samples;
    std::vector<qint64> arrivalsNs;
    std::vector<qint64> toneArrivalsNs;  // blocks that hold `toneHz`
    QList<bool> streams;
    std::string lastWhy;
    std::atomic<int> blocks{0};
    std::atomic<int> badFrameCounts{0};
    double toneHz = 1000.0;
    QElapsedTimer clock;

    Recorder() { clock.start(); }

    AudioCapture::PcmCallback callback() {
        return [this](const float* pcm, int frames) {
            if (frames != AudioCapture::kBlockFrames)
                badFrameCounts.fetch_add(1);
            const bool tone = test::ToneListener::holdsTone(pcm, frames, toneHz);
            std::lock_guard<std::mutex> lock(mutex);
            samples.insert(samples.end(), pcm, pcm + frames);
            arrivalsNs.push_back(clock.nsecsElapsed());
            if (tone)
                toneArrivalsNs.push_back(clock.nsecsElapsed());
            blocks.fetch_add(1);
        };
    }
    AudioCapture::StreamCallback streamCallback() {
        return [this](bool open, const std::string& why) {
            std::lock_guard<std::mutex> lock(mutex);
            streams.append(open);
            lastWhy = why;
        };
    }
    QList<bool> streamReports() {
        std::lock_guard<std::mutex> lock(mutex);
        return streams;
    }
    std::string why() {
        std::lock_guard<std::mutex> lock(mutex);
        return lastWhy;
    }
    // Ms on this recorder's clock of the first tone block at or after `sinceMs`; -1: none.
    qint64 toneOnsetMs(qint64 sinceMs) {
        std::lock_guard<std::mutex> lock(mutex);
        for (qint64 t : toneArrivalsNs) {
            if (t / 1000000 >= sinceMs)
                return t / 1000000;
        }
        return -1;
    }
    std::vector<float> lastSamples(int count) {
        std::lock_guard<std::mutex> lock(mutex);
        const size_t n = std::min(samples.size(), static_cast<size_t>(count));
        return std::vector<float>(samples.end() - static_cast<std::ptrdiff_t>(n), samples.end());
    }
    std::vector<qint64> arrivals() {
        std::lock_guard<std::mutex> lock(mutex);
        return arrivalsNs;
    }
};

// Plays a continuous sine through a player on a thread of its own until destroyed.
class TonePlayer {
public:
    TonePlayer(AudioPlayer& player, double hz) {
        thread_ = std::thread([this, &player, hz] {
            double phase = 0.0;
            while (!quit_.load()) {
                const std::vector<float> block = test::sine(960, hz, 0.5f, phase);
                player.play(block.data(), 960);  // blocks at the audio clock
            }
        });
    }
    ~TonePlayer() {
        quit_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

QJsonObject findStream(const QJsonArray& list, const QString& mediaName) {
    for (const QJsonValue& v : list) {
        const QJsonObject o = v.toObject();
        if (o.value(QStringLiteral("properties")).toObject().value(QStringLiteral("media.name")) ==
            mediaName)
            return o;
    }
    return {};
}

QString sourceName(test::PulseAudioFixture& pulse, int index) {
    for (const QJsonValue& v : pulse.list(QStringLiteral("sources"))) {
        if (v.toObject().value(QStringLiteral("index")).toInt() == index)
            return v.toObject().value(QStringLiteral("name")).toString();
    }
    return {};
}

// The sample format of one stream ("float32le 1ch 48000Hz"): the last column of
// pactl's short listing; empty when the stream is gone.
QString sampleFormat(test::PulseAudioFixture& pulse, const QString& kind,
                     const QJsonObject& stream) {
    if (!stream.contains(QStringLiteral("index")))
        return {};
    const QByteArray index = QByteArray::number(stream.value(QStringLiteral("index")).toInt());
    QByteArray out;
    if (!pulse.pactl({QStringLiteral("list"), QStringLiteral("short"), kind}, &out))
        return {};
    for (const QByteArray& line : out.split('\n')) {
        const QList<QByteArray> cols = line.split('\t');
        if (cols.size() >= 5 && cols.first() == index)
            return QString::fromUtf8(cols.last()).trimmed();
    }
    return {};
}

}  // namespace

class TestPulseAudio : public QObject {
    Q_OBJECT

private:
    test::PulseAudioFixture pulse_;

private slots:
    void initTestCase() { QVERIFY2(pulse_.start(), qPrintable(pulse_.error())); }
    void cleanupTestCase() { pulse_.stop(); }

    void toneComesBackAtItsFrequency_data() {
        QTest::addColumn<double>("hz");
        QTest::newRow("1 kHz") << 1000.0;
        QTest::newRow("3.2 kHz") << 3200.0;
    }
    void toneComesBackAtItsFrequency() {
        QFETCH(double, hz);
        auto player = AudioPlayer::create();
        QVERIFY2(player->open(48000, 1), player->takeDiagnostics().c_str());
        Recorder rec;  // outlives the capture that calls it
        auto capture = AudioCapture::create();
        QVERIFY2(capture->start(rec.callback()), capture->takeDiagnostics().c_str());
        {
            TonePlayer tone(*player, hz);
            // Wait until a full 100 ms of the tone has been recorded.
            auto tailRms = [&rec] {
                const std::vector<float> tail = rec.lastSamples(4800);
                return tail.size() == 4800 ? test::rms(tail.data(), 4800) : 0.0;
            };
            QTRY_VERIFY_WITH_TIMEOUT(tailRms() > 0.3, 10000);
            const std::vector<float> tail = rec.lastSamples(4800);
            QCOMPARE(int(tail.size()), 4800);
            const double found = test::dominantFrequency(tail.data(), 4800);
            QVERIFY2(std::abs(found - hz) <= 10.0, qPrintable(QString::number(found)));
            // A sine of amplitude 0.5 has an RMS of 0.354; the null sink plays it at 100 %.
            QVERIFY(std::abs(test::rms(tail.data(), 4800) - 0.3536) < 0.05);
        }
        capture->stop();
        QCOMPARE(rec.badFrameCounts.load(), 0);
    }

    // Both streams as the server sees them: names, format, the monitor as source and
    // a playback queue near its target length rather than the library's 2 s.
    void streamsAsTheServerSeesThem() {
        auto player = AudioPlayer::create();
        QVERIFY(player->open(48000, 1));
        Recorder rec;  // outlives the capture that calls it
        auto capture = AudioCapture::create();
        QVERIFY(capture->start(rec.callback()));
        TonePlayer tone(*player, 1000.0);
        QTRY_VERIFY_WITH_TIMEOUT(rec.blocks.load() > 25, 10000);

        const QJsonObject out = findStream(pulse_.list(QStringLiteral("source-outputs")),
                                           QStringLiteral("system loopback"));
        QVERIFY2(!out.isEmpty(), "no record stream \"system loopback\"");
        QCOMPARE(sampleFormat(pulse_, QStringLiteral("source-outputs"), out),
                 QStringLiteral("float32le 1ch 48000Hz"));
        QCOMPARE(out.value(QStringLiteral("properties"))
                     .toObject()
                     .value(QStringLiteral("application.name"))
                     .toString(),
                 QStringLiteral("Vexora"));
        QCOMPARE(sourceName(pulse_, out.value(QStringLiteral("source")).toInt()),
                 QLatin1String(test::PulseAudioFixture::kSinkName) + QStringLiteral(".monitor"));

        const QJsonObject in =
            findStream(pulse_.list(QStringLiteral("sink-inputs")), QStringLiteral("remote audio"));
        QVERIFY2(!in.isEmpty(), "no playback stream \"remote audio\"");
        QCOMPARE(sampleFormat(pulse_, QStringLiteral("sink-inputs"), in),
                 QStringLiteral("float32le 1ch 48000Hz"));
        const double queuedUs = in.value(QStringLiteral("buffer_latency_usec")).toDouble();
        QVERIFY2(queuedUs <= 150000.0, qPrintable(QString::number(queuedUs)));
    }

    // With the library's default fragment the blocks came in bursts of 2 s.
    void blocksArriveEvery20msNotInBursts() {
        Recorder rec;  // outlives the capture that calls it
        auto capture = AudioCapture::create();
        QVERIFY(capture->start(rec.callback()));
        QTRY_VERIFY_WITH_TIMEOUT(rec.blocks.load() >= 60, 15000);
        capture->stop();
        std::vector<qint64> t = rec.arrivals();
        t.erase(t.begin(), t.begin() + 10);  // the stream settles first
        std::vector<double> gapsMs;
        for (size_t i = 1; i < t.size(); ++i)
            gapsMs.push_back((t[i] - t[i - 1]) / 1e6);
        std::vector<double> sorted = gapsMs;
        std::sort(sorted.begin(), sorted.end());
        const double median = sorted[sorted.size() / 2];
        const double largest = sorted.back();
        const auto quick =
            std::count_if(gapsMs.begin(), gapsMs.end(), [](double g) { return g < 5.0; });
        const QByteArray what = QStringLiteral("median %1 ms, largest %2 ms, %3 of %4 under 5 ms")
                                    .arg(median)
                                    .arg(largest)
                                    .arg(quick)
                                    .arg(gapsMs.size())
                                    .toUtf8();
        QVERIFY2(median > 12.0 && median < 28.0, what.constData());
        // Generous for a loaded machine; a burst pattern has gaps of seconds.
        QVERIFY2(largest < 400.0, what.constData());
        QVERIFY2(quick * 4 < qint64(gapsMs.size()), what.constData());
    }

    // stop() waits for at most the read in progress, one 20 ms block. The fastest of
    // three tries must be well under a delivery burst (hundreds of ms with the
    // library's default fragment); the slowest only bounds a loaded machine.
    void stopReturnsPromptlyAndEndsCallbacks() {
        Recorder rec;  // outlives the capture that calls it
        auto capture = AudioCapture::create();
        qint64 fastest = 1000000, slowest = 0;
        for (int round = 0; round < 3; ++round) {
            const int before = rec.blocks.load();
            QVERIFY(capture->start(rec.callback()));
            QTRY_VERIFY_WITH_TIMEOUT(rec.blocks.load() >= before + 5, 10000);
            // Let the thread drain what has arrived, so that it waits inside a read.
            std::this_thread::sleep_for(100ms);
            QElapsedTimer t;
            t.start();
            capture->stop();
            fastest = std::min(fastest, t.elapsed());
            slowest = std::max(slowest, t.elapsed());
            const int after = rec.blocks.load();
            std::this_thread::sleep_for(60ms);
            QCOMPARE(rec.blocks.load(), after);  // no callback after stop()
        }
        const QByteArray what =
            QStringLiteral("fastest %1 ms, slowest %2 ms").arg(fastest).arg(slowest).toUtf8();
        QVERIFY2(fastest < 100, what.constData());
        QVERIFY2(slowest < 1000, what.constData());
        capture->stop();  // idle: nothing happens
    }

    void secondStartFailsAndKeepsFirstCallback() {
        Recorder first, second;
        auto capture = AudioCapture::create();
        QVERIFY(capture->start(first.callback()));
        QVERIFY(!capture->start(second.callback()));
        QVERIFY(!capture->takeDiagnostics().empty());
        const int before = first.blocks.load();
        QTRY_VERIFY_WITH_TIMEOUT(first.blocks.load() >= before + 5, 10000);
        QCOMPARE(second.blocks.load(), 0);
        capture->stop();
    }

    void startAfterStopRecordsAgain() {
        Recorder a, b;
        auto capture = AudioCapture::create();
        capture->stop();  // idle: nothing happens
        QVERIFY(capture->start(a.callback()));
        QTRY_VERIFY_WITH_TIMEOUT(a.blocks.load() >= 3, 10000);
        capture->stop();
        QVERIFY(capture->start(b.callback()));
        QTRY_VERIFY_WITH_TIMEOUT(b.blocks.load() >= 3, 10000);
        QCOMPARE(int(findStream(pulse_.list(QStringLiteral("source-outputs")),
                                QStringLiteral("system loopback"))
                         .isEmpty()),
                 0);
        capture.reset();  // destruction stops
        QTRY_VERIFY_WITH_TIMEOUT(findStream(pulse_.list(QStringLiteral("source-outputs")),
                                            QStringLiteral("system loopback"))
                                     .isEmpty(),
                                 10000);
    }

    void openKeepsAnOpenStreamAndCloseReopens() {
        auto player = AudioPlayer::create();
        QVERIFY(player->open(48000, 1));
        QVERIFY(player->open(16000, 1));  // already open: unchanged
        auto rateOf = [this] {
            const QString kind = QStringLiteral("sink-inputs");
            return sampleFormat(pulse_, kind,
                                findStream(pulse_.list(kind), QStringLiteral("remote audio")));
        };
        QCOMPARE(rateOf(), QStringLiteral("float32le 1ch 48000Hz"));
        player->close();
        QVERIFY(player->open(16000, 1));
        QCOMPARE(rateOf(), QStringLiteral("float32le 1ch 16000Hz"));
        player->close();
        QTRY_COMPARE_WITH_TIMEOUT(rateOf(), QString(), 10000);
    }

    // Stereo writes frames x 2 samples: one second of audio keeps the caller about
    // one second, less the queue that the server accepts at once.
    void playWritesEveryChannelAndPaces() {
        auto player = AudioPlayer::create();
        QVERIFY(player->open(48000, 2));
        std::vector<float> block(960 * 2, 0.0f);
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < 50; ++i)
            player->play(block.data(), 960);
        QVERIFY2(t.elapsed() >= 700, qPrintable(QString::number(t.elapsed())));
        const QString kind = QStringLiteral("sink-inputs");
        QCOMPARE(sampleFormat(pulse_, kind,
                              findStream(pulse_.list(kind), QStringLiteral("remote audio"))),
                 QStringLiteral("float32le 2ch 48000Hz"));
    }

    void playOnClosedPlayerOrBadInputReturnsAtOnce() {
        auto player = AudioPlayer::create();
        std::vector<float> block(960, 0.0f);
        QVERIFY(!player->play(block.data(), 960));  // closed
        QVERIFY(player->open(48000, 1));
        QVERIFY(player->play(block.data(), 960));
        player->play(nullptr, 960);
        player->play(block.data(), 0);
        player->play(block.data(), -5);
        player->close();
        player->close();
        player->play(block.data(), 960);
    }

    void badFormatFailsWithDiagnostic_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::newRow("zero rate") << 0 << 1;
        QTest::newRow("zero channels") << 48000 << 0;
        QTest::newRow("too many channels") << 48000 << 1000;
    }
    void badFormatFailsWithDiagnostic() {
        QFETCH(int, rate);
        QFETCH(int, channels);
        auto player = AudioPlayer::create();
        QVERIFY(!player->open(rate, channels));
        QVERIFY(!player->takeDiagnostics().empty());
        QVERIFY(player->takeDiagnostics().empty());  // taken
        std::vector<float> block(960, 0.0f);
        player->play(block.data(), 960);
    }

    // Without a server the player's open fails; the capture starts all the
    // same and says through its stream callback why no sound comes.
    // A stall longer than the library waits for a new stream (30 s): the
    // opening fails on the recording thread, is said once, and is tried
    // again; once the server runs again the stream opens and blocks come.
    void captureOpensAfterAStallLongerThanTheOpeningWaits() {
        test::ProcessStall stall(pulse_.pid(), 60000);
        QVERIFY(stall.stopped());
        Recorder rec;  // outlives the capture that calls it
        auto capture = AudioCapture::create();
        QVERIFY(capture->start(rec.callback(), rec.streamCallback()));
        QTRY_COMPARE_WITH_TIMEOUT(rec.streamReports(), QList<bool>{false}, 45000);
        qInfo("opening failed: %s", rec.why().c_str());
        QCOMPARE(rec.blocks.load(), 0);
        stall.resume();
        QTRY_COMPARE_WITH_TIMEOUT(rec.streamReports(), (QList<bool>{false, true}), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(rec.blocks.load() >= 5, 10000);
        capture->stop();
    }

    void withoutServerOpenFailsAndCaptureSaysSo() {
        test::TestEnv env;  // restores PULSE_SERVER afterwards
        env.set("PULSE_SERVER", pulse_.unreachableServer().toUtf8());
        Recorder rec;  // outlives the capture that calls it
        auto capture = AudioCapture::create();
        QVERIFY(capture->start(rec.callback(), rec.streamCallback()));
        QTRY_COMPARE_WITH_TIMEOUT(rec.streamReports(), QList<bool>{false}, 10000);
        QVERIFY2(rec.why().find("system loopback") != std::string::npos, rec.why().c_str());
        QVERIFY(capture->takeDiagnostics().find("system loopback") != std::string::npos);
        // Tried again at its pace, and said only once.
        QTest::qWait(2500);
        QCOMPARE(rec.streamReports(), QList<bool>{false});
        capture->stop();
        QVERIFY(capture->start(rec.callback()));  // not left half running
        capture->stop();

        auto player = AudioPlayer::create();
        QVERIFY(!player->open(48000, 1));
        QVERIFY2(!player->takeDiagnostics().empty(), "no diagnostic");
        std::vector<float> block(960, 0.0f);
        QVERIFY(!player->play(block.data(), 960));
        player->close();
        QCOMPARE(rec.blocks.load(), 0);
    }

    // The server is killed or ends, and a new one starts on the same socket 2 s
    // later: the capture opens its stream there again and records the tone
    // played on it, soon after; its callback says the loss and the return once
    // each. Control: the same wait without a restart.
    void captureComesBackAfterTheServerRestarts_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("killed") << int(SIGKILL);
        QTest::newRow("terminated") << int(SIGTERM);
        QTest::newRow("not restarted (control)") << 0;
    }
    void captureComesBackAfterTheServerRestarts() {
        QFETCH(int, signal);
        Recorder rec;  // outlives the capture that calls it
        auto capture = AudioCapture::create();
        QVERIFY(capture->start(rec.callback(), rec.streamCallback()));
        auto tone = std::make_unique<test::TonePlayer>();
        QVERIFY2(tone->start(pulse_.server(), rec.toneHz), qPrintable(tone->error()));
        QTRY_VERIFY_WITH_TIMEOUT(rec.toneOnsetMs(0) >= 0, 10000);
        if (signal != 0) {
            QVERIFY2(pulse_.end(signal), qPrintable(pulse_.error()));
            tone.reset();
        }
        QTest::qWait(2000);
        const qint64 restartMs = rec.clock.elapsed();
        if (signal != 0) {
            QVERIFY2(pulse_.restart(), qPrintable(pulse_.error()));
            tone = std::make_unique<test::TonePlayer>();
            QVERIFY2(tone->start(pulse_.server(), rec.toneHz), qPrintable(tone->error()));
        }
        QTRY_VERIFY_WITH_TIMEOUT(rec.toneOnsetMs(restartMs) >= 0, 15000);
        const qint64 delay = rec.toneOnsetMs(restartMs) - restartMs;
        qInfo("tone recorded again %lld ms after the restart", delay);
        QVERIFY2(delay < 5000, qPrintable(QString::number(delay)));
        QCOMPARE(rec.streamReports(),
                 (signal != 0 ? QList<bool>{true, false, true} : QList<bool>{true}));
        capture->stop();
        QCOMPARE(rec.badFrameCounts.load(), 0);
    }

    // The server stands still (SIGSTOP) while the thread waits in a read:
    // stop() returns all the same and no callback follows. Once the server
    // runs again the same capture records anew. Control: a running server.
    void stopDoesNotWaitForAStalledServer_data() {
        QTest::addColumn<bool>("stalled");
        QTest::newRow("stalled") << true;
        QTest::newRow("running (control)") << false;
    }
    void stopDoesNotWaitForAStalledServer() {
        QFETCH(bool, stalled);
        Recorder rec;  // outlives the capture that calls it
        auto capture = AudioCapture::create();
        QVERIFY(capture->start(rec.callback(), rec.streamCallback()));
        QTRY_VERIFY_WITH_TIMEOUT(rec.blocks.load() >= 5, 10000);
        std::unique_ptr<test::ProcessStall> stall;
        if (stalled) {
            stall = std::make_unique<test::ProcessStall>(pulse_.pid(), kStallMs);
            QVERIFY(stall->stopped());
        }
        std::this_thread::sleep_for(300ms);  // what had arrived is read: the thread waits
        QElapsedTimer t;
        t.start();
        capture->stop();
        const qint64 stopMs = t.elapsed();
        const int after = rec.blocks.load();
        std::this_thread::sleep_for(300ms);
        QCOMPARE(rec.blocks.load(), after);
        stall.reset();  // the server runs again; a thread left behind ends
        qInfo("stop() took %lld ms", stopMs);
        // The stalled read is left behind after a fifth of a second; an
        // unbounded wait would last the whole stall.
        QVERIFY2(stopMs < kPromptMs, qPrintable(QString::number(stopMs)));
        std::this_thread::sleep_for(100ms);
        QCOMPARE(rec.blocks.load(), after);
        Recorder again;
        QVERIFY(capture->start(again.callback(), again.streamCallback()));
        QTRY_VERIFY_WITH_TIMEOUT(again.blocks.load() >= 5, 10000);
        capture->stop();
    }

    // A stalled server at the start: start() returns at once, the stream
    // opens once the server runs again, and blocks come. Stopping while the
    // opening waits returns at once too. Control: a running server.
    void startDoesNotWaitForAStalledServer_data() {
        QTest::addColumn<bool>("stalled");
        QTest::newRow("stalled") << true;
        QTest::newRow("running (control)") << false;
    }
    void startDoesNotWaitForAStalledServer() {
        QFETCH(bool, stalled);
        std::unique_ptr<test::ProcessStall> stall;
        if (stalled) {
            stall = std::make_unique<test::ProcessStall>(pulse_.pid(), kStallMs);
            QVERIFY(stall->stopped());
        }
        Recorder rec;  // outlives the capture that calls it
        auto capture = AudioCapture::create();
        QElapsedTimer t;
        t.start();
        QVERIFY(capture->start(rec.callback(), rec.streamCallback()));
        const qint64 startMs = t.elapsed();
        qInfo("start() took %lld ms", startMs);
        QVERIFY2(startMs < kPromptMs, qPrintable(QString::number(startMs)));
        if (stalled) {
            std::this_thread::sleep_for(1500ms);
            QCOMPARE(rec.blocks.load(), 0);
            QCOMPARE(rec.streamReports(), QList<bool>{});
            // A second capture whose opening waits in the stalled server.
            Recorder other;
            auto waiting = AudioCapture::create();
            QVERIFY(waiting->start(other.callback(), other.streamCallback()));
            std::this_thread::sleep_for(200ms);
            t.restart();
            waiting.reset();
            const qint64 endMs = t.elapsed();
            qInfo("ending the waiting capture took %lld ms", endMs);
            QVERIFY2(endMs < kPromptMs, qPrintable(QString::number(endMs)));
            stall.reset();
        }
        QTRY_VERIFY_WITH_TIMEOUT(rec.blocks.load() >= 5, 10000);
        QCOMPARE(rec.streamReports(), QList<bool>{true});
        capture->stop();
    }
};

VEXORA_TEST_MAIN(TestPulseAudio)
#include "tst_PulseAudio.moc"
