// Hostile relayed media: a raw signalling client sends the viewer of a live
// session malformed relay messages and media frames through the test server.
// The viewer logs each kind of fault as often as it should, keeps running and
// goes on showing the host's picture.
#include "media/codec/H264Encoder.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/session/fixtures/VideoRoadFixture.h"
#include "tests/support/DesktopFixture.h"

#include <QRandomGenerator>
#include <QtTest>

#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr double kMatchDb = 30.0;

QSize hostSize() {
    return QSize(VideoRoadFixture::kWidth, VideoRoadFixture::kHeight);
}

// A media frame: kind, eight header bytes, payload.
QByteArray media(quint8 kind, const QByteArray& header, const QByteArray& payload) {
    QByteArray h = header.leftJustified(8, '\0', true);
    return QByteArray(1, char(kind)) + h + payload;
}

// Audio header: rate / 100 (u16 LE), channels, bits, sample frames (u32 LE).
QByteArray audioHeader(int rateField, int channels, int frames) {
    QByteArray h(8, '\0');
    h[0] = char(rateField & 0xFF);
    h[1] = char(rateField >> 8);
    h[2] = char(channels);
    h[3] = 16;
    h[4] = char(frames & 0xFF);
    h[5] = char(frames >> 8);
    return h;
}

// A keyframe of our own encoder, without the system's SEI.
QByteArray keyframe() {
    const QImage img = knownImage(20, QSize(320, 192));
    auto encoder = H264Encoder::create(img.width(), img.height(), 30, 1000);
    if (!encoder)
        return {};
    EncodedFrame out;
    if (!encoder->encode(img.constBits(), int(img.bytesPerLine()), out) || out.data.empty())
        return {};
    return QByteArray(reinterpret_cast<const char*>(out.data.data()), qsizetype(out.data.size()));
}

int linesWith(SessionPeerProcess& p, const QString& part) {
    int n = 0;
    for (const QJsonObject& e : p.eventsNamed("log"))
        n += e.value("line").toString().contains(part) ? 1 : 0;
    return n;
}

}  // namespace

class TestVideoRoadBadInput : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        VEXORA_SET_UP_OR_SKIP(f_);
    }
    void cleanupTestCase() { f_.tearDown(); }
    void init() { QVERIFY(f_.peers().beforeCase()); }
    void cleanup() { f_.peers().afterCase(); }
    void hostileRelayedFrames();

private:
    VideoRoadFixture f_;
};

void TestVideoRoadBadInput::hostileRelayedFrames() {
    std::unique_ptr<SessionPeerProcess> agent, ctl;
    QVERIFY2(f_.startSession(knownImage(21, hostSize()), false, &agent, &ctl),
             qPrintable(f_.error()));
    QVERIFY(f_.waitPicture(*ctl, f_.xwd(), kPeerWaitMs) >= kMatchDb);
    SignalPeer raw(QStringLiteral("Z") + ctl->id().mid(1));
    QVERIFY(raw.connectTo(f_.peers().server()));
    const QByteArray to = ctl->id().toUtf8();
    const QByteArray key = keyframe();
    QVERIFY(key.size() > 200);
    auto* rng = QRandomGenerator::global();
    auto randomBytes = [rng](int n) {
        QByteArray b(n, '\0');
        for (char& c : b)
            c = char(rng->bounded(256));
        return b;
    };
    const QByteArray size = QByteArray::fromHex("4001000000c00000");  // 320 x 192
    QList<QByteArray> frames = {
        QByteArray::fromHex("02000000"),    // 14-byte message with the envelope
        media(0x02, size, {}),              // 9-byte frame
        media(0x01, {}, randomBytes(100)),  // JPEG kinds: one line
        media(0x03, {}, randomBytes(100)),
        media(0x42, {}, randomBytes(100)),            // unknown kind
        media(0x02, size, key.left(key.size() / 2)),  // truncated access units
        media(0x02, size, key.left(24)),
        media(0x02, size, QByteArray::fromHex("00000001") + randomBytes(3000)),  // random ones
        media(0x02, size, QByteArray::fromHex("00000001") + randomBytes(40)),
        media(0x02, size, QByteArray::fromHex("0000000165") + randomBytes(5000)),
        media(0x02, size, randomBytes(700)),
        media(0x10, audioHeader(160, 1, 960), randomBytes(1920)),  // rate 16 kHz, then 48 kHz
        media(0x10, audioHeader(480, 1, 960), randomBytes(1920)),
        media(0x10, audioHeader(480, 0, 960), randomBytes(1921)),  // channels 0, odd length
        media(0x11, audioHeader(480, 0, 960), randomBytes(300)),
    };
    for (const QByteArray& frame : frames)
        raw.signaling().sendBinary(QByteArray(1, char(0xFE)) + to + frame);
    QVERIFY(ctl->waitFor(
        [&] { return linesWith(*ctl, QStringLiteral("⚠ H264 解码失败 #4 ")) == 1; }, kPeerWaitMs));
    QVERIFY(ctl->waitFor([&] { return linesWith(*ctl, QStringLiteral("JPEG")) == 1; }));
    QCOMPARE(linesWith(*ctl, QStringLiteral(
                                 "⚠ 收到 JPEG 帧 (subtype 0x01)，但 Linux 端尚未接 JPEG 解码")),
             1);
    // A second round adds no line: four decode failures and one JPEG line in all.
    const qint64 failed =
        f_.stats(*ctl).value("stats").toObject().value("decode_failed").toInteger();
    for (const QByteArray& frame : frames)
        raw.signaling().sendBinary(QByteArray(1, char(0xFE)) + to + frame);
    QVERIFY(QTest::qWaitFor(
        [&] {
            return f_.stats(*ctl).value("stats").toObject().value("decode_failed").toInteger() >=
                   failed + 4;
        },
        kPeerWaitMs));
    // The viewer still shows what the host shows.
    QVERIFY2(f_.paint(*agent, knownImage(22, hostSize())), qPrintable(f_.error()));
    const double db = f_.waitPicture(*ctl, f_.xwd(), kPeerWaitMs);
    qInfo("picture after the hostile frames: %.1f dB", db);
    QVERIFY2(db >= kMatchDb, qPrintable(QString::number(db)));
    QVERIFY(ctl->running());
    QCOMPARE(linesWith(*ctl, QStringLiteral("⚠ H264 解码失败 #")), 4);
    QCOMPARE(linesWith(*ctl, QStringLiteral("JPEG")), 1);
    f_.peers().keep(std::move(agent));
    f_.peers().keep(std::move(ctl));
}

VEXORA_TEST_DESKTOP_MAIN(TestVideoRoadBadInput)
#include "tst_VideoRoadBadInput.moc"
