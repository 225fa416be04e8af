// The viewer's media path through a real session window on a private X
// desktop: access units from our own H.264 encoder, judged, decoded and shown
// on the canvas; gaps, stale frames, hostile input, the stall band on a
// driven clock, and audio frames changing the player's rate.
#include "media/codec/H264Encoder.h"
#include "media/codec/H264Sei.h"
#include "session/MediaFrame.h"
#include "session/RelayEnvelope.h"
#include "session/RemoteSessionWindow.h"
#include "session/viewer/FrameCanvas.h"
#include "session/viewer/ViewerMedia.h"
#include "tests/session/fixtures/TestPicture.h"
#include "tests/support/DesktopFixture.h"

#include <QApplication>
#include <QRandomGenerator>
#include <QtTest>

#include <cmath>
#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kW = kTestPictureWidth;
constexpr int kH = kTestPictureHeight;
const QString kHost = QStringLiteral("D12345678");

class Host {
public:
    bool start() {
        encoder_ = H264Encoder::create(kW, kH, 60, 4000);
        return encoder_ != nullptr;
    }
    // One media frame with sequence number seq (and an echo stamp when not 0).
    QByteArray frame(int phase, std::uint64_t seq, bool key = false, std::uint64_t echo = 0) {
        if (key)
            encoder_->forceKeyFrame();
        const auto px = testPicture(phase);
        EncodedFrame out;
        if (!encoder_->encode(px.data(), kW * 4, out) || out.data.empty())
            return {};
        if (echo != 0)
            embedEchoTs(out.data, echo);
        embedFrameSeq(out.data, seq);
        return MediaFrame::video(out.data.data(), out.data.size(), kW, kH);
    }

private:
    std::unique_ptr<H264Encoder> encoder_;
};

QByteArray relayed(const QByteArray& frame) {
    return RelayEnvelope::wrap(kHost, frame);
}

const std::uint8_t* bytes(const QByteArray& b) {
    return reinterpret_cast<const std::uint8_t*>(b.constData());
}

}  // namespace

class TestViewerMedia : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void encodedFramesReachTheCanvas();
    void gapFreezesUntilKeyframe();
    void lateFrameIsDecodedInOrder();
    void staleFrameIsDropped();
    void queuedFramesAreDecodedSizeOnly();
    void hostileRelayMessages();
    void stallBand_data();
    void stallBand();
    void audioOfOtherRatesIsRefused();
    void hostRoleIgnoresMedia();

private:
    // Relays one video frame and waits until the decoding thread's answer for
    // it (a picture, a failure or a skip) has come back.
    void feed(const QByteArray& frame) {
        window_->onRelayFrame(relayed(frame));
        settle(1);
    }
    void settle(int frames);
    std::uint64_t answered() const;

    std::unique_ptr<RemoteSessionWindow> window_;
    Host host_;
    std::int64_t now_ = 500000;
    QStringList log_;
    std::uint64_t settled_ = 0;
};

void TestViewerMedia::init() {
    if (!host_.start())
        QFAIL("the H.264 encoder did not start (OpenH264 missing?)");
    now_ = 500000;
    log_.clear();
    settled_ = 0;
    window_ =
        std::make_unique<RemoteSessionWindow>(nullptr, QStringLiteral("1700000000001"), kHost);
    window_->setSteadyClock([this] { return now_; });
    connect(window_.get(), &RemoteSessionWindow::logLine, this,
            [this](const QString& line) { log_ << line; });
    window_->resize(800, 600);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    QVERIFY(window_->viewerMedia().hasDecoder());
}

void TestViewerMedia::cleanup() {
    window_.reset();
}

std::uint64_t TestViewerMedia::answered() const {
    const ViewerMedia& m = window_->viewerMedia();
    return m.stats().decoded.load() + m.stats().decodeFailed.load() + m.videoSkipped();
}

void TestViewerMedia::settle(int frames) {
    // Counted from the last settle: frames the judge dropped get no answer.
    const std::uint64_t want = settled_ + std::uint64_t(frames);
    (void)QTest::qWaitFor([&] { return answered() >= want; }, 10000);
    settled_ = answered();
}

