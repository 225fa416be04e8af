// Turning compositor and PipeWire buffers into frames: bounds, chunk offsets, channel
// order, row order and decimation, and the portal stream's pacing rule.
#include "media/capture/FrameConverter.h"
#include "media/capture/PortalStream.h"
#include "tests/support/TestMain.h"

#include <spa/param/video/raw.h>

#include <QTest>

#include <vector>

using vexora::CapturedFrame;
using vexora::FrameConverter;
using vexora::PortalStream;

namespace {

// A width x height image with `pad` extra bytes per row; pixel (x, y) holds the bytes
// x, y, 0x55, 0x00 (so that byte order, rows and columns are all visible).
std::vector<uint8_t> image(int width, int height, int pad, size_t lead = 0) {
    // The row pitch is four bytes per pixel plus `pad` spare bytes; for example, width 40 with pad
    // 12 gives 172. The buffer starts `lead` bytes in, so a test can place the image at a nonzero
    // offset inside a larger mapping.
    const int stride = width * 4 + pad;
    // Every byte starts as 0xee, so row padding and the lead bytes stay distinct from pixel bytes,
    // whose third byte is always 0x55 and fourth always 0x00.
    std::vector<uint8_t> v(lead + size_t(stride) * size_t(height), 0xee);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = v.data() + lead + size_t(y) * size_t(stride) + size_t(x) * 4;
            // The coordinate is stored in a single byte, so it is only unique for widths and
            // heights up to 256; the tests use at most 40 x 30.
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            p[2] = 0x55;
            p[3] = 0x00;
        }
    }
    return v;
}

}  // namespace

class TestWaylandFrameConversion : public QObject {
    Q_OBJECT

private slots:
    // Each row sets the source channel order, row order, decimation factor and row padding. The
    // last row combines all four so they are checked together.
    void convert_data() {
        QTest::addColumn<bool>("redFirst");
        QTest::addColumn<bool>("bottomUp");
        QTest::addColumn<int>("scale");
        QTest::addColumn<int>("pad");
        QTest::newRow("BGRx") << false << false << 1 << 0;
        QTest::newRow("RGBx") << true << false << 1 << 0;
        QTest::newRow("bottom-up") << false << true << 1 << 0;
        QTest::newRow("padded rows") << false << false << 1 << 12;
        QTest::newRow("decimated") << false << false << 2 << 0;
        QTest::newRow("decimated bottom-up RGBx") << true << true << 2 << 8;
    }

    void convert() {
        QFETCH(bool, redFirst);
        QFETCH(bool, bottomUp);
        QFETCH(int, scale);
        QFETCH(int, pad);
        // At scale 2 the 40 x 30 source is asked for a 20 x 15 output, so every second column and
        // row is sampled.
        const int w = 40, h = 30;
        const std::vector<uint8_t> src = image(w, h, pad);
        FrameConverter::Source s;
        s.data = src.data();
        s.size = src.size();
        s.width = w;
        s.height = h;
        s.stride = w * 4 + pad;
        s.redFirst = redFirst;
        s.bottomUp = bottomUp;
        CapturedFrame f;
        QVERIFY(FrameConverter::convert(s, scale, w / scale, h / scale, &f));
        // The output is always packed at four bytes per pixel, whatever padding the source rows
        // had.
        QCOMPARE(f.stride, f.width * 4);
        QCOMPARE(f.data.size(), size_t(f.stride * f.height));
        for (int y = 0; y < f.height; ++y) {
            // Output row y comes from source row y * scale, counted from the last stored row when
            // the source is bottom-up. For example, with h = 30, scale 2 and y = 1, the bottom-up
            // source row is 27.
            const int sy = bottomUp ? h - 1 - y * scale : y * scale;
            for (int x = 0; x < f.width; ++x) {
                const uint8_t* p = f.data.data() + size_t(y) * size_t(f.stride) + size_t(x) * 4;
                // Output bytes are in blue, green, red, alpha order. A BGRx source keeps x in byte
                // 0, while an RGBx source holds x as red, so it must land in byte 2.
                const uint8_t b = redFirst ? 0x55 : uint8_t(x * scale);
                const uint8_t r = redFirst ? uint8_t(x * scale) : 0x55;
                // The fourth byte must be 255 although the source held 0x00, so the padding
                // channel is replaced by opaque alpha.
                QVERIFY2(p[0] == b && p[1] == uint8_t(sy) && p[2] == r && p[3] == 255,
                         qPrintable(QStringLiteral("at %1,%2").arg(x).arg(y)));
            }
        }
    }

