// The encoder and decoder over the real OpenH264, with ffmpeg as the independent peer.
#include "media/codec/ColorConversion.h"
#include "media/codec/H264DecoderImpl.h"
#include "media/codec/H264EncoderImpl.h"
#include "media/codec/H264Sei.h"
#include "tests/support/FfmpegPeer.h"
#include "tests/support/TestMain.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>

#include <cmath>

using namespace vexora;
using vexora::test::FfmpegPeer;

namespace {

using Bytes = std::vector<uint8_t>;

// Paints a filled rectangle into a BGRA image whose rows are w*4 bytes with no padding. The
// colour's top byte goes to byte 0, the middle byte to byte 1 and the low byte to byte 2, and
// alpha is set to 255: for example 0x7A3A20 writes 0x7A, 0x3A, 0x20, 0xFF. There is no clipping,
// so the rectangle must lie inside the image.
void fillRect(Bytes& img, int w, int x0, int y0, int rw, int rh, uint32_t bgr) {
    for (int y = y0; y < y0 + rh; ++y)
        for (int x = x0; x < x0 + rw; ++x) {
            uint8_t* p = &img[(size_t(y) * w + x) * 4];
            p[0] = uint8_t(bgr >> 16);
            p[1] = uint8_t(bgr >> 8);
            p[2] = uint8_t(bgr);
            p[3] = 255;
        }
}

// A desktop: backdrop gradient, windows with title bars and lines of glyph-like strokes,
// and a window that moves with the frame index.
Bytes screenLike(int w, int h, int frame) {
    Bytes img(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &img[(size_t(y) * w + x) * 4];
            // Integer division keeps the gradient in range: byte 0 runs from 120 to 219 down the
            // image, and byte 1 runs from 60 to 139 across it.
            p[0] = uint8_t(120 + 100 * y / h);
            p[1] = uint8_t(60 + 80 * x / w);
            p[2] = 40;
            p[3] = 255;
        }
    // The generator is re-seeded with 7 on every call and draws in the same order, so the strokes
    // are the same on every frame. Only window 2's position depends on the frame index.
    QRandomGenerator rng(7);
    for (int win = 0; win < 3; ++win) {
        const int ww = w / 2, wh = h / 2;
        // Window 2 moves 8 pixels right per frame and wraps modulo w - ww, so it never leaves the
        // image. For w = 640, frame 10 gives (256 + 80) % 320 = 16.
        const int x0 = (win * w / 5 + (win == 2 ? frame * 8 : 0)) % (w - ww);
        // The lowest window starts at h/3, and wh is h/2, so every window ends above the bottom
        // edge.
        const int y0 = win * h / 6;
        fillRect(img, w, x0, y0, ww, wh, 0xF0F0F0);
        fillRect(img, w, x0, y0, ww, 20, 0x7A3A20);
        // Stroke rows are 16 pixels apart, start 30 below the window top and are 9 rows tall.
        // Strokes are 1 to 4 pixels wide on a 7-pixel pitch, and about one in five is left out
        // (bounded(5) == 0). The loop bounds keep each stroke inside its window.
        for (int line = y0 + 30; line + 10 < y0 + wh; line += 16)
            for (int x = x0 + 8; x + 6 < x0 + ww - 8; x += 7)
                if (rng.bounded(5) != 0)
                    fillRect(img, w, x, line, 1 + int(rng.bounded(4)), 9, 0x202020);
    }
    return img;
}

// Planar I420 picture: a full-size luma plane and two chroma planes at half width and half height.
struct Planes {
    Bytes y, u, v;
};

Planes toI420(const Bytes& bgra, int w, int h) {
    // Chroma sizes truncate w/2 and h/2, so the sizes are exact only for even dimensions. Every
    // size used in these tests is even.
    Planes p{Bytes(size_t(w) * h), Bytes(size_t(w / 2) * (h / 2)), Bytes(size_t(w / 2) * (h / 2))};
    // The source stride is w*4, and the plane strides are w and w/2, so the output planes are
    // packed with no row padding.
    bgraToI420(bgra.data(), w * 4, w, h, {p.y.data(), p.u.data(), p.v.data(), w, w / 2});
    return p;
}

// Concatenates Y, then U, then V. This is the same layout as a raw yuv420p frame, so it can be
// compared byte for byte with ffmpeg's decoded output.
QByteArray planesBytes(const Planes& p) {
    QByteArray out;
    for (const Bytes* b : {&p.y, &p.u, &p.v})
        out.append(reinterpret_cast<const char*>(b->data()), qsizetype(b->size()));
    return out;
}

// Computes PSNR from the mean squared error over n bytes. When stepAlphaSkip is set, every fourth
// byte (BGRA alpha) is left out of both the sum and the count. For example, a difference of 1 in
// every compared byte gives 10*log10(65025) ≈ 48.13 dB.
double psnr(const uint8_t* a, const uint8_t* b, size_t n, int stepAlphaSkip = 0) {
    double se = 0;
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
        if (stepAlphaSkip && i % 4 == 3)
            continue;
        const double d = double(a[i]) - double(b[i]);
        se += d * d;
        ++count;
    }
    // Identical inputs, including n == 0, would divide by zero, so they return a fixed 99 dB
    // instead.
    if (se == 0)
        return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 / (se / double(count)));
}

