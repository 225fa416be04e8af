// The host's per-frame pipeline with the real OpenH264 encoder, driven with
// synthetic captured frames in place of a capture thread; what it delivers is
// decoded with our decoder.
#include "media/capture/CapturedFrame.h"
#include "media/codec/H264Decoder.h"
#include "media/codec/H264Encoder.h"
#include "media/codec/H264Sei.h"
#include "session/EchoStamp.h"
#include "session/MediaFrame.h"
#include "session/host/HostPipeline.h"
#include "tests/support/TestMain.h"

#include <QtTest>

#include <cmath>

using namespace vexora;

namespace {

// Default capture size for the fixture and for picture(); startAt() builds the first encoder at
// this size unless a test asks for another.
constexpr int kW = 320;
constexpr int kH = 240;

// Builds a tightly packed frame of four bytes per pixel: a checkerboard of 40-pixel blocks over
// two gradients, with the fourth byte always 255. The phase shifts the blocks and the third byte,
// so different phases give different pictures. For example, at x=32 and y=0, phase 0 gives
// (32/40+0)%2 = 0, a block pixel, while phase 8 gives (40/40)%2 = 1, a gradient pixel.
CapturedFrame picture(int phase, int w = kW, int h = kH) {
    CapturedFrame f;
    f.width = w;
    f.height = h;
    f.stride = w * 4;
    // The casts to size_t keep the byte count from overflowing int arithmetic at large sizes.
    f.data.resize(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &f.data[(size_t(y) * size_t(w) + size_t(x)) * 4];
            const bool block = ((x + phase) / 40 + y / 40) % 2 == 0;
            p[0] = std::uint8_t(block ? 200 : x * 255 / w);
            p[1] = std::uint8_t(block ? 30 : y * 255 / h);
            p[2] = std::uint8_t((x + y + phase) & 255);
            p[3] = 255;
        }
    return f;
}

// Compares every byte except each fourth one, which picture() fills with 255. It returns 0 for
// mismatched or empty buffers and 99 for identical ones. For example, a mean squared error of 100
// gives 10·log10(65025/100) ≈ 28.1 dB, which is below the 30 dB the tests require.
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size() || a.empty())
        return 0;
    double se = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i % 4 == 3)
            continue;
        const double d = double(a[i]) - b[i];
        se += d * d;
        ++n;
    }
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

// Stands in for everything HostPipeline reaches through its hooks. Its clock is `now`, the encoder
// factory can be made to fail, and every relayed frame, log line and capture interval it is handed
// is recorded for the tests to inspect.
struct Fixture {
    // The first frame is stamped 100000, and frame() adds 33 after each one. The keyframe test
    // relies on these exact values.
    std::int64_t now = 100000;
    // Nine characters; a peer id of eight makes the pipeline log a length warning and deliver
    // nothing.
    QString peer = QStringLiteral("C12345678");
    bool failFactory = false;
    QList<QSize> made;
    QList<HostPipeline::Relayed> relayed;
    QStringList log;
    std::int64_t lastInput = 0;
    // Stays -1 until the pipeline calls setCaptureInterval.
    int captureInterval = -1;
    EchoStamp echo;  // as the peer link keeps it
    std::unique_ptr<HostPipeline> pipeline;

