// BGRA <-> I420 conversions against a direct transcription of the BT.601 formulas.
#include "media/codec/ColorConversion.h"
#include "tests/support/TestMain.h"

#include <QRandomGenerator>
#include <QtTest>

using namespace vexora;

namespace {

using Bytes = std::vector<uint8_t>;

// Floors instead of truncating, so negative sums round down: floorDiv256(-1) is -1 where int
// division gives 0.
int floorDiv256(int v) {
    return static_cast<int>(std::floor(v / 256.0));
}

int clamp255(int v) {
    return std::min(255, std::max(0, v));
}

// Three tightly packed planes: Y has w * h bytes, and U and V have (w / 2) * (h / 2) bytes each.
struct I420 {
    Bytes y, u, v;
};

// Each chroma sample comes from the truncated mean of a 2x2 block. Because w / 2 and h / 2 round
// down, an odd last column or row adds only to Y. White gives Y = floor((220 * 255 + 128) / 256) +
// 16 = 219 + 16 = 235.
I420 referenceToI420(const Bytes& bgra, int stride, int w, int h) {
    I420 out{Bytes(static_cast<size_t>(w) * h), Bytes(static_cast<size_t>(w / 2) * (h / 2)),
             Bytes(static_cast<size_t>(w / 2) * (h / 2))};
    // Channel 0 is blue, 1 is green and 2 is red. Alpha at offset 3 is never read, and rows are
    // found through stride, so padding is skipped.
    auto px = [&](int x, int y, int c) { return int(bgra[size_t(y) * stride + x * 4 + c]); };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out.y[size_t(y) * w + x] = uint8_t(
                floorDiv256(66 * px(x, y, 2) + 129 * px(x, y, 1) + 25 * px(x, y, 0) + 128) + 16);
    for (int cy = 0; cy < h / 2; ++cy)
        for (int cx = 0; cx < w / 2; ++cx) {
            int s[3] = {0, 0, 0};
            for (int c = 0; c < 3; ++c)
                s[c] = (px(2 * cx, 2 * cy, c) + px(2 * cx + 1, 2 * cy, c) +
                        px(2 * cx, 2 * cy + 1, c) + px(2 * cx + 1, 2 * cy + 1, c)) /
                       4;
            const int b = s[0], g = s[1], r = s[2];
            out.u[size_t(cy) * (w / 2) + cx] =
                uint8_t(floorDiv256(112 * b - 74 * g - 38 * r + 128) + 128);
            out.v[size_t(cy) * (w / 2) + cx] =
                uint8_t(floorDiv256(112 * r - 94 * g - 18 * b + 128) + 128);
        }
    return out;
}

// Output is B, G, R and then 255. For example, y = 0 and u = v = 0 give c = -4768 and d = e =
// -128, so green is floor(34784 / 256) = 135, while blue and red clamp to 0.
void referencePixel(int y, int u, int v, uint8_t* out) {
    const int c = 298 * (y - 16), d = u - 128, e = v - 128;
    out[0] = uint8_t(clamp255(floorDiv256(c + 516 * d + 128)));
    out[1] = uint8_t(clamp255(floorDiv256(c - 100 * d - 208 * e + 128)));
    out[2] = uint8_t(clamp255(floorDiv256(c + 409 * e + 128)));
    out[3] = 255;
}

// A fixed seed makes a failing row give the same input on every run.
Bytes randomBytes(size_t n, quint32 seed) {
    QRandomGenerator rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = uint8_t(rng.bounded(256));
    return b;
}

I420 convert(const Bytes& bgra, int stride, int w, int h) {
    // Outputs are prefilled with 0xEE, so bytes the converter leaves unwritten will almost surely
    // differ from the reference.
    I420 out{Bytes(size_t(w) * h, 0xEE), Bytes(size_t(w / 2) * (h / 2), 0xEE),
             Bytes(size_t(w / 2) * (h / 2), 0xEE)};
    // The last two values are the Y row stride w and the chroma row stride w / 2.
    bgraToI420(bgra.data(), stride, w, h, {out.y.data(), out.u.data(), out.v.data(), w, w / 2});
    return out;
}

}  // namespace

class TestColorConversion : public QObject {
    Q_OBJECT
private slots:
    void toI420MatchesFormulas_data();
    void toI420MatchesFormulas();
    void toI420Colours_data();
    void toI420Colours();
    void toBgraMatchesFormulas_data();
    void toBgraMatchesFormulas();
    void toBgraEdgeValues_data();
    void toBgraEdgeValues();
    void bands_data();
    void bands();
};