QByteArray asBytes(const Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
}

// Splits an Annex-B stream at its access-unit delimiters (NAL type 9).
QList<Bytes> splitAtDelimiters(const QByteArray& s) {
    // start stays -1 until the first delimiter is found, so bytes before it are dropped. Each unit
    // runs from one delimiter to the next.
    QList<Bytes> units;
    qsizetype start = -1;
    // The loop stops three bytes short of the end, so reading s[i + 3] stays in range. The NAL
    // type is the low five bits of the byte after 00 00 01.
    for (qsizetype i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (s[i + 3] & 0x1F) == 9) {
            // With a four-byte start code, the cut moves back one byte. The leading zero then
            // stays with the unit it opens rather than trailing the previous unit.
            const qsizetype at = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            if (start >= 0)
                units.append(Bytes(s.begin() + start, s.begin() + at));
            start = at;
        }
    }
    // The last unit runs to the end of the stream.
    if (start >= 0)
        units.append(Bytes(s.begin() + start, s.end()));
    return units;
}

// The NAL units of an access unit with their start codes, in order.
QList<Bytes> nalUnits(const Bytes& au) {
    // Same start-code rule as splitAtDelimiters, applied to every NAL. Each unit keeps its own
    // start code, and bytes before the first start code are dropped.
    QList<Bytes> out;
    QList<size_t> starts;
    for (size_t i = 0; i + 3 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1)
            starts.append((i > 0 && au[i - 1] == 0) ? i - 1 : i);
    for (int k = 0; k < starts.size(); ++k)
        out.append(Bytes(au.begin() + starts[k],
                         k + 1 < starts.size() ? au.begin() + starts[k + 1] : au.end()));
    return out;
}

// Sequence-number and echo SEIs as ffmpeg's trace_headers printed them, per packet:
// (tag bytes, value bytes) for each user-data SEI met before the packet's first slice.
struct TracedSei {
    QList<int> uuid;
    QList<int> payload;
};

// Reads the log line by line as a small state machine. A "] Packet: " line opens a new packet and
// arms beforeSlice. An SEI heading opens a new TracedSei in that packet. Each field line adds its
// decimal value to the uuid or payload list of the latest SEI. A "Slice Header" line disarms
// beforeSlice until the next packet, so SEIs after the first slice are not collected.
QList<QList<TracedSei>> tracedSeisPerPacket(const QByteArray& log) {
    static const QRegularExpression field(
        QStringLiteral(R"((uuid_iso_iec_11578|user_data_payload_byte)\[(\d+)\]\s+[01]+ = (\d+))"));
    QList<QList<TracedSei>> packets;
    bool beforeSlice = false;
    for (const QByteArray& raw : log.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (line.contains(QLatin1String("] Packet: "))) {
            packets.append(QList<TracedSei>());
            beforeSlice = true;
        } else if (line.contains(QLatin1String("Slice Header"))) {
            beforeSlice = false;
        } else if (line.contains(QLatin1String("Supplemental Enhancement Information")) &&
                   beforeSlice && !packets.isEmpty()) {
            packets.last().append(TracedSei());
        } else if (const auto m = field.match(line);
                   m.hasMatch() && beforeSlice && !packets.isEmpty() && !packets.last().isEmpty()) {
            TracedSei& sei = packets.last().last();
            (m.captured(1).startsWith(QLatin1String("uuid")) ? sei.uuid : sei.payload)
                .append(m.captured(3).toInt());
        }
    }
    return packets;
}