    bool start() { return startAt(kW, kH); }
    // The first encoder is created here at 60 fps and 4000 kbps. If that fails, the method returns
    // false and init() fails the test. Later encoders come only from makeEncoder, at the kbps the
    // pipeline passes in.
    bool startAt(int w, int hh0) {
        auto encoder = H264Encoder::create(w, hh0, 60, 4000);
        if (!encoder)
            return false;
        HostPipeline::Hooks h;
        h.makeEncoder = [this](int w, int hh, int kbps) -> std::unique_ptr<H264Encoder> {
            // The size is recorded before failFactory is checked, so failed attempts show up in
            // `made` too.
            made << QSize(w, hh);
            return failFactory ? nullptr : H264Encoder::create(w, hh, 60, kbps);
        };
        h.clock = [this] { return now; };
        h.p2pConnected = [] { return false; };
        // With no P2P link and sendMedia refusing, every delivered frame goes out through the
        // relay hook.
        h.sendMedia = [](const QByteArray&) { return false; };
        h.primaryPeer = [this] { return peer; };
        h.relay = [this](HostPipeline::Relayed r) { relayed << r; };
        h.log = [this](const QString& line) { log << line; };
        h.lastInputMs = [this] { return lastInput; };
        h.setCaptureInterval = [this](int ms) { captureInterval = ms; };
        // The pipeline's own clock value decides whether the stored echo is still young enough to
        // be taken.
        h.takeEcho = [this](std::int64_t nowMs) { return echo.take(nowMs); };
        // The hooks and the first encoder are moved into the pipeline, which owns them from here
        // on.
        pipeline = std::make_unique<HostPipeline>(std::move(h), std::move(encoder), w, hh0, 4000);
        return true;
    }
    // A copy, as a capture hands over a new picture each time.
    void frame(CapturedFrame f) {
        pipeline->onFrame(f);
        // The clock moves only after onFrame returns, so frame k (counting from 0) is stamped
        // 100000 + 33k.
        now += 33;
    }
};

// Skips the MediaFrame header to reach the H.264 access unit. This assumes the media holds at
// least kHeaderSize bytes.
const std::uint8_t* accessUnit(const QByteArray& media) {
    return reinterpret_cast<const std::uint8_t*>(media.constData()) + MediaFrame::kHeaderSize;
}
size_t accessUnitSize(const QByteArray& media) {
    return size_t(media.size()) - MediaFrame::kHeaderSize;
}

}  // namespace

class TestHostPipeline : public QObject {
    Q_OBJECT
private slots:
    void init();
    void deliveredFramesDecode();
    void stillFrameSkippedUntilForced();
    void viewAreaScalesTheOutput();
    void encoderFailingAfterResizeDropsFrames();
    void encoderComesBackWithTheNextSize();
    void captureSizeChangesFollow_data();
    void captureSizeChangesFollow();
    void shortPeerIdSendsNothing();
    void keyframeRequestOutlivesAnUndeliveredFrame();
    void echoGoesIntoOneFrame_data();
    void echoGoesIntoOneFrame();
    void captureIntervalFollowsTheTick_data();
    void captureIntervalFollowsTheTick();
    void encodeTimeCountsTheScaling();

private:
    // Replaced before each test function, so every test starts with a new pipeline and a clock at
    // 100000.
    std::unique_ptr<Fixture> f_;
};

void TestHostPipeline::init() {
    f_ = std::make_unique<Fixture>();
    if (!f_->start())
        QFAIL("the H.264 encoder did not start (OpenH264 missing?)");
}

// Three distinct pictures, so none is skipped as still. Only the first is flagged first, the SEI
// sequence numbers run 1 to 3, each unit decodes at 320×240 with at least 30 dB, and the
// first-frame log line appears once.
void TestHostPipeline::deliveredFramesDecode() {
    auto decoder = H264Decoder::create();
    QVERIFY(decoder);
    for (int i = 0; i < 3; ++i) {
        const CapturedFrame pic = picture(i * 8);
        f_->frame(pic);
        QCOMPARE(f_->relayed.size(), i + 1);
        const HostPipeline::Relayed& r = f_->relayed.last();
        QCOMPARE(r.first, i == 0);
        QVERIFY(r.toPrimary);  // no direct link
        const MediaFrame m(reinterpret_cast<const std::uint8_t*>(r.media.constData()),
                           size_t(r.media.size()));
        QVERIFY(m.isVideo());
        std::uint64_t seq = 0;
        QVERIFY(extractFrameSeq(accessUnit(r.media), accessUnitSize(r.media), &seq));
        QCOMPARE(seq, std::uint64_t(i + 1));
        std::vector<std::uint8_t> out;
        int w = 0, h = 0;
        // Each access unit decodes to its own picture at once.
        QVERIFY(
            decoder->decode(accessUnit(r.media), int(accessUnitSize(r.media)), out, w, h, false));
        QCOMPARE(QSize(w, h), QSize(kW, kH));
        QVERIFY2(psnr(out, pic.data) >= 30, qPrintable(QString::number(psnr(out, pic.data))));
    }
    QCOMPARE(f_->log.filter(QStringLiteral("✅ 首帧已发")).size(), 1);
    QCOMPARE(f_->pipeline->encodedFrames.load(), std::uint64_t(3));
}

