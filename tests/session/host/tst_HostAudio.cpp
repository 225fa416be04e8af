// The host's audio blocks: the frame each block becomes and where it goes.
// The link and the relay are stand-in functions here: a link that is connected
// but refuses a frame cannot be made on demand. Whole sessions with real sound
// servers are in tst_SessionAudio.
#include "media/codec/OpusDecoderWrap.h"
#include "media/codec/OpusEncoderWrap.h"
#include "session/MediaFrame.h"
#include "session/host/HostAudio.h"
#include "tests/support/TestMain.h"
#include "tests/support/ToneMath.h"

#include <QtTest>

#include <vector>

using namespace vexora;

namespace {

// Frames per block in every case. Each PCM frame below is 9 header bytes plus 2 bytes for each of
// these frames: 9 + 2 × 960 = 1929.
constexpr int kBlock = 960;

// What the stand-in link and relay were given.
struct Sent {
    // Frames the link accepted, in order. A refused frame is counted in directTries but is not
    // kept here.
    QList<QByteArray> direct;
    // Envelopes handed to the relay: each is the frame behind its prefix.
    QList<QByteArray> relayed;
    // Every call to the link's send, whether it succeeded or not, so a case can tell a link that
    // was never tried from one that was tried and refused.
    int directTries = 0;
};

// Builds hooks whose answers are fixed by the arguments and whose send and relay record into
// `sent`. `sent` is captured by reference, so it must outlive the HostAudio built from these
// hooks. With `signalling` false, primaryPeer and relay stay unset.
HostAudio::Hooks hooks(Sent& sent, bool connected, bool sendOk, bool opus, const QString& primary,
                       bool signalling = true) {
    HostAudio::Hooks h;
    h.peerOpus = [opus] { return opus; };
    h.p2pConnected = [connected] { return connected; };
    h.sendMedia = [&sent, sendOk](const QByteArray& m) {
        ++sent.directTries;
        if (sendOk)
            sent.direct << m;
        return sendOk;
    };
    if (signalling) {
        h.primaryPeer = [primary] { return primary; };
        h.relay = [&sent](QByteArray envelope) { sent.relayed << envelope; };
    }
    return h;
}

// Reads sample `i` of a PCM frame as a little-endian signed 16-bit value past the 9-byte header;
// for example, bytes ff 1f give 8191.
std::int16_t sampleAt(const QByteArray& frame, int i) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(frame.constData()) + 9 + 2 * i;
    return std::int16_t(std::uint16_t(p[0] | (p[1] << 8)));
}

}  // namespace

class TestHostAudio : public QObject {
    Q_OBJECT
private slots:
    void pcmValues_data();
    void pcmValues();
    void nothingSent_data();
    void nothingSent();
    void delivery_data();
    void delivery();
    void kind_data();
    void kind();
    void opusCarriesTheTone();
};

void TestHostAudio::pcmValues_data() {
    QTest::addColumn<float>("x");
    QTest::addColumn<int>("expected");
    QTest::newRow("0.5") << 0.5f << 16383;
    QTest::newRow("-1.5 clipped") << -1.5f << -32767;
    QTest::newRow("1.0") << 1.0f << 32767;
    QTest::newRow("0.000030518 truncated") << 0.000030518f << 0;
    QTest::newRow("-0.5") << -0.5f << -16383;
}

void TestHostAudio::pcmValues() {
    QFETCH(float, x);
    QFETCH(int, expected);
    // Only the first and last samples vary. Every other sample is 0.25, which gives 8191 (8191.75
    // truncated), checked at index 1.
    std::vector<float> block(kBlock, 0.25f);
    block.front() = x;
    block.back() = x;
    Sent sent;
    // A connected link that accepts and a peer without opus, so the block goes out once, directly,
    // as PCM.
    HostAudio audio(hooks(sent, true, true, false, QStringLiteral("C12345678")), nullptr);
    audio.onBlock(block.data(), kBlock);
    QCOMPARE(sent.direct.size(), 1);
    const QByteArray& f = sent.direct.first();
    QCOMPARE(f.size(), 1929);
    // The header does not depend on the sample values, so it is the same for every row.
    QCOMPARE(f.left(9), QByteArray::fromHex("10e0010110c0030000"));
    QCOMPARE(int(sampleAt(f, 0)), expected);
    QCOMPARE(int(sampleAt(f, 1)), 8191);
    QCOMPARE(int(sampleAt(f, kBlock - 1)), expected);
}