// Returns the eight bytes of v, most significant first. For example, (1 << 40) + 3 gives 0, 0, 1,
// 0, 0, 0, 0, 3.
QList<int> bigEndian(quint64 v) {
    QList<int> out;
    for (int i = 7; i >= 0; --i)
        out.append(int((v >> (8 * i)) & 0xFF));
    return out;
}

// Widens the tag bytes to ints, so they compare directly with the uuid values parsed from the
// trace.
QList<int> tagList(const SeiTag& tag) {
    return QList<int>(tag.begin(), tag.end());
}

}  // namespace

class TestH264Codec : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void threading_data();
    void threading();
    void bitrates_data();
    void bitrates();
    void raisedRateReachesTheOutput();
    void keyFrames();
    void encodesForFfmpeg_data();
    void encodesForFfmpeg();
    void colourBlocks();
    void seiSeenByFfmpeg();
    void noDecoderDelay();
    void decodesX264_data();
    void decodesX264();
    void skippedFrame();
    void sizeOnly();
    void parameterSetsAlone();
    void garbage();
    void damagedStreamGivesNoEmptyPicture();

private:
    // All encoders here run at 30 fps. A null result from create is treated as a failure by every
    // caller.
    std::unique_ptr<H264Encoder> encoder(int w, int h, int kbps = 4000) {
        return H264Encoder::create(w, h, 30, kbps);
    }
    // A single peer serves every slot that decodes with ffmpeg, traces headers or encodes with
    // x264.
    FfmpegPeer ffmpeg_;
};

// QtTest skips the remaining slots when initTestCase fails, so a missing ffmpeg or OpenH264 stops
// the run here.
void TestH264Codec::initTestCase() {
    QVERIFY2(ffmpeg_.available(), qPrintable(ffmpeg_.error()));
    QVERIFY2(encoder(64, 64) && H264Decoder::create(),
             "OpenH264 (libopenh264-7, scripts/deps) must load");
}

void TestH264Codec::threading_data() {
    QTest::addColumn<unsigned>("cores");
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("sliceMode");
    QTest::addColumn<int>("slices");
    // These rows pin threadingFor at the listed core counts. Below 4 cores it uses one thread and
    // a single slice with sliceNum 0. From 4 cores it uses 2 threads, and from 8 cores 4 threads.
    // Whenever more than one thread is used, the slice count equals the thread count.
    QTest::newRow("1 core") << 1u << 1 << int(SM_SINGLE_SLICE) << 0;
    QTest::newRow("2 cores") << 2u << 1 << int(SM_SINGLE_SLICE) << 0;
    QTest::newRow("4 cores") << 4u << 2 << int(SM_FIXEDSLCNUM_SLICE) << 2;
    QTest::newRow("6 cores") << 6u << 2 << int(SM_FIXEDSLCNUM_SLICE) << 2;
    QTest::newRow("8 cores") << 8u << 4 << int(SM_FIXEDSLCNUM_SLICE) << 4;
    QTest::newRow("16 cores") << 16u << 4 << int(SM_FIXEDSLCNUM_SLICE) << 4;
}

void TestH264Codec::threading() {
    QFETCH(unsigned, cores);
    QFETCH(int, threads);
    QFETCH(int, sliceMode);
    QFETCH(int, slices);
    const H264EncoderImpl::Threading t = H264EncoderImpl::threadingFor(cores);
    QCOMPARE(t.threads, threads);
    QCOMPARE(t.sliceMode, sliceMode);
    QCOMPARE(t.sliceNum, slices);
}