// The identical second picture is counted as skipped and never relayed. Setting forceKeyframe
// sends the same picture anyway as an IDR frame, and the flag is cleared once it has gone out.
void TestHostPipeline::stillFrameSkippedUntilForced() {
    const CapturedFrame pic = picture(0);
    f_->frame(pic);
    f_->frame(pic);
    QCOMPARE(f_->relayed.size(), 1);
    QCOMPARE(f_->pipeline->stats.skipped.load(), std::uint64_t(1));
    f_->pipeline->forceKeyframe = true;
    f_->frame(pic);
    QCOMPARE(f_->relayed.size(), 2);
    const QByteArray& media = f_->relayed.last().media;
    QVERIFY(isIdrFrame(accessUnit(media), accessUnitSize(media)));
    QVERIFY(!f_->pipeline->forceKeyframe.load());
}

void TestHostPipeline::viewAreaScalesTheOutput() {
    // The limit packs the width into the high 16 bits and the height into the low 16 bits, here
    // 40×30. The factory is nevertheless asked for 64×64, and the log names that output size
    // against the 320×240 capture.
    f_->pipeline->viewSizeLimit = (40u << 16) | 30u;
    f_->frame(picture(0));
    QCOMPARE(f_->made, (QList<QSize>{QSize(64, 64)}));
    QCOMPARE(f_->relayed.size(), 1);
    const QByteArray& media = f_->relayed.last().media;
    QCOMPARE(media.mid(1, 8), QByteArray::fromHex("4000000040000000"));
    QCOMPARE(
        f_->log.filter(QStringLiteral("🖥 输出分辨率 → 64×64(采集 320×240)")).size(),
        1);
}

// After one good frame, a 160×120 limit forces a rebuild that fails. The pipeline tries once, logs
// once and drops the next three frames without retrying, so 4 frames are captured and 3 dropped.
void TestHostPipeline::encoderFailingAfterResizeDropsFrames() {
    f_->frame(picture(0));
    f_->failFactory = true;
    f_->pipeline->viewSizeLimit = (160u << 16) | 120u;
    for (int i = 1; i <= 3; ++i)
        f_->frame(picture(i * 8));
    QCOMPARE(f_->relayed.size(), 1);
    QVERIFY(!f_->pipeline->hasEncoder.load());
    QCOMPARE(f_->made.size(), 1);  // no encoder: no further attempts, frames dropped
    QCOMPARE(f_->log.filter(QStringLiteral("⚠ 分辨率变化后编码器重建失败")).size(), 1);
    QCOMPARE(f_->pipeline->stats.captured.load(), std::uint64_t(4));
    QCOMPARE(f_->pipeline->stats.dropped.load(), std::uint64_t(3));
}

// A size that got no encoder stays without one, but the screen may change again.
void TestHostPipeline::encoderComesBackWithTheNextSize() {
    f_->frame(picture(0));
    f_->failFactory = true;
    f_->pipeline->viewSizeLimit = (160u << 16) | 120u;
    f_->frame(picture(8));
    f_->frame(picture(16));
    QVERIFY(!f_->pipeline->hasEncoder.load());
    f_->failFactory = false;
    // Zero clears the limit, so the next frame asks for the full 320×240 capture size. That
    // differs from the failed 160×120, so a new encoder is tried, and its first output is an IDR
    // frame.
    f_->pipeline->viewSizeLimit = 0;
    f_->frame(picture(24));
    QVERIFY(f_->pipeline->hasEncoder.load());
    QCOMPARE(f_->made, (QList<QSize>{QSize(160, 120), QSize(kW, kH)}));
    QCOMPARE(f_->relayed.size(), 2);
    const QByteArray& media = f_->relayed.last().media;
    // The header bytes are compared with the value this test expects for a 320×240 frame.
    QCOMPARE(media.mid(1, 8), QByteArray::fromHex("40010000f0000000"));
    QVERIFY(isIdrFrame(accessUnit(media), accessUnitSize(media)));
}

