// Pointer blending into frames: the arithmetic, the frame edges and pointers that lie
// partly left of or above the captured monitor.
#include "media/capture/CursorBlender.h"
#include "tests/support/TestMain.h"

#include <QtTest>

#include <vector>

using vexora::CapturedFrame;
using vexora::CursorBlender;

namespace {

CapturedFrame grayFrame(int w, int h, uint8_t value, uint8_t alpha) {
    CapturedFrame f;
    f.width = w;
    f.height = h;
    f.stride = w * 4;
    f.data.assign(static_cast<size_t>(f.stride) * h, value);
    for (size_t i = 3; i < f.data.size(); i += 4)
        f.data[i] = alpha;
    return f;
}

const uint8_t* pixel(const CapturedFrame& f, int x, int y) {
    return f.data.data() + static_cast<size_t>(y) * f.stride + static_cast<size_t>(x) * 4;
}

// Positions of the frame that differ from the plain background.
QList<QPoint> touched(const CapturedFrame& f, uint8_t value) {
    QList<QPoint> out;
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x)
            if (pixel(f, x, y)[0] != value || pixel(f, x, y)[1] != value ||
                pixel(f, x, y)[2] != value)
                out.append(QPoint(x, y));
    return out;
}

}  // namespace

class TestCursorBlender : public QObject {
    Q_OBJECT

private slots:
    void floorDivision_data();
    void floorDivision();
    void blendArithmetic_data();
    void blendArithmetic();
    void placement_data();
    void placement();
    void severalPixelsOnOneOutputPixel();
};

void TestCursorBlender::floorDivision_data() {
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("divisor");
    QTest::addColumn<int>("expected");
    QTest::newRow("positive") << 7 << 2 << 3;
    QTest::newRow("zero") << 0 << 4 << 0;
    QTest::newRow("minus one") << -1 << 2 << -1;
    QTest::newRow("minus two") << -2 << 2 << -1;
    QTest::newRow("minus three by four") << -3 << 4 << -1;
    QTest::newRow("minus five by four") << -5 << 4 << -2;
    QTest::newRow("scale one") << -3 << 1 << -3;
}

void TestCursorBlender::floorDivision() {
    QFETCH(int, value);
    QFETCH(int, divisor);
    QTEST(CursorBlender::floorDiv(value, divisor), "expected");
}

void TestCursorBlender::blendArithmetic_data() {
    QTest::addColumn<uint>("argb");
    QTest::addColumn<int>("background");
    QTest::addColumn<int>("b");
    QTest::addColumn<int>("g");
    QTest::addColumn<int>("r");
    QTest::newRow("opaque red") << 0xffff0000u << 128 << 0 << 0 << 255;
    QTest::newRow("transparent leaves frame") << 0x00ffffffu << 77 << 77 << 77 << 77;
    // (128 * 127 + 127) / 255 = 64, plus the premultiplied channel.
    QTest::newRow("half red") << 0x80400000u << 128 << 64 << 64 << 128;
    QTest::newRow("alpha 1 on white") << 0x01010101u << 255 << 255 << 255 << 255;
    // A malformed (not premultiplied) pixel saturates instead of wrapping to dark.
    QTest::newRow("malformed saturates") << 0x10ffffffu << 255 << 255 << 255 << 255;
}

void TestCursorBlender::blendArithmetic() {
    QFETCH(uint, argb);
    QFETCH(int, background);
    CapturedFrame f = grayFrame(4, 4, static_cast<uint8_t>(background), 0x5a);
    const std::vector<unsigned long> pixels{argb};
    CursorBlender::blend(f, pixels.data(), 1, 1, 1, 2, 1);
    const uint8_t* p = pixel(f, 1, 2);
    QTEST(int(p[0]), "b");
    QTEST(int(p[1]), "g");
    QTEST(int(p[2]), "r");
    QCOMPARE(int(p[3]), 0x5a);  // the fourth byte is the frame's own
    QCOMPARE(touched(f, static_cast<uint8_t>(background)).size(),
             (argb >> 24) && background != 255 ? 1 : 0);
}