void TestH264Codec::bitrates_data() {
    QTest::addColumn<int>("createKbps");
    QTest::addColumn<QList<int>>("steps");
    QTest::addColumn<int>("targetBps");
    QTest::addColumn<int>("maxBps");
    // At creation the maximum is twice the target. After any setBitrate, each row expects a
    // maximum of 1.5 times the new target: for example, 2000 kbps gives 2000000 and 3000000 bps.
    QTest::newRow("created") << 1000 << QList<int>{} << 1000000 << 2000000;
    QTest::newRow("within the maximum") << 1000 << QList<int>{2000} << 2000000 << 3000000;
    QTest::newRow("lowered") << 4000 << QList<int>{500} << 500000 << 750000;
    // Raising past the maximum in force was ignored by the library.
    QTest::newRow("raised past the maximum") << 1000 << QList<int>{3000} << 3000000 << 4500000;
    QTest::newRow("refine burst") << 4000 << QList<int>{12000} << 12000000 << 18000000;
    QTest::newRow("up, down, up") << 1000 << QList<int>{5000, 300, 4000} << 4000000 << 6000000;
}

void TestH264Codec::bitrates() {
    QFETCH(int, createKbps);
    QFETCH(QList<int>, steps);
    auto enc = encoder(640, 480, createKbps);
    QVERIFY(enc);
    // The cast assumes create returns an H264EncoderImpl. The raw library handle is used only to
    // read back the options in force.
    ISVCEncoder* raw = static_cast<H264EncoderImpl*>(enc.get())->instance();
    auto option = [raw](ENCODER_OPTION which) {
        // GetOption fills iBitrate for all spatial layers. Its return code is not checked, so a
        // failed read shows up as 0.
        SBitrateInfo info{SPATIAL_LAYER_ALL, 0};
        raw->GetOption(which, &info);
        return info.iBitrate;
    };
    // The steps are applied in order, and only the last one decides the expectations. For example,
    // "up, down, up" ends at 4000 kbps, giving 4000000 and 6000000 bps.
    for (int kbps : steps)
        enc->setBitrate(kbps);
    QTEST(option(ENCODER_OPTION_BITRATE), "targetBps");
    QTEST(option(ENCODER_OPTION_MAX_BITRATE), "maxBps");
}

// The options read back are not the whole story: the library keeps a maximum
// per layer, refused a target above it and kept encoding below the new rate
// (12 % fewer bytes here) while reading back the new numbers.
void TestH264Codec::raisedRateReachesTheOutput() {
    const int w = 640, h = 480, frames = 90;
    // Adds up the bytes of every successfully encoded frame. A skipped frame adds nothing.
    auto outputBytes = [&](H264Encoder& enc) {
        size_t bytes = 0;
        for (int i = 0; i < frames; ++i) {
            const Bytes img = screenLike(w, h, i);
            EncodedFrame f;
            if (enc.encode(img.data(), w * 4, f))
                bytes += f.data.size();
        }
        return bytes;
    };
    auto fresh = encoder(w, h, 2000);
    // This encoder starts at 100 kbps and is raised to 2000 kbps before encoding. It is then
    // compared against one created at 2000 kbps.
    auto raised = encoder(w, h, 100);
    QVERIFY(fresh && raised);
    raised->setBitrate(2000);
    const size_t atRate = outputBytes(*fresh);
    const size_t afterRaise = outputBytes(*raised);
    qInfo("%d frames: %zu bytes made at 2000 kbps, %zu raised to it from 100", frames, atRate,
          afterRaise);
    // Requires at least 95 % of the fresh encoder's output, checked in integers. For example,
    // 1000000 bytes at the fresh rate needs at least 950000 after the raise.
    QVERIFY2(afterRaise * 100 >= atRate * 95, qPrintable(QString::number(afterRaise)));
}

void TestH264Codec::keyFrames() {
    const int w = 320, h = 240;
    auto enc = encoder(w, h);
    QVERIFY(enc);
    QList<bool> flags, idr;
    for (int i = 0; i < 4; ++i) {
        // forceKeyFrame is called before encode, so it applies to frame 2 itself.
        if (i == 2)
            enc->forceKeyFrame();
        const Bytes img = screenLike(w, h, i);
        EncodedFrame f;
        QVERIFY(enc->encode(img.data(), w * 4, f));
        QVERIFY(!f.data.empty());
        flags.append(f.keyFrame);
        // The key-frame flag is cross-checked against the bitstream by looking for an IDR slice in
        // the frame's bytes.
        idr.append(isIdrFrame(f.data.data(), f.data.size()));
    }
    QCOMPARE(flags, QList<bool>({true, false, true, false}));
    QCOMPARE(idr, flags);
}