void TestHostPipeline::captureSizeChangesFollow_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("encodable");
    // When set, the fixture is rebuilt with its first encoder at this size, instead of starting at
    // 320×240.
    QTest::addColumn<bool>("atStart");  // the screen had this size when the session began
    QTest::newRow("control: same size") << QSize(kW, kH) << true << false;
    QTest::newRow("shrunk to 1000x600") << QSize(1000, 600) << true << false;
    QTest::newRow("shrunk to 32x16") << QSize(32, 16) << true << false;
    QTest::newRow("shrunk to 2x2") << QSize(2, 2) << false << false;
    QTest::newRow("2x2 from the start") << QSize(2, 2) << false << true;
}

// Frames of a new capture size go out at that size, from a new encoder; a size that
// the encoder refuses sends nothing and says so once, not once a frame, and the
// pictures come back with a size it takes.
void TestHostPipeline::captureSizeChangesFollow() {
    QFETCH(QSize, size);
    QFETCH(bool, encodable);
    QFETCH(bool, atStart);
    if (atStart) {
        f_ = std::make_unique<Fixture>();
        QVERIFY(f_->startAt(size.width(), size.height()));
    } else {
        f_->frame(picture(0));
        QCOMPARE(f_->relayed.size(), 1);
    }
    // In the non-start cases this count includes the 320×240 frame sent first.
    const int sentBefore = int(f_->relayed.size());
    auto decoder = H264Decoder::create();
    QVERIFY(decoder);
    for (int i = 1; i <= 60; ++i)
        f_->frame(picture(i * 8, size.width(), size.height()));
    const int sent = int(f_->relayed.size()) - sentBefore;
    const QStringList warnings = f_->log.filter(QStringLiteral("⚠"));
    if (encodable) {
        QCOMPARE(sent, 60);
        const QByteArray& media = f_->relayed.last().media;
        const MediaFrame m(reinterpret_cast<const std::uint8_t*>(media.constData()),
                           size_t(media.size()));
        QVERIFY(m.isVideo());
        std::vector<std::uint8_t> out;
        int w = 0, h = 0;
        // One decoder takes every relayed unit in order from the first, so the last frame decodes
        // with all the frames before it already seen.
        for (int i = 0; i < f_->relayed.size(); ++i) {
            const QByteArray& au = f_->relayed[i].media;
            QVERIFY(decoder->decode(accessUnit(au), int(accessUnitSize(au)), out, w, h, false));
        }
        QCOMPARE(QSize(w, h), size);
        QVERIFY(warnings.isEmpty());
    } else {
        QCOMPARE(sent, 0);
        QVERIFY2(warnings.size() == 1, qPrintable(warnings.join(QLatin1Char('\n'))));
        // Back to a size the encoder takes: pictures again.
        for (int i = 0; i < 3; ++i)
            f_->frame(picture(i * 8));
        QCOMPARE(int(f_->relayed.size()) - sentBefore, 3);
        // Still one warning in total: the frames that recover add none.
        QCOMPARE(f_->log.filter(QStringLiteral("⚠")).size(), 1);
    }
}

void TestHostPipeline::shortPeerIdSendsNothing() {
    f_->peer = QStringLiteral("C1234567");
    const CapturedFrame pic = picture(0);
    f_->frame(pic);
    // A repeat of the picture is still encoded and checked, because no earlier frame went out; the
    // warning is logged for each frame.
    f_->frame(pic);  // not skipped: nothing was delivered
    QCOMPARE(f_->relayed.size(), 0);
    QCOMPARE(f_->log.filter(QStringLiteral("⚠ peer_id 长度 8 ≠ 9")).size(), 2);
}

