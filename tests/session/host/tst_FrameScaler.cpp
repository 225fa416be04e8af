// The host's output size for a viewer area and the bilinear scaler.
#include "session/host/FrameScaler.h"
#include "tests/support/TestMain.h"

#include <QtTest>

#include <memory>

using namespace vexora;

// Data-driven checks of FrameScaler: outputSize picks a target size from the capture size and a
// packed viewer area, and scale resamples a strided source of four bytes per pixel into a tightly
// packed buffer.
class TestFrameScaler : public QObject {
    Q_OBJECT
private slots:
    void outputSize_data();
    void outputSize();
    void uniformStaysUniform_data();
    void uniformStaysUniform();
    void halvesTwoByTwoBlocks();
    void oddSizesStayInside_data();
    void oddSizesStayInside();
};

void TestFrameScaler::outputSize_data() {
    QTest::addColumn<int>("fw");
    QTest::addColumn<int>("fh");
    QTest::addColumn<int>("vw");
    QTest::addColumn<int>("vh");
    QTest::addColumn<int>("ow");
    QTest::addColumn<int>("oh");
    // The tighter ratio wins: 720/1600 = 0.45 against 1280/2560 = 0.5, so the height fills 720 and
    // the width becomes 2560 × 0.45 = 1152.
    QTest::newRow("1280x720 area, 2560x1600 capture") << 2560 << 1600 << 1280 << 720 << 1152 << 720;
    // 2000/2560 ≈ 0.78 and 1400/1600 = 0.875. Together with the exactly-0.75 row, this places the
    // cut: a ratio above 0.75 keeps the capture's own size.
    QTest::newRow("0.78 stays unscaled") << 2560 << 1600 << 2000 << 1400 << 2560 << 1600;
    QTest::newRow("odd width made even") << 1920 << 1080 << 1366 << 768 << 1364 << 768;
    // 40x30 would scale far below 64 on both sides, and each side is raised to 64.
    QTest::newRow("tiny area floors at 64") << 1920 << 1080 << 40 << 30 << 64 << 64;
    // A zero in either half of the packed area turns scaling off, as the next row shows for the
    // width.
    QTest::newRow("zero height means no limit") << 1920 << 1080 << 1280 << 0 << 1920 << 1080;
    QTest::newRow("zero width means no limit") << 1920 << 1080 << 0 << 720 << 1920 << 1080;
    QTest::newRow("exactly 0.75 scales") << 1000 << 1000 << 750 << 750 << 750 << 750;
    // With no capture both sides stay 0, even below the 64 floor.
    QTest::newRow("no capture yet") << 0 << 0 << 800 << 600 << 0 << 0;
}

void TestFrameScaler::outputSize() {
    QFETCH(int, fw);
    QFETCH(int, fh);
    QFETCH(int, vw);
    QFETCH(int, vh);
    QFETCH(int, ow);
    QFETCH(int, oh);
    // The area packs the width into the high 16 bits and the height into the low 16, e.g. 1280x720
    // gives 0x050002D0, so each side must fit in 16 bits.
    const auto s = FrameScaler::outputSize(fw, fh, (std::uint32_t(vw) << 16) | std::uint32_t(vh));
    QCOMPARE(s.width, ow);
    QCOMPARE(s.height, oh);
}

void TestFrameScaler::uniformStaysUniform_data() {
    QTest::addColumn<int>("sw");
    QTest::addColumn<int>("sh");
    QTest::addColumn<int>("ow");
    QTest::addColumn<int>("oh");
    QTest::newRow("2560x1600 to 1152x720") << 2560 << 1600 << 1152 << 720;
    QTest::newRow("odd 333x211 to 64x64") << 333 << 211 << 64 << 64;
}

