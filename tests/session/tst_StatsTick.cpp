// The session window's once-a-second tick on the viewer, against the test
// server: the empty first-picture requests of a viewer that never decodes, the
// latency report's pace and sums, and the decoder reset of a stalled picture
// on the window's steady clock (driven here), while the picture's age goes on.
#include "media/codec/H264Encoder.h"
#include "media/codec/H264Sei.h"
#include "session/MediaFrame.h"
#include "session/RemoteSessionWindow.h"
#include "session/StatsTick.h"
#include "session/viewer/ViewerMedia.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/support/DesktopFixture.h"

#include <QSignalSpy>
#include <QStatusBar>
#include <QTimer>
#include <QtTest>

#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = 30000;
constexpr int kW = 160;
constexpr int kH = 96;
const QString kResetText = QStringLiteral("⚠ 5 秒无新画面，重置解码器…");

// The "signal" payloads of `kind` that the server got from `from`.
QList<QJsonObject> signalsOf(TestServerFixture& server, const QString& from, const QString& kind) {
    QList<QJsonObject> out;
    for (const QJsonObject& m : serverPayloads(server, from, QStringLiteral("signal"))) {
        if (m.value("kind").toString() == kind)
            out << m.value("payload").toObject();
    }
    return out;
}

}  // namespace

class TestStatsTick : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void viewerThatNeverDecodesSendsFifteenEmptyNacks();
    void latencyReportEveryFiveSecondsWithSumsReset();
    void stalledPictureResetsTheDecoderEveryFiveSeconds();

private:
    // Waits for `n` more ticks of the window's 1 s timer.
    bool ticks(int n);
    // A keyframe with sequence `seq` and an echo stamp (0: none), fed as relayed.
    // wait: until the decoding thread's answer has come back.
    void feed(std::uint64_t seq, std::uint64_t echo, bool wait = true);
    std::uint64_t answered() const;

    HubTestEnv env_;
    std::unique_ptr<SignalPeer> viewerSig_;
    std::unique_ptr<SignalPeer> host_;
    std::unique_ptr<RemoteSessionWindow> window_;
    std::unique_ptr<QSignalSpy> tick_;
    std::unique_ptr<H264Encoder> encoder_;
    std::int64_t now_ = 0;
};

void TestStatsTick::initTestCase() {
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
}

void TestStatsTick::init() {
    encoder_ = H264Encoder::create(kW, kH, 60, 1000);
    QVERIFY2(encoder_, "the H.264 encoder did not start (OpenH264 missing?)");
    viewerSig_ = env_.peer(env_.nextId('C'));
    host_ = env_.peer(env_.nextId('D'));
    QVERIFY(viewerSig_ && host_);
    now_ = 1000000;
    window_ = std::make_unique<RemoteSessionWindow>(&viewerSig_->signaling(),
                                                    QStringLiteral("1700000000001"), host_->id());
    window_->setSteadyClock([this] { return now_; });
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    QTimer* timer = nullptr;
    for (QTimer* t : window_->findChildren<QTimer*>()) {
        if (t->interval() == 1000 && t->isActive())
            timer = t;
    }
    QVERIFY(timer);
    tick_ = std::make_unique<QSignalSpy>(timer, &QTimer::timeout);
}

void TestStatsTick::cleanup() {
    tick_.reset();
    window_.reset();
    viewerSig_.reset();
    host_.reset();
}

bool TestStatsTick::ticks(int n) {
    const qsizetype target = tick_->count() + n;
    return QTest::qWaitFor([&] { return tick_->count() >= target; }, kWaitMs);
}

std::uint64_t TestStatsTick::answered() const {
    const MediaStats& st = window_->viewerMedia().stats();
    return st.decoded.load() + st.decodeFailed.load();
}

void TestStatsTick::feed(std::uint64_t seq, std::uint64_t echo, bool wait) {
    std::vector<std::uint8_t> px(size_t(kW) * kH * 4, std::uint8_t(seq * 40));
    encoder_->forceKeyFrame();
    EncodedFrame out;
    QVERIFY(encoder_->encode(px.data(), kW * 4, out) && !out.data.empty());
    if (echo != 0)
        embedEchoTs(out.data, echo);
    embedFrameSeq(out.data, seq);
    const QByteArray frame = MediaFrame::video(out.data.data(), out.data.size(), kW, kH);
    const std::uint64_t before = answered();
    window_->handleMediaFrame(reinterpret_cast<const std::uint8_t*>(frame.constData()),
                              int(frame.size()), false);
    // Decoded on the media path's own thread: its answer comes back queued.
    if (wait)
        (void)QTest::qWaitFor([&] { return answered() > before; }, kWaitMs);
}

