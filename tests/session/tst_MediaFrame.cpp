// Media frame bytes as the host writes them and as the viewer reads them.
#include "session/MediaFrame.h"
#include "tests/support/TestMain.h"

#include <QtTest>

#include <limits>

using namespace vexora;

namespace {

// Builds test bytes from spaced hex text: the spaces are stripped first, then each pair of hex
// digits becomes one byte.
QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Views the byte array's data as unsigned bytes, which is the form MediaFrame takes for input.
const uint8_t* bytes(const QByteArray& b) {
    return reinterpret_cast<const uint8_t*>(b.constData());
}

}  // namespace

// Each slot ending in _data fills a table, and QtTest runs the slot of the same name once per row,
// fetching its columns with QFETCH.
class TestMediaFrame : public QObject {
    Q_OBJECT
private slots:
    void videoHeader();
    void audioHeaders_data();
    void audioHeaders();
    void pcmSamples_data();
    void pcmSamples();
    void read_data();
    void read();
};

void TestMediaFrame::videoHeader() {
    const QByteArray au = hex("00 00 00 01 65 88");
    // The kind byte 02 comes first, then width and height as little-endian 32-bit values: 1920 is
    // 80 07 00 00 and 1080 is 38 04 00 00. The access unit follows unchanged.
    const QByteArray f = MediaFrame::video(bytes(au), size_t(au.size()), 1920, 1080);
    QCOMPARE(f, hex("02 80 07 00 00 38 04 00 00") + au);
    const MediaFrame m(bytes(f), size_t(f.size()));
    QVERIFY(m.isVideo());
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(m.payload()), qsizetype(m.payloadSize())),
             au);
}

void TestMediaFrame::audioHeaders_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("header");
    // Apart from the kind byte (10 for PCM, 11 for Opus), both rows share one layout: the rate in
    // hundreds of hertz (480 = E0 01), 1 channel, 16 bits, and 960 frames as a little-endian
    // 32-bit value (C0 03 00 00).
    QTest::newRow("pcm") << int(MediaKind::Pcm) << hex("10 E0 01 01 10 C0 03 00 00");
    QTest::newRow("opus") << int(MediaKind::Opus) << hex("11 E0 01 01 10 C0 03 00 00");
}

void TestMediaFrame::audioHeaders() {
    QFETCH(int, kind);
    QFETCH(QByteArray, header);
    const QByteArray packet = hex("fc ff fe");
    const QByteArray f =
        MediaFrame::audio(MediaKind(kind), 48000, 1, 16, 960, bytes(packet), size_t(packet.size()));
    QCOMPARE(f, header + packet);
    if (kind == int(MediaKind::Pcm)) {
        // A full 20 ms block through the float path: 9 + 1920 bytes, same header.
        const std::vector<float> block(960, 0.25f);
        // At 48000 Hz, 960 mono frames last 20 ms, and at two bytes per sample they make 1920
        // payload bytes.
        const QByteArray pcm = MediaFrame::pcm(block.data(), 960, 1, 48000);
        QCOMPARE(pcm.size(), 9 + 1920);
        QCOMPARE(pcm.left(9), header);
        const MediaFrame m(bytes(pcm), size_t(pcm.size()));
        QCOMPARE(m.audioRate(), 48000);
        QCOMPARE(m.audioChannels(), 1);
        QCOMPARE(m.pcmFrames(), size_t(960));
    }
}

void TestMediaFrame::pcmSamples_data() {
    QTest::addColumn<float>("x");
    QTest::addColumn<int>("sample");
    QTest::addColumn<QByteArray>("le");
    // Scaling is by 32767 and rounds toward zero, so 0.5 gives 16383 and not 16384. Clipping is
    // symmetric: -2.0 gives -32767, never -32768.
    QTest::newRow("1.5 clips") << 1.5f << 32767 << hex("ff 7f");
    QTest::newRow("-2.0 clips") << -2.0f << -32767 << hex("01 80");
    QTest::newRow("0.5") << 0.5f << 16383 << hex("ff 3f");
    QTest::newRow("-0.5") << -0.5f << -16383 << hex("01 c0");
    QTest::newRow("1.0") << 1.0f << 32767 << hex("ff 7f");
    // A NaN sample is written as 0 and not clipped.
    QTest::newRow("nan is silence") << std::numeric_limits<float>::quiet_NaN() << 0 << hex("00 00");
}