    void refusesWhatDoesNotFit_data() {
        QTest::addColumn<int>("sizeCut");
        QTest::addColumn<int>("stride");
        QTest::addColumn<int>("outWidth");
        QTest::addColumn<int>("outHeight");
        QTest::addColumn<bool>("fits");
        // The 40 x 30 source needs 160 * 30 = 4800 bytes. Each row breaks one bound: the byte
        // count, a pitch below 40 * 4, output wider or taller than the source at scale 1, or an
        // output with no columns.
        QTest::newRow("exact") << 0 << 160 << 40 << 30 << true;
        QTest::newRow("one byte short") << 1 << 160 << 40 << 30 << false;
        // The output width of 39 still fits the 156-byte pitch; the row is refused because the
        // source's 40 pixels need 160 bytes per row.
        QTest::newRow("stride below a row") << 0 << 156 << 39 << 30 << false;
        QTest::newRow("too wide") << 0 << 160 << 41 << 30 << false;
        QTest::newRow("too tall") << 0 << 160 << 40 << 31 << false;
        QTest::newRow("empty output") << 0 << 160 << 0 << 30 << false;
    }

    void refusesWhatDoesNotFit() {
        QFETCH(int, sizeCut);
        QFETCH(int, stride);
        QFETCH(int, outWidth);
        QFETCH(int, outHeight);
        QFETCH(bool, fits);
        const std::vector<uint8_t> src = image(40, 30, 0);
        // The aggregate sets data, size, width, height and stride in that order, and leaves the
        // other members as they are defaulted. The size is trimmed from the end by `sizeCut`
        // bytes.
        FrameConverter::Source s{src.data(), src.size() - size_t(sizeCut), 40, 30, stride};
        CapturedFrame f;
        // The 7 is a sentinel: a refused conversion must leave the output frame untouched.
        f.width = 7;
        QCOMPARE(FrameConverter::convert(s, 1, outWidth, outHeight, &f), fits);
        if (!fits)
            QCOMPARE(f.width, 7);  // untouched
        // Bottom-up reads the last stored row first: the same bounds hold.
        s.bottomUp = true;
        // The standalone bounds check must give the same verdict as the conversion, even when rows
        // are read from the end.
        QCOMPARE(FrameConverter::fits(s, 1, outWidth, outHeight), fits);
    }

    // A PipeWire block is read at its chunk offset, and only when the chunk lies inside
    // the mapping and holds height rows of the pitch.
    void pipeWireBlocks_data() {
        // Each row describes a mapping of maxSize bytes, with a chunk of `size` bytes at `offset`
        // and a row pitch. All rows ask for a 40 x 30 BGRx image.
        QTest::addColumn<uint>("maxSize");
        QTest::addColumn<uint>("offset");
        QTest::addColumn<uint>("size");
        QTest::addColumn<int>("stride");
        QTest::addColumn<bool>("usable");
        // One packed 40 x 30 frame is 4800 bytes.
        const uint frame = 40 * 4 * 30;
        QTest::newRow("whole mapping") << frame << 0u << frame << 160 << true;
        // A 4864-byte mapping with the chunk starting 64 bytes in ends exactly at the mapping's
        // end.
        QTest::newRow("offset chunk") << frame + 64 << 64u << frame << 160 << true;
        QTest::newRow("stride 0 means packed") << frame << 0u << frame << 0 << true;
        // The chunk is 4640 bytes, which is only 29 rows of 160 bytes.
        QTest::newRow("short chunk") << frame << 0u << frame - 160 << 160 << false;
        // A chunk at 128 ends at 4928, which is 64 bytes past the 4864-byte mapping.
        QTest::newRow("chunk past the mapping") << frame + 64 << 128u << frame << 160 << false;
        QTest::newRow("offset past the mapping") << frame << frame + 1 << 0u << 160 << false;
        // The offset plus the size exceeds 32 bits and would wrap to 0x100. The row expects the
        // block to be refused anyway, so the bound must not depend on that wrapped sum.
        QTest::newRow("huge offset") << frame << 0xffffff00u << 0x200u << 160 << false;
        // A 176-byte pitch needs 5280 bytes for 30 rows, more than the 4800-byte chunk.
        QTest::newRow("padded stride, short") << frame << 0u << frame << 176 << false;
    }