// Each row breaks one condition for a block going out: samples present, a positive frame count, a
// primary id of exactly 9 bytes, or signalling hooks to relay through.
void TestHostAudio::nothingSent_data() {
    QTest::addColumn<bool>("nullSamples");
    QTest::addColumn<int>("frames");
    QTest::addColumn<QString>("primary");
    QTest::addColumn<bool>("signalling");
    QTest::newRow("null samples") << true << kBlock << "C12345678" << true;
    QTest::newRow("0 frames") << false << 0 << "C12345678" << true;
    QTest::newRow("negative frames") << false << -960 << "C12345678" << true;
    QTest::newRow("8-byte id") << false << kBlock << "C1234567" << true;
    QTest::newRow("10-byte id") << false << kBlock << "C123456789" << true;
    // Ä takes two bytes in UTF-8, so nine characters still make a 10-byte id, and the block is
    // dropped like the 10-byte row.
    QTest::newRow("9 characters, 10 bytes") << false << kBlock << "Ä12345678" << true;
    QTest::newRow("empty id") << false << kBlock << "" << true;
    QTest::newRow("no signalling") << false << kBlock << "C12345678" << false;
}

// The link is not connected, so everything would have to be relayed.
void TestHostAudio::nothingSent() {
    QFETCH(bool, nullSamples);
    QFETCH(int, frames);
    QFETCH(QString, primary);
    QFETCH(bool, signalling);
    std::vector<float> block(kBlock, 0.5f);
    Sent sent;
    // The link reports disconnected, so a block could only leave through the relay. Zero tries and
    // zero envelopes show it was dropped before either path.
    HostAudio audio(hooks(sent, false, true, false, primary, signalling), nullptr);
    audio.onBlock(nullSamples ? nullptr : block.data(), frames);
    QCOMPARE(sent.directTries, 0);
    QCOMPARE(sent.relayed.size(), 0);
    QCOMPARE(audio.relayed.load(), 0u);
}

// Direct sending is tried only while the link is connected, and a refused send falls back to the
// relay for the same block, so each row ends with exactly one copy out.
void TestHostAudio::delivery_data() {
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("sendOk");
    QTest::addColumn<int>("tries");
    QTest::addColumn<bool>("direct");
    QTest::newRow("connected") << true << true << 1 << true;
    QTest::newRow("connected, send fails") << true << false << 1 << false;
    QTest::newRow("not connected") << false << true << 0 << false;
}

void TestHostAudio::delivery() {
    QFETCH(bool, connected);
    QFETCH(bool, sendOk);
    QFETCH(int, tries);
    QFETCH(bool, direct);
    std::vector<float> block(kBlock, 0.5f);
    Sent sent;
    HostAudio audio(hooks(sent, connected, sendOk, false, QStringLiteral("C12345678")), nullptr);
    audio.onBlock(block.data(), kBlock);
    QCOMPARE(sent.directTries, tries);
    QCOMPARE(sent.direct.size(), direct ? 1 : 0);
    QCOMPARE(sent.relayed.size(), direct ? 0 : 1);
    if (!direct) {
        // The relay envelope: the marker, the primary's id, then the same frame.
        const QByteArray& e = sent.relayed.first();
        // 10 prefix bytes (the one-byte marker and the 9-byte primary id), then the 1929-byte PCM
        // frame.
        QCOMPARE(e.size(), 10 + 1929);
        QCOMPARE(e.left(10), QByteArray("\xfe"
                                        "C12345678"));
        // The byte right after the prefix is the frame's kind byte, 0x10 for PCM.
        QCOMPARE(e.at(10), char(0x10));
    }
}