// A keyframe request taken by a frame that went nowhere stays until a
// keyframe leaves; when it left is what the request window compares with.
void TestHostPipeline::keyframeRequestOutlivesAnUndeliveredFrame() {
    // The frame at 100000 is the session's keyframe. The one at 100033 is not a keyframe, so
    // lastKeyframeSentMs stays 100000.
    f_->frame(picture(0));
    f_->frame(picture(8));
    QCOMPARE(f_->relayed.size(), 2);
    const std::int64_t firstKey = f_->pipeline->lastKeyframeSentMs.load();
    QCOMPARE(firstKey, std::int64_t(100000));
    QCOMPARE(f_->pipeline->lastForcedKeyframeSentMs.load(), std::int64_t(0));
    f_->peer = QStringLiteral("C1234567");
    f_->pipeline->forceKeyframe = true;
    // Sent at 100066 but undelivered because of the short peer id, so the request survives and
    // neither timestamp moves.
    f_->frame(picture(16));
    QCOMPARE(f_->relayed.size(), 2);
    QVERIFY(f_->pipeline->forceKeyframe.load());
    QCOMPARE(f_->pipeline->lastKeyframeSentMs.load(), firstKey);
    f_->peer = QStringLiteral("C12345678");
    // 100099: the next frame's stamp, which both keyframe timestamps must take once the IDR frame
    // is delivered.
    const std::int64_t sentAt = f_->now;
    f_->frame(picture(24));
    QCOMPARE(f_->relayed.size(), 3);
    const QByteArray& media = f_->relayed.last().media;
    QVERIFY(isIdrFrame(accessUnit(media), accessUnitSize(media)));
    QVERIFY(!f_->pipeline->forceKeyframe.load());
    QCOMPARE(f_->pipeline->lastKeyframeSentMs.load(), sentAt);
    QCOMPARE(f_->pipeline->lastForcedKeyframeSentMs.load(), sentAt);
    // An ordinary frame after it leaves lastKeyframeSentMs at 100099.
    f_->frame(picture(32));
    QCOMPARE(f_->pipeline->lastKeyframeSentMs.load(), sentAt);
}

// With input less than 600 ms old and a tick of 17 to 40 ms, the rows expect a cap set by the
// encode time: up to 9 ms gives 16, 10 to 13 gives 22, 14 to 20 gives 33, and 21 leaves 40
// unchanged. A tick of 22 stays 22, and ticks of 16 or 41 and above pass through as they are.
void TestHostPipeline::captureIntervalFollowsTheTick_data() {
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("inputAgoMs");  // -1: no input yet
    QTest::addColumn<int>("encodeMs");
    QTest::addColumn<int>("expected");
    QTest::newRow("no input") << 33 << -1 << 5 << 33;
    QTest::newRow("input 599 ms ago, fast encoder") << 33 << 599 << 9 << 16;
    QTest::newRow("input 600 ms ago") << 33 << 600 << 9 << 33;
    QTest::newRow("encode 10") << 33 << 0 << 10 << 22;
    QTest::newRow("encode 13") << 40 << 100 << 13 << 22;
    QTest::newRow("encode 14") << 40 << 100 << 14 << 33;
    QTest::newRow("encode 20") << 40 << 100 << 20 << 33;
    QTest::newRow("encode 21") << 40 << 100 << 21 << 40;
    QTest::newRow("encode 14, interval 22") << 22 << 100 << 14 << 22;
    QTest::newRow("interval 16 below the range") << 16 << 100 << 5 << 16;
    QTest::newRow("interval 17") << 17 << 100 << 5 << 16;
    QTest::newRow("interval 41 above the range") << 41 << 100 << 5 << 41;
    QTest::newRow("interval 100") << 100 << 100 << 5 << 100;
}