void TestH264Codec::encodesForFfmpeg_data() {
    QTest::addColumn<int>("w");
    QTest::addColumn<int>("h");
    QTest::newRow("640x480") << 640 << 480;
    // Neither 1000 nor 562 is a multiple of 16. ffmpeg returns exactly the input size only if the
    // stream crops the padded macroblocks away.
    QTest::newRow("1000x562, cropped") << 1000 << 562;
}

void TestH264Codec::encodesForFfmpeg() {
    QFETCH(int, w);
    QFETCH(int, h);
    constexpr int kFrames = 8;
    auto enc = encoder(w, h);
    QVERIFY(enc);
    QByteArray stream, reference;
    for (int i = 0; i < kFrames; ++i) {
        const Bytes img = screenLike(w, h, i);
        EncodedFrame f;
        QVERIFY(enc->encode(img.data(), w * 4, f));
        stream += asBytes(f.data);
        // The reference uses the same BGRA-to-I420 conversion, so the PSNR measures only coding
        // loss, not colour conversion.
        reference += planesBytes(toI420(img, w, h));
    }
    const QByteArray decoded = ffmpeg_.decode(stream, QStringLiteral("yuv420p"));
    QVERIFY2(!decoded.isEmpty(), qPrintable(ffmpeg_.error()));
    // The input size exactly: as many bytes as the frames we made.
    QCOMPARE(decoded.size(), reference.size());
    const double db =
        psnr(reinterpret_cast<const uint8_t*>(decoded.constData()),
             reinterpret_cast<const uint8_t*>(reference.constData()), size_t(decoded.size()));
    qInfo("PSNR %.2f dB", db);
    QVERIFY2(db >= 35.0, qPrintable(QStringLiteral("PSNR %1 dB").arg(db)));
}

void TestH264Codec::colourBlocks() {
    const int w = 256, h = 64;
    // The bgr rows spell out the colours as B, G, R bytes: white, black, red, blue. The yuv rows
    // are the planes ffmpeg must report for each block.
    const uint32_t colours[4] = {0xFFFFFF, 0x000000, 0x0000FF, 0xFF0000};  // as B G R
    const int yuv[4][3] = {{235, 128, 128}, {16, 128, 128}, {82, 90, 240}, {41, 240, 110}};
    const int bgr[4][3] = {{255, 255, 255}, {0, 0, 0}, {0, 0, 255}, {255, 0, 0}};
    // The four 64-pixel-wide blocks cover all 256 columns, so no pixel keeps the zeroed start
    // value.
    Bytes img(size_t(w) * h * 4);
    for (int k = 0; k < 4; ++k)
        fillRect(img, w, k * 64, 0, 64, h, colours[k]);
    auto enc = encoder(w, h);
    auto dec = H264Decoder::create();
    QVERIFY(enc && dec);
    EncodedFrame f;
    QVERIFY(enc->encode(img.data(), w * 4, f));

    // One frame of yuv420p is w*h*3/2 bytes: 256*64*1.5 = 24576.
    const QByteArray ff = ffmpeg_.decode(asBytes(f.data), QStringLiteral("yuv420p"));
    QCOMPARE(ff.size(), qsizetype(w * h * 3 / 2));
    Bytes ours;
    int ow = 0, oh = 0;
    QVERIFY(dec->decode(f.data.data(), int(f.data.size()), ours, ow, oh, false));
    QCOMPARE(ow, w);
    QCOMPARE(oh, h);
    constexpr int kTolerance = 3;
    for (int k = 0; k < 4; ++k) {
        // Samples are taken at block centres (x = 32, 96, 160, 224; y = 32), away from the edges
        // where chroma subsampling blends neighbouring colours.
        const int x = k * 64 + 32, y = 32;
        // U starts at w*h and V at w*h*5/4, each indexed by (y/2)*(w/2) + x/2. For block 0, U is
        // read at 16384 + 16*128 + 16 = 18448.
        const int got[3] = {uint8_t(ff[y * w + x]), uint8_t(ff[w * h + (y / 2) * (w / 2) + x / 2]),
                            uint8_t(ff[w * h * 5 / 4 + (y / 2) * (w / 2) + x / 2])};
        for (int c = 0; c < 3; ++c) {
            QVERIFY2(std::abs(got[c] - yuv[k][c]) <= kTolerance,
                     qPrintable(QStringLiteral("block %1 plane %2: %3").arg(k).arg(c).arg(got[c])));
            // The decoder returns BGRA, so byte c of the pixel lines up with column c of the bgr
            // table.
            const int px = ours[(size_t(y) * w + x) * 4 + c];
            QVERIFY2(std::abs(px - bgr[k][c]) <= kTolerance,
                     qPrintable(QStringLiteral("block %1 byte %2: %3").arg(k).arg(c).arg(px)));
        }
    }
}

