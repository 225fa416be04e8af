// The Opus wrappers against real libopus: round trips judged by signal-to-noise
// ratio, and the argument checks that keep bad input away from the library.
#include "media/codec/OpusDecoderWrap.h"
#include "media/codec/OpusEncoderWrap.h"
#include "tests/support/TestMain.h"
#include "tests/support/ToneMath.h"

#include <vector>

using namespace vexora;

// Each private slot is a Qt Test case; a slot ending in _data supplies rows that the case of the
// same name reads with QFETCH, and the case runs once per row.
class TestOpusCodec : public QObject {
    Q_OBJECT

private slots:
    // Each row gives a tone frequency, an encoder bitrate and the least SNR the round trip must
    // reach; the lower bitrate gets the lower bar, 12 dB against 20 dB.
    void sineSurvivesRoundTrip_data() {
        QTest::addColumn<double>("hz");
        QTest::addColumn<int>("bitrate");
        QTest::addColumn<double>("minSnrDb");
        QTest::newRow("1 kHz at 64 kbit/s") << 1000.0 << 64000 << 20.0;
        QTest::newRow("440 Hz at 64 kbit/s") << 440.0 << 64000 << 20.0;
        QTest::newRow("1 kHz at 24 kbit/s") << 1000.0 << 24000 << 12.0;
    }
    void sineSurvivesRoundTrip() {
        QFETCH(double, hz);
        QFETCH(int, bitrate);
        QFETCH(double, minSnrDb);
        auto enc = OpusEncoderWrap::create(bitrate);
        auto dec = OpusDecoderWrap::create();
        QVERIFY(enc && dec);
        double phase = 0.0;
        std::vector<float> sent, received;
        std::vector<std::uint8_t> packet;
        std::vector<float> pcm(OpusDecoderWrap::kMaxFrames);
        // Fifty blocks of 960 frames go through encode and decode one at a time; only blocks 10 to
        // 49 are kept, so each of sent and received ends with 40 × 960 = 38400 frames.
        for (int block = 0; block < 50; ++block) {
            const std::vector<float> in = test::sine(960, hz, 0.5f, phase);
            QVERIFY(enc->encode(in.data(), 960, packet));
            QVERIFY(!packet.empty() && packet.size() <= 4000);
            const int n = dec->decode(packet.data(), int(packet.size()), pcm.data(),
                                      OpusDecoderWrap::kMaxFrames);
            QCOMPARE(n, 960);
            // The first blocks are the codec settling in.
            if (block >= 10) {
                sent.insert(sent.end(), in.begin(), in.end());
                received.insert(received.end(), pcm.begin(), pcm.begin() + n);
            }
        }
        // After trimming, sent holds 38400 − 960 = 37440 frames against 38400 received, and 960 is
        // also what snrDb gets as its third argument.
        sent.resize(sent.size() - 960);  // room to line up the codec's delay
        const double snr = test::snrDb(sent, received, 960);
        qInfo("SNR %.1f dB", snr);
        QVERIFY2(snr >= minSnrDb, qPrintable(QString::number(snr)));
        // The dominant frequency of the first 4800 received frames must lie within 10 Hz of the
        // tone, so the pitch is checked apart from the SNR.
        QVERIFY(std::abs(test::dominantFrequency(received.data(), 4800) - hz) <= 10.0);
    }

    // Each of five silent blocks in a row must give a non-empty packet under 20 bytes, so the
    // short output holds from the first block and keeps holding.
    void silenceGivesShortPacket() {
        auto enc = OpusEncoderWrap::create(64000);
        QVERIFY(enc);
        const std::vector<float> silence(960, 0.0f);
        std::vector<std::uint8_t> packet;
        for (int i = 0; i < 5; ++i) {
            QVERIFY(enc->encode(silence.data(), 960, packet));
            QVERIFY(!packet.empty());
            QVERIFY2(packet.size() < 20, qPrintable(QString::number(packet.size())));
        }
    }

    void encodeRejectsBadInputAndKeepsOut_data() {
        QTest::addColumn<bool>("nullPcm");
        QTest::addColumn<int>("frames");
        QTest::newRow("null buffer") << true << 960;
        QTest::newRow("zero frames") << false << 0;
        QTest::newRow("negative frames") << false << -960;
    }
    // The output is seeded with 1, 2, 3 before the call; finding it unchanged shows that a
    // rejected argument returns false before out is touched, whereas a failure inside libopus
    // empties out.
    void encodeRejectsBadInputAndKeepsOut() {
        QFETCH(bool, nullPcm);
        QFETCH(int, frames);
        auto enc = OpusEncoderWrap::create(64000);
        QVERIFY(enc);
        const std::vector<float> pcm(960, 0.25f);
        std::vector<std::uint8_t> out{1, 2, 3};
        QVERIFY(!enc->encode(nullPcm ? nullptr : pcm.data(), frames, out));
        QCOMPARE(out, (std::vector<std::uint8_t>{1, 2, 3}));
    }