void TestCursorBlender::placement_data() {
    QTest::addColumn<int>("left");
    QTest::addColumn<int>("top");
    QTest::addColumn<int>("scale");
    QTest::addColumn<QList<QPoint>>("expected");
    // A 4 x 4 opaque pointer on an 8 x 6 frame.
    QTest::newRow("inside") << 2 << 1 << 1
                            << QList<QPoint>{{2, 1}, {3, 1}, {4, 1}, {5, 1}, {2, 2}, {3, 2},
                                             {4, 2}, {5, 2}, {2, 3}, {3, 3}, {4, 3}, {5, 3},
                                             {2, 4}, {3, 4}, {4, 4}, {5, 4}};
    QTest::newRow("bottom right corner")
        << 6 << 4 << 1 << QList<QPoint>{{6, 4}, {7, 4}, {6, 5}, {7, 5}};
    QTest::newRow("beyond the frame") << 8 << 6 << 1 << QList<QPoint>{};
    QTest::newRow("straddles left edge")
        << -3 << 0 << 1 << QList<QPoint>{{0, 0}, {0, 1}, {0, 2}, {0, 3}};
    QTest::newRow("straddles top edge")
        << 0 << -3 << 1 << QList<QPoint>{{0, 0}, {1, 0}, {2, 0}, {3, 0}};
    // Source columns -3..0 at scale 2: only column 0 is on the monitor. Truncating
    // division would fold -1 onto output column 0 as well; the result is the same
    // pixel, so the next row checks a case where it is not.
    QTest::newRow("left edge, scale 2") << -3 << 0 << 2 << QList<QPoint>{{0, 0}, {0, 1}};
    QTest::newRow("entirely left, scale 2") << -5 << 0 << 2 << QList<QPoint>{};
    QTest::newRow("entirely above, scale 2") << 0 << -5 << 2 << QList<QPoint>{};
    QTest::newRow("bottom right, scale 2") << 14 << 10 << 2 << QList<QPoint>{{7, 5}};
}

void TestCursorBlender::placement() {
    QFETCH(int, left);
    QFETCH(int, top);
    QFETCH(int, scale);
    QFETCH(QList<QPoint>, expected);
    CapturedFrame f = grayFrame(8, 6, 100, 255);
    const std::vector<unsigned long> pixels(16, 0xff000000ul);  // opaque black
    CursorBlender::blend(f, pixels.data(), 4, 4, left, top, scale);
    QCOMPARE(touched(f, 100), expected);
}

// At scale 2 the pointer pixels of source columns -2 and -1 must not land on output
// column 0: with a pointer that is opaque only there, nothing may change.
void TestCursorBlender::severalPixelsOnOneOutputPixel() {
    {
        CapturedFrame f = grayFrame(8, 6, 100, 255);
        // Row-major 4 x 1: columns 0 and 1 (source -2, -1) opaque, 2 and 3 transparent.
        const std::vector<unsigned long> pixels{0xff000000ul, 0xff000000ul, 0, 0};
        CursorBlender::blend(f, pixels.data(), 4, 1, -2, 0, 2);
        QCOMPARE(touched(f, 100), QList<QPoint>{});
    }
    {
        // Two half-transparent pixels on one output pixel are blended in turn.
        CapturedFrame f = grayFrame(8, 6, 200, 255);
        const std::vector<unsigned long> pixels{0x80000000ul, 0x80000000ul};
        CursorBlender::blend(f, pixels.data(), 2, 1, 0, 0, 2);
        const int once = (200 * 127 + 127) / 255;
        const int twice = (once * 127 + 127) / 255;
        QCOMPARE(int(pixel(f, 0, 0)[0]), twice);
        QCOMPARE(touched(f, 200), QList<QPoint>{QPoint(0, 0)});
    }
}

VEXORA_TEST_MAIN(TestCursorBlender)
#include "tst_CursorBlender.moc"