void TestColorConversion::toI420MatchesFormulas_data() {
    QTest::addColumn<int>("w");
    QTest::addColumn<int>("h");
    QTest::addColumn<int>("pad");
    QTest::newRow("1x1") << 1 << 1 << 0;
    QTest::newRow("2x2") << 2 << 2 << 0;
    QTest::newRow("16x2 one vector") << 16 << 2 << 0;
    QTest::newRow("17x3 odd both") << 17 << 3 << 0;
    // Each row carries 12 bytes of padding after its 47 pixels.
    QTest::newRow("47x5 tails, padded rows") << 47 << 5 << 12;
    // With width 1, w / 2 is 0, so the U and V planes are empty and only Y is checked.
    QTest::newRow("1x9 no chroma") << 1 << 9 << 0;
    QTest::newRow("128x64") << 128 << 64 << 0;
}

void TestColorConversion::toI420MatchesFormulas() {
    QFETCH(int, w);
    QFETCH(int, h);
    QFETCH(int, pad);
    const int stride = w * 4 + pad;
    // The seed comes from the size, so each row gets different data.
    const Bytes bgra = randomBytes(size_t(stride) * h, quint32(w * 1000 + h));
    const I420 got = convert(bgra, stride, w, h);
    const I420 want = referenceToI420(bgra, stride, w, h);
    QCOMPARE(got.y, want.y);
    QCOMPARE(got.u, want.u);
    QCOMPARE(got.v, want.v);
}

void TestColorConversion::toI420Colours_data() {
    QTest::addColumn<int>("b");
    QTest::addColumn<int>("g");
    QTest::addColumn<int>("r");
    QTest::addColumn<int>("y");
    QTest::addColumn<int>("u");
    QTest::addColumn<int>("v");
    QTest::newRow("white") << 255 << 255 << 255 << 235 << 128 << 128;
    QTest::newRow("black") << 0 << 0 << 0 << 16 << 128 << 128;
    // For red, Y = floor((66 * 255 + 128) / 256) + 16 = 66 + 16 = 82.
    QTest::newRow("red") << 0 << 0 << 255 << 82 << 90 << 240;
    QTest::newRow("blue") << 255 << 0 << 0 << 41 << 240 << 110;
}

void TestColorConversion::toI420Colours() {
    QFETCH(int, b);
    QFETCH(int, g);
    QFETCH(int, r);
    QFETCH(int, y);
    QFETCH(int, u);
    QFETCH(int, v);
    const int w = 34, h = 4;  // vector body and scalar tail
    Bytes bgra(size_t(w) * h * 4);
    for (size_t i = 0; i < bgra.size(); i += 4) {
        bgra[i] = uint8_t(b);
        bgra[i + 1] = uint8_t(g);
        bgra[i + 2] = uint8_t(r);
        // Alpha is 0 to show that the result does not depend on it.
        bgra[i + 3] = 0;
    }
    const I420 got = convert(bgra, w * 4, w, h);
    QCOMPARE(got.y, Bytes(got.y.size(), uint8_t(y)));
    QCOMPARE(got.u, Bytes(got.u.size(), uint8_t(u)));
    QCOMPARE(got.v, Bytes(got.v.size(), uint8_t(v)));
}

void TestColorConversion::toBgraMatchesFormulas_data() {
    QTest::addColumn<int>("w");
    QTest::addColumn<int>("h");
    QTest::addColumn<unsigned>("cores");
    QTest::newRow("1x1") << 1 << 1 << 1u;
    QTest::newRow("17x3") << 17 << 3 << 4u;
    QTest::newRow("35x241 four bands") << 35 << 241 << 4u;
    QTest::newRow("64x240 eight cores") << 64 << 240 << 8u;
    QTest::newRow("64x240 one core") << 64 << 240 << 1u;
}