void TestH264Codec::seiSeenByFfmpeg() {
    const int w = 320, h = 240;
    auto enc = encoder(w, h);
    QVERIFY(enc);
    // The echo value is above 2^32, so its upper bytes are carried and checked as well.
    const quint64 echo = (quint64(1) << 40) + 3;
    QByteArray stream;
    for (int i = 0; i < 3; ++i) {
        const Bytes img = screenLike(w, h, i);
        EncodedFrame f;
        QVERIFY(enc->encode(img.data(), w * 4, f));
        // The echo SEI is added to frame 1 only, and before the sequence SEI. The sequence SEI is
        // inserted before the first slice, so it ends up after the echo SEI.
        if (i == 1)
            embedEchoTs(f.data, echo);
        embedFrameSeq(f.data, quint64(i + 1));
        stream += asBytes(f.data);
    }
    const auto packets = tracedSeisPerPacket(ffmpeg_.traceHeaders(stream));
    QCOMPARE(packets.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const QList<TracedSei>& seis = packets[i];
        // Frames 0 and 2 carry only the sequence SEI. Frame 1 also carries the echo SEI.
        QCOMPARE(seis.size(), i == 1 ? 2 : 1);
        // The sequence number comes last, right before the first slice.
        QCOMPARE(seis.last().uuid, tagList(frameSeqTag()));
        QCOMPARE(seis.last().payload, bigEndian(quint64(i + 1)));
        if (i == 1) {
            QCOMPARE(seis.first().uuid, tagList(echoTsTag()));
            QCOMPARE(seis.first().payload, bigEndian(echo));
        }
    }
}

// Every access unit yields its own picture at once: a decoder that holds one back
// would show the previous frame's colour.
void TestH264Codec::noDecoderDelay() {
    // A 64x64 marker in the bottom-left corner cycles through three colours. A picture returned
    // one frame late would therefore show the wrong marker.
    const int w = 320, h = 240;
    auto enc = encoder(w, h);
    auto dec = H264Decoder::create();
    QVERIFY(enc && dec);
    for (int i = 0; i < 12; ++i) {
        Bytes img = screenLike(w, h, i);
        const uint32_t marker = (i % 3 == 0) ? 0x0000F0 : (i % 3 == 1 ? 0x00F000 : 0xF00000);
        fillRect(img, w, 0, h - 64, 64, 64, marker);
        EncodedFrame f;
        QVERIFY(enc->encode(img.data(), w * 4, f));
        // The sequence SEI is embedded before decoding, so the decoder sees the same units the
        // encoder pipeline produces.
        embedFrameSeq(f.data, quint64(i + 1));
        Bytes out;
        int ow = 0, oh = 0;
        QVERIFY2(dec->decode(f.data.data(), int(f.data.size()), out, ow, oh, false),
                 qPrintable(QStringLiteral("no picture for frame %1").arg(i)));
        QCOMPARE(ow, w);
        QCOMPARE(oh, h);
        // Reads the pixel at the marker's centre, (32, h - 32).
        const uint8_t* px = &out[(size_t(h - 32) * w + 32) * 4];
        for (int c = 0; c < 3; ++c)
            QVERIFY2(std::abs(int(px[c]) - int((marker >> (8 * (2 - c))) & 0xFF)) <= 12,
                     qPrintable(QStringLiteral("frame %1 shows another picture").arg(i)));
        QVERIFY(psnr(out.data(), img.data(), out.size(), 1) > 30.0);
    }
}