void TestStatsTick::viewerThatNeverDecodesSendsFifteenEmptyNacks() {
    TestServerFixture& server = env_.server();
    const QString me = viewerSig_->id();
    QVERIFY(QTest::qWaitFor([&] { return signalsOf(server, me, "nack").size() >= 15; },
                            kWaitMs + 15000));
    // Three more ticks, and whatever they sent has reached the server.
    QVERIFY(ticks(3));
    QVERIFY(serverFlushed(server, viewerSig_->signaling()));
    const QList<QJsonObject> nacks = signalsOf(server, me, "nack");
    QCOMPARE(nacks.size(), 15);
    for (const QJsonObject& p : nacks)
        QVERIFY(p.isEmpty());
    QCOMPARE(window_->statsTick().emptyNacks(), 15);
}

void TestStatsTick::latencyReportEveryFiveSecondsWithSumsReset() {
    TestServerFixture& server = env_.server();
    const QString me = viewerSig_->id();
    // Input-to-picture delays of 30, 50 and 70 ms on the window's clock.
    // Handed over together, so that no tick reports between them.
    const std::uint64_t before = answered();
    feed(1, std::uint64_t(now_ - 30), false);
    feed(2, std::uint64_t(now_ - 50), false);
    feed(3, std::uint64_t(now_ - 70), false);
    QVERIFY(QTest::qWaitFor([&] { return answered() >= before + 3; }, kWaitMs));
    QVERIFY(
        QTest::qWaitFor([&] { return signalsOf(server, me, "lat_report").size() == 1; }, kWaitMs));
    QCOMPARE(signalsOf(server, me, "lat_report").at(0),
             (QJsonObject{{"avg", 50}, {"max", 70}, {"n", 3}}));
    // Two more samples; 4.9 s later nothing is reported yet.
    feed(4, std::uint64_t(now_ - 10));
    feed(5, std::uint64_t(now_ - 20));
    now_ += 4900;
    QVERIFY(ticks(2));
    QVERIFY(serverFlushed(server, viewerSig_->signaling()));
    QCOMPARE(signalsOf(server, me, "lat_report").size(), 1);
    // At 5 s: only the new samples.
    now_ += 100;
    QVERIFY(
        QTest::qWaitFor([&] { return signalsOf(server, me, "lat_report").size() == 2; }, kWaitMs));
    QCOMPARE(signalsOf(server, me, "lat_report").at(1),
             (QJsonObject{{"avg", 15}, {"max", 20}, {"n", 2}}));
    // No samples since: no report, however long.
    now_ += 20000;
    QVERIFY(ticks(2));
    QVERIFY(serverFlushed(server, viewerSig_->signaling()));
    QCOMPARE(signalsOf(server, me, "lat_report").size(), 2);
    // The last delay stays in the statistics text.
    QVERIFY2(window_->statsTick().statsText().contains(QStringLiteral(" · 延迟 20ms")),
             qPrintable(window_->statsTick().statsText()));
}

void TestStatsTick::stalledPictureResetsTheDecoderEveryFiveSeconds() {
    feed(1, 0);
    QTRY_COMPARE(window_->viewerMedia().framesDecodedTotal(), std::uint64_t(1));
    QVERIFY(ticks(1));
    QCOMPARE(window_->statsTick().decoderResets(), 0);
    // 5 s without a picture is not yet a stall; just over it is.
    now_ += 5000;
    QVERIFY(ticks(2));
    QCOMPARE(window_->statsTick().decoderResets(), 0);
    now_ += 1;
    QVERIFY(QTest::qWaitFor([&] { return window_->statsTick().decoderResets() == 1; }, kWaitMs));
    QCOMPARE(window_->statusBar()->currentMessage(), kResetText);
    QVERIFY(window_->viewerMedia().hasDecoder());
    // The next reset counts from this one, not from the last picture.
    now_ += 3000;
    QVERIFY(ticks(2));
    QCOMPARE(window_->statsTick().decoderResets(), 1);
    now_ += 2001;
    QVERIFY(QTest::qWaitFor([&] { return window_->statsTick().decoderResets() == 2; }, kWaitMs));
    // The picture's age still counts from the last decoded frame: a dead
    // stream reads over 14999 ms.
    now_ += 4999;
    QVERIFY(ticks(1));
    QCOMPARE(window_->msSinceLastFrame(), std::int64_t(15001));
    QCOMPARE(window_->statsTick().decoderResets(), 2);
    // A new picture after the reset: decoded by the fresh decoder.
    feed(2, 0);
    QTRY_COMPARE(window_->viewerMedia().framesDecodedTotal(), std::uint64_t(2));
    QCOMPARE(window_->msSinceLastFrame(), std::int64_t(0));
}

VEXORA_TEST_DESKTOP_MAIN(TestStatsTick)
#include "tst_StatsTick.moc"