void TestMediaFrame::pcmSamples() {
    QFETCH(float, x);
    QFETCH(int, sample);
    QFETCH(QByteArray, le);
    QCOMPARE(int(MediaFrame::pcmSample(x)), sample);
    // One mono sample follows the 9-byte header as two little-endian bytes, for example 16383 =
    // 0x3fff written as ff 3f.
    const QByteArray f = MediaFrame::pcm(&x, 1, 1, 48000);
    QCOMPARE(f.mid(9), le);
}

void TestMediaFrame::read_data() {
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("audio");
    QTest::addColumn<bool>("jpeg");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("pcmFrames");
    QTest::newRow("empty") << QByteArray() << false << false << false << 0 << 0 << 0;
    // One byte short of the 9-byte header, so the frame is invalid and every field reads as zero.
    QTest::newRow("8 bytes") << hex("10 E0 01 01 10 C0 03 00") << false << false << false << 0 << 0
                             << 0;
    // Kind 05 makes a frame invalid even when it holds more than a header.
    QTest::newRow("unknown kind") << hex("05 00 00 00 00 00 00 00 00 11") << false << false << false
                                  << 0 << 0 << 0;
    // A bare header is valid, yet it yields 0 PCM frames even though its count field says 960.
    QTest::newRow("audio of exactly 9 bytes: nothing to play")
        << hex("10 E0 01 01 10 C0 03 00 00") << true << true << false << 48000 << 1 << 0;
    // The header's frame count (960) is not trusted: 5 payload bytes hold 2 mono frames.
    QTest::newRow("pcm frames from the payload") << hex("10 E0 01 01 10 C0 03 00 00 01 00 02 00 03")
                                                 << true << true << false << 48000 << 1 << 2;
    // 441 hundreds of hertz (B9 01) is 44100 Hz, and 8 payload bytes over 2 channels of 16 bits
    // make 2 frames.
    QTest::newRow("stereo 44.1 kHz") << hex("10 B9 01 02 10 01 00 00 00 01 00 02 00 03 00 04 00")
                                     << true << true << false << 44100 << 2 << 2;
    // Channel 0 is read as 1, so the 2 payload bytes make one frame.
    QTest::newRow("channel byte 0 counts as 1")
        << hex("11 E0 01 00 10 00 00 00 00 aa bb") << true << true << false << 48000 << 1 << 1;
    // Kinds 01 and 03 both read as JPEG, and a JPEG frame reports no rate, channels or PCM frames.
    QTest::newRow("jpeg 0x01") << hex("01 00 00 00 00 00 00 00 00 ff d8") << true << false << true
                               << 0 << 0 << 0;
    QTest::newRow("jpeg 0x03") << hex("03 00 00 00 00 00 00 00 00 ff d8") << true << false << true
                               << 0 << 0 << 0;
}

void TestMediaFrame::read() {
    QFETCH(QByteArray, frame);
    QFETCH(bool, valid);
    QFETCH(bool, audio);
    QFETCH(bool, jpeg);
    QFETCH(int, rate);
    QFETCH(int, channels);
    QFETCH(int, pcmFrames);
    const MediaFrame m(bytes(frame), size_t(frame.size()));
    QCOMPARE(m.valid(), valid);
    QCOMPARE(m.isAudio(), audio);
    QCOMPARE(m.isJpeg(), jpeg);
    // No row carries kind 02, so every frame read here must be something other than video.
    QVERIFY(!m.isVideo());
    QCOMPARE(m.audioRate(), rate);
    QCOMPARE(m.audioChannels(), channels);
    QCOMPARE(int(m.pcmFrames()), pcmFrames);
}

VEXORA_TEST_MAIN(TestMediaFrame)
#include "tst_MediaFrame.moc"