void TestH264Codec::decodesX264_data() {
    QTest::addColumn<QStringList>("options");
    QTest::newRow("ultrafast zerolatency")
        << QStringList{"-preset", "ultrafast", "-tune", "zerolatency"};
    QTest::newRow("high profile cabac, no b-frames")
        << QStringList{"-preset", "veryfast", "-profile:v", "high", "-bf", "0"};
}

void TestH264Codec::decodesX264() {
    QFETCH(QStringList, options);
    const int w = 480, h = 272;
    constexpr int kFrames = 10;
    QByteArray yuv;
    // Ten frames of raw I420 are produced from the same desktop generator.
    for (int i = 0; i < kFrames; ++i)
        yuv += planesBytes(toI420(screenLike(w, h, i), w, h));
    const QByteArray stream = ffmpeg_.encodeX264(yuv, w, h, options);
    QVERIFY2(!stream.isEmpty(), qPrintable(ffmpeg_.error()));
    // ffmpeg's own BGRA decode is the reference, so the PSNR compares decoder against decoder.
    const QByteArray theirs = ffmpeg_.decode(stream, QStringLiteral("bgra"));
    QCOMPARE(theirs.size(), qsizetype(kFrames) * w * h * 4);

    // Each access unit must start with a delimiter. The test expects exactly one per frame.
    const QList<Bytes> units = splitAtDelimiters(stream);
    QCOMPARE(units.size(), kFrames);
    auto dec = H264Decoder::create();
    QVERIFY(dec);
    for (int i = 0; i < kFrames; ++i) {
        Bytes out;
        int ow = 0, oh = 0;
        // Each access unit is decoded alone, and each must yield its picture at once.
        QVERIFY2(dec->decode(units[i].data(), int(units[i].size()), out, ow, oh, false),
                 qPrintable(QStringLiteral("no picture for access unit %1").arg(i)));
        QCOMPARE(ow, w);
        QCOMPARE(oh, h);
        const auto* ref =
            reinterpret_cast<const uint8_t*>(theirs.constData()) + size_t(i) * w * h * 4;
        const double db = psnr(out.data(), ref, out.size(), 1);
        QVERIFY2(db > 40.0, qPrintable(QStringLiteral("frame %1: %2 dB").arg(i).arg(db)));
    }
}

// Noise at a starved bitrate makes rate control drop frames: a skipped frame is a
// success with no bytes, and its record keeps the key-frame flag it had.
void TestH264Codec::skippedFrame() {
    const int w = 320, h = 240;
    // At 10 kbps, random noise cannot fit the budget.
    auto enc = encoder(w, h, 10);
    QVERIFY(enc);
    QRandomGenerator rng(11);
    Bytes noise(size_t(w) * h * 4);
    int skipped = 0;
    // Stops at the first skipped frame or after 30 frames.
    for (int i = 0; i < 30 && skipped == 0; ++i) {
        for (auto& b : noise)
            b = uint8_t(rng.bounded(256));
        EncodedFrame f;
        // keyFrame and data are pre-filled, so the test can see that a skip clears data and leaves
        // keyFrame as it was.
        f.keyFrame = true;
        f.data.assign(3, 1);
        QVERIFY(enc->encode(noise.data(), w * 4, f));
        if (f.data.empty()) {
            ++skipped;
            QVERIFY(f.keyFrame);
        }
    }
    QVERIFY2(skipped > 0, "rate control never skipped a frame");
}

void TestH264Codec::sizeOnly() {
    // 176 is a multiple of 16, unlike the 240 used elsewhere.
    const int w = 320, h = 176;
    auto enc = encoder(w, h);
    auto dec = H264Decoder::create();
    QVERIFY(enc && dec);
    const Bytes img = screenLike(w, h, 0);
    EncodedFrame f;
    QVERIFY(enc->encode(img.data(), w * 4, f));
    // The buffer is pre-filled so the test can see that a size-only decode empties it.
    Bytes out(7, 1);
    int ow = 0, oh = 0;
    QVERIFY(dec->decode(f.data.data(), int(f.data.size()), out, ow, oh, true));
    QVERIFY(out.empty());
    QCOMPARE(ow, w);
    QCOMPARE(oh, h);
    // The decoder's state advanced: the next frame decodes with pixels.
    EncodedFrame g;
    QVERIFY(enc->encode(img.data(), w * 4, g));
    // The same buffer is reused. A full decode resizes it to w*h*4.
    QVERIFY(dec->decode(g.data.data(), int(g.data.size()), out, ow, oh, false));
    QCOMPARE(out.size(), size_t(w) * h * 4);
    QVERIFY(psnr(out.data(), img.data(), out.size(), 1) > 30.0);
}