void TestFrameScaler::uniformStaysUniform() {
    QFETCH(int, sw);
    QFETCH(int, sh);
    QFETCH(int, ow);
    QFETCH(int, oh);
    // Twelve bytes of padding per row. A scaler that stepped rows by sw × 4 would drift into the
    // zero padding and darken the output.
    const int stride = sw * 4 + 12;  // padded rows, as a capture backend may hand out
    std::vector<std::uint8_t> src(size_t(stride) * size_t(sh), 0);
    for (int y = 0; y < sh; ++y)
        for (int x = 0; x < sw; ++x) {
            std::uint8_t* p = &src[size_t(y) * size_t(stride) + size_t(x) * 4];
            p[0] = 10;
            p[1] = 128;
            p[2] = 250;
            p[3] = 255;
        }
    std::vector<std::uint8_t> out;
    FrameScaler::scale(src.data(), sw, sh, stride, ow, oh, out);
    // The output has no row padding: exactly four bytes per target pixel.
    QCOMPARE(out.size(), size_t(ow) * size_t(oh) * 4);
    // Any weighting of equal samples gives the same value, so every channel must come back
    // exactly; a rounding bias or a swapped channel shows here.
    for (size_t i = 0; i < out.size(); i += 4) {
        QCOMPARE(int(out[i]), 10);
        QCOMPARE(int(out[i + 1]), 128);
        QCOMPARE(int(out[i + 2]), 250);
        QCOMPARE(int(out[i + 3]), 255);
    }
}

void TestFrameScaler::halvesTwoByTwoBlocks() {
    // Blocks of 2x2 equal pixels halved: each target pixel lands on one block.
    const int sw = 64, sh = 32, ow = 32, oh = 16;
    std::vector<std::uint8_t> src(size_t(sw) * size_t(sh) * 4);
    auto shade = [](int bx, int by, int c) {
        // Channels differ by 50 per step, so a swapped channel or a read from a neighbouring block
        // gives a wrong byte.
        return std::uint8_t((bx * 7 + by * 13 + c * 50) & 255);
    };
    for (int y = 0; y < sh; ++y)
        for (int x = 0; x < sw; ++x)
            for (int c = 0; c < 4; ++c)
                src[(size_t(y) * sw + size_t(x)) * 4 + size_t(c)] = shade(x / 2, y / 2, c);
    std::vector<std::uint8_t> out;
    // At a 2:1 ratio, target pixel (x, y) falls on block (x, y), so it must equal shade(x, y)
    // exactly.
    FrameScaler::scale(src.data(), sw, sh, sw * 4, ow, oh, out);
    for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x)
            for (int c = 0; c < 4; ++c)
                QCOMPARE(int(out[(size_t(y) * ow + size_t(x)) * 4 + size_t(c)]),
                         int(shade(x, y, c)));
}

void TestFrameScaler::oddSizesStayInside_data() {
    QTest::addColumn<int>("sw");
    QTest::addColumn<int>("sh");
    QTest::addColumn<int>("ow");
    QTest::addColumn<int>("oh");
    // A single pixel stretched to 64x64: every read must stay on that one pixel.
    QTest::newRow("1x1 up to 64x64") << 1 << 1 << 64 << 64;
    QTest::newRow("3x5 to 2x2") << 3 << 5 << 2 << 2;
    QTest::newRow("1367x769 to 1364x766") << 1367 << 769 << 1364 << 766;
    QTest::newRow("97x3 to 66x64") << 97 << 3 << 66 << 64;
}

void TestFrameScaler::oddSizesStayInside() {
    // The source is exactly sh rows of sw pixels on the heap, so any read past
    // the last pixel is reported by the address sanitiser.
    QFETCH(int, sw);
    QFETCH(int, sh);
    QFETCH(int, ow);
    QFETCH(int, oh);
    const size_t n = size_t(sw) * size_t(sh) * 4;
    std::unique_ptr<std::uint8_t[]> src(new std::uint8_t[n]);
    for (size_t i = 0; i < n; ++i)
        src[i] = std::uint8_t(i * 31);
    std::vector<std::uint8_t> out;
    FrameScaler::scale(src.get(), sw, sh, sw * 4, ow, oh, out);
    QCOMPARE(out.size(), size_t(ow) * size_t(oh) * 4);
}

VEXORA_TEST_MAIN(TestFrameScaler)
#include "tst_FrameScaler.moc"