    // A block length that is no Opus frame size is refused by libopus.
    void encodeFailureEmptiesOut() {
        auto enc = OpusEncoderWrap::create(64000);
        QVERIFY(enc);
        const std::vector<float> pcm(1000, 0.25f);
        std::vector<std::uint8_t> out{1, 2, 3};
        QVERIFY(!enc->encode(pcm.data(), 1000, out));
        QVERIFY(out.empty());
    }

    void decodeRejectsBadOutputWithoutTouchingState_data() {
        QTest::addColumn<bool>("nullPcm");
        QTest::addColumn<int>("maxFrames");
        QTest::newRow("null buffer") << true << 960;
        QTest::newRow("zero frames") << false << 0;
        QTest::newRow("negative frames") << false << -1;
    }
    // twin decodes every packet once, while dec also gets one rejected call at i == 3 before
    // decoding that same packet normally; because an Opus decoder carries state from packet to
    // packet, equal output in rounds 3 to 5 shows the rejected call changed nothing.
    void decodeRejectsBadOutputWithoutTouchingState() {
        QFETCH(bool, nullPcm);
        QFETCH(int, maxFrames);
        auto enc = OpusEncoderWrap::create(64000);
        auto dec = OpusDecoderWrap::create();
        auto twin = OpusDecoderWrap::create();  // sees the same packets minus the bad call
        QVERIFY(enc && dec && twin);
        double phase = 0.0;
        std::vector<float> a(960), b(960);
        std::vector<std::uint8_t> packet;
        for (int i = 0; i < 6; ++i) {
            const std::vector<float> in = test::sine(960, 1000.0, 0.5f, phase);
            QVERIFY(enc->encode(in.data(), 960, packet));
            if (i == 3) {
                QCOMPARE(dec->decode(packet.data(), int(packet.size()),
                                     nullPcm ? nullptr : a.data(), maxFrames),
                         -1);
            }
            QCOMPARE(dec->decode(packet.data(), int(packet.size()), a.data(), 960), 960);
            QCOMPARE(twin->decode(packet.data(), int(packet.size()), b.data(), 960), 960);
            QCOMPARE(a, b);
        }
    }

    // The packet holds 960 frames but only 480 may be written, so decode must report failure with
    // a negative result instead of a partial block.
    void tooSmallOutputFails() {
        auto enc = OpusEncoderWrap::create(64000);
        auto dec = OpusDecoderWrap::create();
        QVERIFY(enc && dec);
        double phase = 0.0;
        const std::vector<float> in = test::sine(960, 1000.0, 0.5f, phase);
        std::vector<std::uint8_t> packet;
        QVERIFY(enc->encode(in.data(), 960, packet));
        std::vector<float> pcm(480);
        QVERIFY(dec->decode(packet.data(), int(packet.size()), pcm.data(), 480) < 0);
    }

    // Five real blocks prime the decoder with the tone; the loop passes 5760 as the frame limit,
    // so pcm must hold at least that many floats.
    void lostPacketIsConcealed() {
        auto enc = OpusEncoderWrap::create(64000);
        auto dec = OpusDecoderWrap::create();
        QVERIFY(enc && dec);
        double phase = 0.0;
        std::vector<float> pcm(OpusDecoderWrap::kMaxFrames);
        std::vector<std::uint8_t> packet;
        for (int i = 0; i < 5; ++i) {
            const std::vector<float> in = test::sine(960, 1000.0, 0.5f, phase);
            QVERIFY(enc->encode(in.data(), 960, packet));
            QCOMPARE(dec->decode(packet.data(), int(packet.size()), pcm.data(), 5760), 960);
        }
        // The concealed block continues the tone instead of dropping to silence.
        QCOMPARE(dec->decode(nullptr, 0, pcm.data(), 960), 960);
        // An RMS above 0.05 means the concealed block is not near silence; the sent sine has
        // amplitude 0.5.
        QVERIFY(test::rms(pcm.data(), 960) > 0.05);
        QCOMPARE(dec->decode(nullptr, 123, pcm.data(), 960), 960);  // length ignored
    }

    void garbagePacketFails() {
        auto dec = OpusDecoderWrap::create();
        QVERIFY(dec);
        // A code-3 packet announcing 0 frames is invalid.
        const std::vector<std::uint8_t> bad{0x03, 0x00};
        std::vector<float> pcm(5760);
        // Any negative result passes; no particular libopus error code is required.
        QVERIFY(dec->decode(bad.data(), int(bad.size()), pcm.data(), 5760) < 0);
    }
};

// Expands to the program's entry point that runs TestOpusCodec.
VEXORA_TEST_MAIN(TestOpusCodec)
#include "tst_OpusCodec.moc"