void TestH264Codec::parameterSetsAlone() {
    const int w = 320, h = 240;
    auto enc = encoder(w, h);
    auto dec = H264Decoder::create();
    QVERIFY(enc && dec);
    const Bytes img = screenLike(w, h, 0);
    EncodedFrame f;
    QVERIFY(enc->encode(img.data(), w * 4, f));
    Bytes params;
    for (const Bytes& nal : nalUnits(f.data)) {
        // nal[2] == 1 marks a three-byte start code, so the header byte is at index 3 instead of
        // 4. Types 7 and 8 are the parameter sets.
        const uint8_t type = nal[nal[2] == 1 ? 3 : 4] & 0x1F;
        if (type == 7 || type == 8)
            params.insert(params.end(), nal.begin(), nal.end());
    }
    QVERIFY(!params.empty());
    // Sentinel values prove that a decode with no picture leaves every output untouched.
    Bytes out(5, 9);
    int ow = -1, oh = -1;
    QVERIFY(!dec->decode(params.data(), int(params.size()), out, ow, oh, false));
    QCOMPARE(ow, -1);
    QCOMPARE(oh, -1);
    QCOMPARE(out, Bytes(5, 9));
}

void TestH264Codec::garbage() {
    auto dec = H264Decoder::create();
    QVERIFY(dec);
    // The 4096 random bytes are fixed by seed 3, so each run feeds the same data.
    Bytes junk(4096);
    QRandomGenerator rng(3);
    for (auto& b : junk)
        b = uint8_t(rng.bounded(256));
    Bytes out(3, 4);
    int ow = -1, oh = -1;
    QVERIFY(!dec->decode(junk.data(), int(junk.size()), out, ow, oh, false));
    // A null pointer with length 0 must also fail without touching the outputs.
    QVERIFY(!dec->decode(nullptr, 0, out, ow, oh, false));
    QCOMPARE(out, Bytes(3, 4));
    QCOMPARE(ow, -1);
}

// A stream found by fuzzing: its damaged parameter sets made the library report a
// decoded picture of height 0, which was handed on as a picture.
void TestH264Codec::damagedStreamGivesNoEmptyPicture() {
    QFile f(qEnvironmentVariable("VEXORA_SOURCE_DIR") +
            QStringLiteral("/tests/fuzz/corpus/h264_decoder/finding-zero-height"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray input = f.readAll();
    auto dec = H264Decoder::create();
    QVERIFY(dec);
    // Access units as the fuzz input holds them: a 16-bit big-endian length each.
    int units = 0;
    // Each record starts with a two-byte big-endian length; for example, bytes 01 2C give 300. The
    // length is clamped to the bytes left, so a short last record is decoded with what remains.
    // The loop ends when fewer than two bytes are left.
    for (int at = 0; at + 2 <= input.size(); ++units) {
        const int length = std::min(int(std::uint8_t(input[at])) << 8 | std::uint8_t(input[at + 1]),
                                    int(input.size()) - at - 2);
        const auto* unit = reinterpret_cast<const uint8_t*>(input.constData() + at + 2);
        at += 2 + length;
        // Every unit goes through the same decoder twice, first with pixels and then size-only.
        for (bool sizeOnly : {false, true}) {
            Bytes out;
            int w = 0, h = 0;
            // Only successes are checked: they must report positive dimensions, with four bytes
            // per pixel, or none when size-only.
            if (dec->decode(unit, length, out, w, h, sizeOnly)) {
                QVERIFY2(w > 0 && h > 0, qPrintable(QStringLiteral("%1x%2").arg(w).arg(h)));
                QCOMPARE(out.size(), sizeOnly ? 0 : std::size_t(w) * std::size_t(h) * 4);
            }
        }
    }
    QVERIFY(units > 0);
}

VEXORA_TEST_MAIN(TestH264Codec)
#include "tst_H264Codec.moc"