    void pipeWireBlocks() {
        QFETCH(uint, maxSize);
        QFETCH(uint, offset);
        QFETCH(uint, size);
        QFETCH(int, stride);
        QFETCH(bool, usable);
        // The image is written at the chunk offset when that offset lies inside the mapping, so a
        // usable block's first pixel is the image's own. An offset past the end falls back to 0
        // and leaves the image at the start.
        const size_t lead = offset < maxSize ? offset : 0;
        std::vector<uint8_t> mapping = image(40, 30, 0, lead);
        // The mapping is cut or padded to maxSize with 0xee. For "chunk past the mapping" this
        // cuts the last 64 image bytes (128 + 4800 trimmed to 4864).
        mapping.resize(maxSize, 0xee);
        FrameConverter::Source s;
        QCOMPARE(PortalStream::describeBlock(mapping.data(), maxSize, offset, size, stride, 40, 30,
                                             SPA_VIDEO_FORMAT_BGRx, &s),
                 usable);
        if (!usable)
            return;
        CapturedFrame f;
        QVERIFY(FrameConverter::convert(s, 1, 40, 30, &f));
        // The first pixel is the image's, not whatever lies before the chunk.
        QCOMPARE(int(f.data[0]), 0);
        QCOMPARE(int(f.data[2]), 0x55);
        // Row 29 begins at 29 * 160 in the packed output, and its green byte holds y = 29, so
        // every row was read at the chunk's pitch.
        QCOMPARE(int(f.data[size_t(f.stride) * 29 + 1]), 29);
    }

    void pipeWireFormats_data() {
        QTest::addColumn<uint>("format");
        QTest::addColumn<bool>("redFirst");
        // Formats that store red first set redFirst, and the others leave it clear. The alpha and
        // padding variants of each order behave alike.
        QTest::newRow("BGRA") << uint(SPA_VIDEO_FORMAT_BGRA) << false;
        QTest::newRow("BGRx") << uint(SPA_VIDEO_FORMAT_BGRx) << false;
        QTest::newRow("RGBA") << uint(SPA_VIDEO_FORMAT_RGBA) << true;
        QTest::newRow("RGBx") << uint(SPA_VIDEO_FORMAT_RGBx) << true;
    }

    void pipeWireFormats() {
        QFETCH(uint, format);
        const std::vector<uint8_t> mapping = image(4, 2, 0);
        FrameConverter::Source s;
        // The chunk covers the whole 32-byte mapping, and the pitch is 16 = 4 pixels * 4 bytes.
        QVERIFY(PortalStream::describeBlock(mapping.data(), uint(mapping.size()), 0,
                                            uint(mapping.size()), 16, 4, 2, format, &s));
        QTEST(s.redFirst, "redFirst");
    }

    void pacing_data() {
        QTest::addColumn<qint64>("sinceMs");
        QTest::addColumn<int>("interval");
        QTest::addColumn<bool>("due");
        // Elapsed time is counted in whole milliseconds. The rows place the threshold at the
        // interval minus 2 ms: with 33, 31 ms is due and 30 is not, and with 10, 8 is due and 7 is
        // not.
        QTest::newRow("20 ms after, 33") << 20ll << 33 << false;
        QTest::newRow("30 ms after, 33") << 30ll << 33 << false;
        QTest::newRow("31 ms after, 33") << 31ll << 33 << true;
        QTest::newRow("8 ms apart, 10") << 8ll << 10 << true;
        QTest::newRow("7 ms apart, 10") << 7ll << 10 << false;
    }

    void pacing() {
        QFETCH(qint64, sinceMs);
        QFETCH(int, interval);
        // Timestamps are in nanoseconds, so 5'000'000'000 is five seconds, and a millisecond is
        // 1'000'000.
        const int64_t last = 5'000'000'000;
        // Whole milliseconds: 30.9 ms counts as 30.
        QTEST(PortalStream::dueForDelivery(last + sinceMs * 1'000'000 + 900'000, last, interval),
              "due");
    }

    // A last delivery time of 0 counts as "nothing delivered yet", so the buffer is due although
    // only 1000 ns have passed against a 200 ms interval.
    void firstBufferIsAlwaysDue() { QVERIFY(PortalStream::dueForDelivery(1000, 0, 200)); }
};

VEXORA_TEST_MAIN(TestWaylandFrameConversion)
#include "tst_WaylandFrameConversion.moc"