// The tick's interval goes to the capture with every frame; recent input with
// a fast encoder shortens it.
void TestHostPipeline::captureIntervalFollowsTheTick() {
    QFETCH(int, interval);
    QFETCH(int, inputAgoMs);
    QFETCH(int, encodeMs);
    QFETCH(int, expected);
    f_->pipeline->frameIntervalMs = interval;
    f_->pipeline->encodeMs = encodeMs;
    // An inputAgoMs of -1 maps to a lastInput of 0, which the "no input" row expects to leave the
    // tick unchanged.
    f_->lastInput = inputAgoMs < 0 ? 0 : f_->now - inputAgoMs;
    f_->frame(picture(0));
    QCOMPARE(f_->captureInterval, expected);
    // Only the value handed to the capture changes; the tick stored in the pipeline keeps what the
    // test set.
    QCOMPARE(f_->pipeline->frameIntervalMs.load(), interval);
}

void TestHostPipeline::echoGoesIntoOneFrame_data() {
    QTest::addColumn<int>("ageMs");
    QTest::addColumn<bool>("echoed");
    // The rows place the cut-off between 499 and 500 ms of age: an echo that old or older is not
    // sent.
    QTest::newRow("100 ms old") << 100 << true;
    QTest::newRow("499 ms old") << 499 << true;
    QTest::newRow("500 ms old") << 500 << false;
    QTest::newRow("600 ms old") << 600 << false;
}

void TestHostPipeline::echoGoesIntoOneFrame() {
    QFETCH(int, ageMs);
    QFETCH(bool, echoed);
    // Stored as the peer link would store it, with its receive time set ageMs before the first
    // frame's stamp.
    f_->echo.store(424242, f_->now - ageMs);
    f_->frame(picture(0));
    f_->frame(picture(8));
    QCOMPARE(f_->relayed.size(), 2);
    std::uint64_t echo = 0;
    const QByteArray& a = f_->relayed[0].media;
    const QByteArray& b = f_->relayed[1].media;
    QCOMPARE(extractEchoTs(accessUnit(a), accessUnitSize(a), &echo), echoed);
    if (echoed)
        QCOMPARE(echo, std::uint64_t(424242));
    // An echo is taken once: the second frame never carries it, even when the first one did.
    QVERIFY(!extractEchoTs(accessUnit(b), accessUnitSize(b), &echo));
    // A newer input is echoed in its own frame.
    f_->echo.store(525252, f_->now);
    f_->frame(picture(0));
    const QByteArray& c = f_->relayed.last().media;
    QVERIFY(extractEchoTs(accessUnit(c), accessUnitSize(c), &echo));
    QCOMPARE(echo, std::uint64_t(525252));
}

// The encode time that tightens the capture interval is the frame's whole
// cost: a 1080p capture scaled to a quarter counts its scaling too.
void TestHostPipeline::encodeTimeCountsTheScaling() {
    CapturedFrame big;
    big.width = 1920;
    big.height = 1080;
    big.stride = big.width * 4;
    big.data.resize(size_t(big.stride) * size_t(big.height));
    for (size_t i = 0; i < big.data.size(); ++i)
        big.data[i] = std::uint8_t(i * 7 / 3);
    // A limit of half the width and half the height, a quarter of the pixels, so the pipeline
    // scales before it encodes.
    f_->pipeline->viewSizeLimit = (960u << 16) | 540u;
    f_->frame(big);
    QCOMPARE(f_->relayed.size(), 1);
    const std::uint64_t scaleUs = f_->pipeline->stats.scaleUs.load();
    const std::uint64_t encodeUs = f_->pipeline->stats.encodeUs.load();
    QVERIFY2(scaleUs >= 2000, "the scaling is to take whole milliseconds");
    const int e = f_->pipeline->encodeMs.load();
    // encodeMs must equal the scaling and encoding time in whole milliseconds, give or take one.
    // For example, 3500 µs of scaling plus 6200 µs of encoding makes 9700 µs, so 9 or 10 passes.
    QVERIFY2(std::uint64_t(e) >= (scaleUs + encodeUs) / 1000 &&
                 std::uint64_t(e) <= (scaleUs + encodeUs) / 1000 + 1,
             qPrintable(QStringLiteral("encodeMs %1, scaling %2 us, encoding %3 us")
                            .arg(e)
                            .arg(scaleUs)
                            .arg(encodeUs)));
}

VEXORA_TEST_MAIN(TestHostPipeline)
#include "tst_HostPipeline.moc"