// Opus (kind 0x11) is used only when an encoder was given and the peer reports opus. Whether the
// frame goes direct or through the relay does not change the kind.
void TestHostAudio::kind_data() {
    QTest::addColumn<bool>("encoder");
    QTest::addColumn<bool>("peerOpus");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<int>("kind");
    QTest::newRow("opus viewer, direct") << true << true << true << 0x11;
    QTest::newRow("opus viewer, relayed") << true << true << false << 0x11;
    QTest::newRow("viewer without opus") << true << false << true << 0x10;
    QTest::newRow("no encoder") << false << true << true << 0x10;
}

void TestHostAudio::kind() {
    QFETCH(bool, encoder);
    QFETCH(bool, peerOpus);
    QFETCH(bool, connected);
    QFETCH(int, kind);
    double phase = 0.0;
    const std::vector<float> block = test::sine(kBlock, 1000.0, 0.5f, phase);
    Sent sent;
    HostAudio audio(hooks(sent, connected, true, peerOpus, QStringLiteral("C12345678")),
                    encoder ? OpusEncoderWrap::create(64000) : nullptr);
    audio.onBlock(block.data(), kBlock);
    QCOMPARE(sent.direct.size() + sent.relayed.size(), 1);
    // A relayed frame is checked after dropping its 10-byte prefix, so both paths are compared the
    // same way.
    const QByteArray f = connected ? sent.direct.first() : sent.relayed.first().mid(10);
    QCOMPARE(int(std::uint8_t(f.at(0))), kind);
    // Rate 480 x 100, one channel, "16 bits", 960 frames, for both kinds.
    QCOMPARE(f.mid(1, 8), QByteArray::fromHex("e0010110c0030000"));
    // PCM has a fixed size. An opus packet varies, so only its bounds are checked: at least one
    // payload byte and no more than the encoder's packet limit.
    if (kind == 0x10)
        QCOMPARE(f.size(), 1929);
    else
        QVERIFY(f.size() > 9 && f.size() <= 9 + OpusEncoderWrap::kMaxPacketBytes);
}

// Encodes 25 blocks of a 1000 Hz tone, decodes each packet's payload after the 9-byte header, and
// checks that the end of the decoded sound still peaks at 1000 Hz.
void TestHostAudio::opusCarriesTheTone() {
    Sent sent;
    HostAudio audio(hooks(sent, true, true, true, QStringLiteral("C12345678")),
                    OpusEncoderWrap::create(64000));
    auto decoder = OpusDecoderWrap::create();
    QVERIFY(decoder);
    // One phase variable is passed to all 25 calls to test::sine.
    double phase = 0.0;
    // All decoded samples end to end: 25 × 960 = 24000.
    std::vector<float> decoded;
    for (int i = 0; i < 25; ++i) {
        const std::vector<float> block = test::sine(kBlock, 1000.0, 0.5f, phase);
        audio.onBlock(block.data(), kBlock);
        const QByteArray f = sent.direct.last();
        // 5760 samples is the most one Opus packet can decode to at 48 kHz (120 ms), so the buffer
        // fits any packet.
        std::vector<float> out(5760);
        const int n = decoder->decode(reinterpret_cast<const std::uint8_t*>(f.constData()) + 9,
                                      int(f.size()) - 9, out.data(), 5760);
        // Each packet must decode to exactly one block; any other count means frames were merged
        // or split.
        QCOMPARE(n, kBlock);
        decoded.insert(decoded.end(), out.begin(), out.begin() + n);
    }
    QCOMPARE(audio.sentDirect.load(), 25u);
    // Only the last 4800 of the 24000 samples are measured, leaving out the first 19200, where the
    // decoder's output may still be settling.
    const float* tail = decoded.data() + decoded.size() - 4800;
    QVERIFY(std::abs(test::dominantFrequency(tail, 4800) - 1000.0) <= 10.0);
}

VEXORA_TEST_MAIN(TestHostAudio)
#include "tst_HostAudio.moc"