void TestColorConversion::toBgraMatchesFormulas() {
    QFETCH(int, w);
    QFETCH(int, h);
    QFETCH(unsigned, cores);
    // Strides wider than the picture, as the decoder hands them out.
    const int ys = w + 32, cs = (w + 1) / 2 + 16;
    const Bytes y = randomBytes(size_t(ys) * h, 1), u = randomBytes(size_t(cs) * h, 2),
                v = randomBytes(size_t(cs) * h, 3);
    Bytes got(size_t(w) * h * 4, 0xEE);
    i420ToBgra({y.data(), u.data(), v.data(), ys, cs}, w, h, got.data(), cores);
    Bytes want(got.size());
    // Each output pixel takes its chroma from (x / 2, row / 2): the nearest sample, with no
    // interpolation.
    for (int row = 0; row < h; ++row)
        for (int x = 0; x < w; ++x)
            referencePixel(y[size_t(row) * ys + x], u[size_t(row / 2) * cs + x / 2],
                           v[size_t(row / 2) * cs + x / 2], &want[(size_t(row) * w + x) * 4]);
    QCOMPARE(got, want);
}

void TestColorConversion::toBgraEdgeValues_data() {
    QTest::addColumn<int>("y");
    QTest::addColumn<int>("u");
    QTest::addColumn<int>("v");
    QTest::addColumn<int>("b");
    QTest::addColumn<int>("g");
    QTest::addColumn<int>("r");
    QTest::newRow("white") << 235 << 128 << 128 << 255 << 255 << 255;
    QTest::newRow("black") << 16 << 128 << 128 << 0 << 0 << 0;
    QTest::newRow("red") << 82 << 90 << 240 << 0 << 1 << 255;
    // All-zero input needs clamping: blue and red fall below 0, while green is floor(34784 / 256)
    // = 135.
    QTest::newRow("all zero clamps") << 0 << 0 << 0 << 0 << 135 << 0;
    QTest::newRow("all 255 clamps") << 255 << 255 << 255 << 255 << 125 << 255;
}

void TestColorConversion::toBgraEdgeValues() {
    QFETCH(int, y);
    QFETCH(int, u);
    QFETCH(int, v);
    QFETCH(int, b);
    QFETCH(int, g);
    QFETCH(int, r);
    // The chroma planes are w bytes long, more than the single row of w / 2 samples that is read.
    const int w = 20, h = 2;  // vector body and scalar tail
    const Bytes yp(size_t(w) * h, uint8_t(y));
    const Bytes up(static_cast<size_t>(w), static_cast<uint8_t>(u));
    const Bytes vp(static_cast<size_t>(w), static_cast<uint8_t>(v));
    Bytes out(size_t(w) * h * 4);
    i420ToBgra({yp.data(), up.data(), vp.data(), w, w / 2}, w, h, out.data(), 1);
    for (size_t i = 0; i < out.size(); i += 4) {
        QCOMPARE(int(out[i]), b);
        QCOMPARE(int(out[i + 1]), g);
        QCOMPARE(int(out[i + 2]), r);
        QCOMPARE(int(out[i + 3]), 255);
    }
}

// Each row lists the expected band lengths in order. For 241 rows on 4 cores, three bands of 61
// and one of 58 make 241. 240 rows on 8 cores give four bands, not eight.
void TestColorConversion::bands_data() {
    QTest::addColumn<int>("height");
    QTest::addColumn<unsigned>("cores");
    QTest::addColumn<QList<int>>("rows");
    QTest::newRow("239 rows, 8 cores") << 239 << 8u << QList<int>{239};
    QTest::newRow("240 rows, 8 cores") << 240 << 8u << QList<int>{60, 60, 60, 60};
    QTest::newRow("241 rows, 4 cores") << 241 << 4u << QList<int>{61, 61, 61, 58};
    QTest::newRow("1080 rows, 2 cores") << 1080 << 2u << QList<int>{540, 540};
    QTest::newRow("1080 rows, 1 core") << 1080 << 1u << QList<int>{1080};
}

void TestColorConversion::bands() {
    QFETCH(int, height);
    QFETCH(unsigned, cores);
    QFETCH(QList<int>, rows);
    // Each band is a half-open range [first, second). The loop checks that the first band starts
    // at 0, that each band starts where the previous one ended, and that the last one ends at
    // height.
    const auto bands = conversionBands(height, cores);
    QCOMPARE(int(bands.size()), int(rows.size()));
    int next = 0;
    for (int k = 0; k < int(bands.size()); ++k) {
        QCOMPARE(bands[size_t(k)].first, next);
        QCOMPARE(bands[size_t(k)].second - bands[size_t(k)].first, rows[k]);
        next = bands[size_t(k)].second;
    }
    QCOMPARE(next, height);
}

VEXORA_TEST_MAIN(TestColorConversion)
#include "tst_ColorConversion.moc"