void TestViewerMedia::encodedFramesReachTheCanvas() {
    QCOMPARE(window_->msSinceLastFrame(), std::int64_t(-1));
    const ViewerMedia& media = window_->viewerMedia();
    for (int i = 1; i <= 3; ++i) {
        const QByteArray f =
            host_.frame(i * 8, std::uint64_t(i), i == 1, i == 3 ? std::uint64_t(now_ - 120) : 0);
        QVERIFY(!f.isEmpty());
        feed(f);
        // Each access unit shows its own picture at once.
        QCOMPARE(media.framesDecodedTotal(), std::uint64_t(i));
        const double db = psnr(window_->canvas()->frame(), testPicture(i * 8));
        QVERIFY2(db >= 30, qPrintable(QStringLiteral("frame %1: %2 dB").arg(i).arg(db)));
    }
    QCOMPARE(window_->canvas()->frameSize(), QSize(kW, kH));
    QCOMPARE(media.judge().latency().count, 1);
    QCOMPARE(media.judge().latency().sumMs, std::int64_t(120));
    now_ += 250;
    QCOMPARE(window_->msSinceLastFrame(), std::int64_t(250));
    // What the canvas shows: the picture scaled into the canvas, no band.
    window_->canvas()->repaint();
    const QImage shot = window_->canvas()->grab().toImage();
    const QRect r = window_->canvas()->imageRect();
    QVERIFY(r.isValid());
    QVERIFY(std::abs(double(r.width()) / r.height() - double(kW) / kH) < 0.01);
    const QImage drawn =
        shot.copy(r).scaled(kW, kH, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const double db = psnr(drawn, testPicture(24));
    QVERIFY2(db >= 20, qPrintable(QStringLiteral("canvas: %1 dB").arg(db)));
    DesktopFixture::screenshot(QStringLiteral("viewer-picture"));
}

void TestViewerMedia::gapFreezesUntilKeyframe() {
    const ViewerMedia& media = window_->viewerMedia();
    feed(host_.frame(0, 1, true));
    feed(host_.frame(8, 2));
    const QByteArray lost = host_.frame(16, 3);
    Q_UNUSED(lost);
    // Frame 4 waits for 3 within the reorder window (100 ms without a round trip).
    window_->onRelayFrame(relayed(host_.frame(24, 4)));
    QTest::qWait(150);  // the window's timer, on the test's still clock
    QCOMPARE(media.judge().heldFrames(), size_t(1));
    QCOMPARE(media.judge().gapFrames(), 0);
    QCOMPARE(media.judge().nackId(), 0u);
    now_ += 100;
    QTRY_COMPARE(media.judge().gapFrames(), 1);
    QCOMPARE(media.judge().nackId(), 1u);
    QVERIFY(media.judge().frozen());
    QVERIFY(log_.filter(QStringLiteral("视频帧跳号 #2→#4")).size() == 1);
    settle(1);
    QCOMPARE(media.framesDecodedTotal(), std::uint64_t(2));  // the picture stays
    now_ += 100;
    feed(host_.frame(32, 5));
    QCOMPARE(media.framesDecodedTotal(), std::uint64_t(2));
    now_ += 100;
    feed(host_.frame(40, 6, true));
    QVERIFY(!media.judge().frozen());
    QCOMPARE(media.framesDecodedTotal(), std::uint64_t(3));
    QVERIFY(psnr(window_->canvas()->frame(), testPicture(40)) >= 30);
    feed(host_.frame(48, 7));
    QCOMPARE(media.framesDecodedTotal(), std::uint64_t(4));
}

void TestViewerMedia::lateFrameIsDecodedInOrder() {
    // Frame 3 completes after 4 and 5: all are decoded in order, no request,
    // and the newest is shown.
    const ViewerMedia& media = window_->viewerMedia();
    feed(host_.frame(0, 1, true));
    feed(host_.frame(8, 2));
    const QByteArray late = host_.frame(16, 3);
    window_->onRelayFrame(relayed(host_.frame(24, 4)));
    now_ += 33;
    window_->onRelayFrame(relayed(host_.frame(32, 5)));
    now_ += 40;
    feed(late);
    settle(2);
    QCOMPARE(media.stats().decoded.load(), std::uint64_t(5));
    QCOMPARE(media.judge().gapFrames(), 0);
    QCOMPARE(media.judge().staleFrames(), 0);
    QCOMPARE(media.judge().nackId(), 0u);
    QVERIFY(!media.judge().frozen());
    QVERIFY(psnr(window_->canvas()->frame(), testPicture(32)) >= 30);
}

void TestViewerMedia::staleFrameIsDropped() {
    const ViewerMedia& media = window_->viewerMedia();
    feed(host_.frame(0, 5, true));
    const QByteArray six = host_.frame(8, 6);
    feed(six);
    window_->onRelayFrame(relayed(six));  // judged stale: never reaches the decoder
    QCOMPARE(media.judge().staleFrames(), 1);
    QCOMPARE(media.stats().decoded.load(), std::uint64_t(2));
    QCOMPARE(log_.filter(QStringLiteral("丢弃迟到的旧视频帧 #6(已显示到 #6,累计 1)")).size(), 1);
}

void TestViewerMedia::queuedFramesAreDecodedSizeOnly() {
    // Three frames queued behind each other: the first two only keep the
    // decoder's references, the newest is painted.
    const ViewerMedia& media = window_->viewerMedia();
    const QByteArray a = host_.frame(0, 1, true), b = host_.frame(8, 2), c = host_.frame(16, 3);
    window_->handleMediaFrame(bytes(a), int(a.size()), true);
    window_->handleMediaFrame(bytes(b), int(b.size()), true);
    QTest::qWait(200);
    QVERIFY(window_->canvas()->frame().isNull());
    window_->handleMediaFrame(bytes(c), int(c.size()), false);
    settle(3);
    QCOMPARE(media.stats().decoded.load(), std::uint64_t(3));
    QCOMPARE(media.framesDecodedTotal(), std::uint64_t(1));
    QVERIFY(psnr(window_->canvas()->frame(), testPicture(16)) >= 30);
}

void TestViewerMedia::hostileRelayMessages() {
    const ViewerMedia& media = window_->viewerMedia();
    window_->onRelayFrame(relayed(QByteArray(4, '\x02')));  // 14 bytes
    window_->onRelayFrame(QByteArray(9, '\x02'));
    window_->onRelayFrame(relayed(QByteArray(9, '\x02')));  // header only
    QCOMPARE(media.bytesThisSecond(), std::int64_t(9));
    window_->onRelayFrame(relayed(QByteArray(20, '\x01')));
    window_->onRelayFrame(relayed(QByteArray(20, '\x03')));
    window_->onRelayFrame(relayed(QByteArray(20, '\x7f')));
    const QByteArray key = host_.frame(0, 1, true);
    feed(key.left(key.size() / 2));
    QRandomGenerator rng(18);
    for (int i = 0; i < 8; ++i) {
        QByteArray noise(9 + int(rng.bounded(3000)), Qt::Uninitialized);
        for (char& ch : noise)
            ch = char(rng.bounded(256));
        noise[0] = '\x02';
        feed(noise);
    }
    QCOMPARE(log_.filter(QStringLiteral("JPEG")).size(), 1);
    QVERIFY(log_.filter(QStringLiteral("H264 解码失败")).size() <= 4);
    // The session still shows the next good picture.
    QCOMPARE(log_.filter(QStringLiteral("(subtype=0x02, 0 字节)")).size(), 0);
    // The session shows the next good picture. OpenH264 reports the first
    // keyframe after garbage as an error (observed with 2.3.1), so the picture
    // resumes with the keyframe after it.
    feed(host_.frame(8, 100, true));
    feed(host_.frame(8, 101, true));
    QVERIFY(psnr(window_->canvas()->frame(), testPicture(8)) >= 30);
}

void TestViewerMedia::stallBand_data() {
    QTest::addColumn<int>("afterMs");
    QTest::addColumn<QColor>("band");
    QTest::newRow("4.9 s: none") << 4900 << QColor(0x44, 0x44, 0x4C);
    QTest::newRow("7.5 s: amber") << 7500 << QColor(0x8A, 0x5A, 0x00);
    QTest::newRow("25 s: dark red") << 25000 << QColor(0x8B, 0x1A, 0x1A);
}

void TestViewerMedia::stallBand() {
    QFETCH(int, afterMs);
    QFETCH(QColor, band);
    // A picture that fills the canvas to its top edge, so the band is the
    // only background colour up there.
    window_->canvas()->resize(kW, kH);
    feed(host_.frame(0, 1, true));
    now_ += afterMs;
    window_->canvas()->repaint();
    const QImage shot = window_->canvas()->grab().toImage();
    if (band == QColor(0x44, 0x44, 0x4C))
        QVERIFY(shot.pixelColor(2, 2) != QColor(0x8A, 0x5A, 0x00));
    else
        QCOMPARE(shot.pixelColor(2, 2), band);
    DesktopFixture::screenshot(QStringLiteral("stall-%1").arg(afterMs));
}

void TestViewerMedia::audioOfOtherRatesIsRefused() {
    const ViewerMedia& media = window_->viewerMedia();
    const float stereo[] = {0.5f, -0.5f, 0.25f, 0.25f};
    window_->onRelayFrame(relayed(MediaFrame::pcm(stereo, 2, 2, 16000)));
    QCOMPARE(media.audioRefused(), std::uint64_t(1));
    QCOMPARE(media.playerRate(), 48000);
    window_->onRelayFrame(relayed(MediaFrame::pcm(stereo, 1, 1, 48000)));
    QByteArray zeroChannels = MediaFrame::pcm(stereo, 2, 2, 48000);
    zeroChannels[3] = 0;
    window_->onRelayFrame(relayed(zeroChannels));
    QCOMPARE(media.audioRefused(), std::uint64_t(1));
    QCOMPARE(media.stats().audioFrames.load(), std::uint64_t(3));
    QCOMPARE(log_.filter(QStringLiteral("不支持的音频帧(16000 Hz, 2 声道)")).size(), 1);
}

void TestViewerMedia::hostRoleIgnoresMedia() {
    window_->setRole(WindowRole::Host);
    feed(host_.frame(0, 1, true));
    window_->requestKeyframe();
    QCOMPARE(window_->viewerMedia().stats().received.load(), std::uint64_t(0));
    QCOMPARE(window_->viewerMedia().judge().nackId(), 0u);
    window_->setRole(WindowRole::Viewer);
    // Nor before the first video frame.
    window_->requestKeyframe();
    QCOMPARE(window_->viewerMedia().judge().nackId(), 0u);
}

VEXORA_TEST_DESKTOP_MAIN(TestViewerMedia)
#include "tst_ViewerMedia.moc"
