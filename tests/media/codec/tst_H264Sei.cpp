// The frame-sequence and echo-timestamp SEI on hand-made access units.
#include "media/codec/H264Sei.h"
#include "tests/support/TestMain.h"

#include <QtTest>

using namespace vexora;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const char* text) {
    // Spaces are removed before fromHex, so the table constants can be written in byte groups.
    const QByteArray raw = QByteArray::fromHex(QByteArray(text).replace(' ', ""));
    return Bytes(raw.begin(), raw.end());
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Hand-made NAL units with four-byte start codes. kIdr3 is the same IDR slice with a three-byte
// start code.
const Bytes kSps = hex("00 00 00 01 67 42 c0 1f 8c 8d 40");
const Bytes kPps = hex("00 00 00 01 68 ce 3c 80");
const Bytes kIdr = hex("00 00 00 01 65 88 84 00 33 ff");
const Bytes kIdr3 = hex("00 00 01 65 88 84 00 33 ff");
const Bytes kNonIdr = hex("00 00 00 01 41 9a 02 04 ff");
// Frame sequence 1 exactly as it must appear on the wire.
const Bytes kSeq1Nal =
    hex("00 00 00 01 06 05 18 56 65 78 6F 72 61 46 72 61 6D 65 53 65 71 31 00 00 03 00 00 03 00 00 "
        "03 00 00 03 01 80");
// These are the expected tag bytes for each SEI, compared with the library's tags in tags().
const Bytes kSeqTagBytes = hex("56 65 78 6F 72 61 46 72 61 6D 65 53 65 71 31 00");
const Bytes kEchoTagBytes = hex("56 65 78 6F 72 61 45 63 68 6F 54 73 2D 76 31 00");

// An SEI NAL built by hand, so the reader is not only checked against the writer.
Bytes seiNal(const Bytes& startCode, uint8_t type, uint8_t size, const Bytes& tag,
             const Bytes& valueEscaped) {
    // Layout: start code, SEI NAL header 0x06, payload type, payload size, 16 tag bytes, the value
    // already escaped, then the 0x80 stop bit. Type and size are passed in, so rows can give wrong
    // values on purpose.
    return cat({startCode, {0x06, type, size}, tag, valueEscaped, {0x80}});
}

}  // namespace

// The declaration lets Bytes be used as a QTest data column.
Q_DECLARE_METATYPE(Bytes)

class TestH264Sei : public QObject {
    Q_OBJECT
private slots:
    void tags();
    void embedLayout_data();
    void embedLayout();
    void read_data();
    void read();
    void roundTrip_data();
    void roundTrip();
    void isIdr_data();
    void isIdr();
};

void TestH264Sei::tags() {
    QCOMPARE(Bytes(frameSeqTag().begin(), frameSeqTag().end()), kSeqTagBytes);
    QCOMPARE(Bytes(echoTsTag().begin(), echoTsTag().end()), kEchoTagBytes);
}

void TestH264Sei::embedLayout_data() {
    QTest::addColumn<Bytes>("unit");
    QTest::addColumn<quint64>("value");
    QTest::addColumn<Bytes>("expected");
    // The empty unit and the four-byte unit are left as they are. Otherwise the SEI goes before
    // the first slice NAL, or at the front when the unit has no slice.
    QTest::newRow("empty") << Bytes{} << quint64(1) << Bytes{};
    QTest::newRow("4 bytes unchanged") << hex("00 00 01 65") << quint64(1) << hex("00 00 01 65");
    QTest::newRow("no slice: at the front")
        << cat({kSps, kPps}) << quint64(1) << cat({kSeq1Nal, kSps, kPps});
    QTest::newRow("before 4-byte IDR start code")
        << cat({kSps, kPps, kIdr}) << quint64(1) << cat({kSps, kPps, kSeq1Nal, kIdr});
    QTest::newRow("before 3-byte IDR start code")
        << cat({kSps, kPps, kIdr3}) << quint64(1) << cat({kSps, kPps, kSeq1Nal, kIdr3});
    QTest::newRow("before first of two slices")
        << cat({kNonIdr, kNonIdr}) << quint64(1) << cat({kSeq1Nal, kNonIdr, kNonIdr});
    // With all value bytes non-zero, no escape bytes are needed: 4 + 1 + 1 + 1 + 16 + 8 + 1 = 32
    // bytes.
    const Bytes noEscape =
        cat({{0, 0, 0, 1, 6, 5, 0x18}, kSeqTagBytes, hex("01 02 03 04 05 06 07 08 80")});
    QTest::newRow("every value byte non-zero: 32 bytes, no escape")
        << cat({kIdr}) << quint64(0x0102030405060708ULL) << cat({noEscape, kIdr});
}

void TestH264Sei::embedLayout() {
    QFETCH(Bytes, unit);
    QFETCH(quint64, value);
    QFETCH(Bytes, expected);
    // embedFrameSeq edits the unit in place.
    embedFrameSeq(unit, value);
    QCOMPARE(unit, expected);
}

void TestH264Sei::read_data() {
    QTest::addColumn<Bytes>("unit");
    QTest::addColumn<bool>("seqFound");
    QTest::addColumn<quint64>("seq");
    QTest::addColumn<bool>("echoFound");
    QTest::addColumn<quint64>("echo");
    const Bytes sc3{0, 0, 1};
    const Bytes sc4{0, 0, 0, 1};
    const Bytes v7 = hex("00 00 03 00 00 03 00 00 03 00 07");  // 7, escaped
    const Bytes v9 = hex("00 00 03 00 00 03 00 00 03 00 09");
    QTest::newRow("4-byte start code")
        << cat({kSps, kPps, seiNal(sc4, 5, 24, kSeqTagBytes, v7), kIdr}) << true << quint64(7)
        << false << quint64(0);
    // 3 + 1 + 27 + 3 escapes = 34 bytes: long enough to be read.
    QTest::newRow("3-byte start code, alone")
        << seiNal(sc3, 5, 24, kEchoTagBytes, v9) << false << quint64(0) << true << quint64(9);
    QTest::newRow("big-endian, all bytes non-zero")
        << cat({seiNal(sc4, 5, 24, kSeqTagBytes, hex("01 02 03 04 05 06 07 08")), kIdr}) << true
        << quint64(0x0102030405060708ULL) << false << quint64(0);
    QTest::newRow("after the first slice: not found")
        << cat({kIdr, seiNal(sc4, 5, 24, kSeqTagBytes, v7)}) << false << quint64(0) << false
        << quint64(0);
    Bytes wrongTag = kSeqTagBytes;
    // Changing the last tag byte makes the first SEI fail the tag check. The reader must then
    // continue to the next SEI.
    wrongTag[15] = 'x';
    QTest::newRow("wrong tag skipped, later one found")
        << cat({seiNal(sc4, 5, 24, wrongTag, v9), seiNal(sc4, 5, 24, kSeqTagBytes, v7), kIdr})
        << true << quint64(7) << false << quint64(0);
    // A payload size of 24 is the 16 tag bytes plus the 8 value bytes. The rows expect type 4 and
    // size 23 to be skipped.
    QTest::newRow("payload type 4 skipped") << cat({seiNal(sc4, 4, 24, kSeqTagBytes, v9), kIdr})
                                            << false << quint64(0) << false << quint64(0);
    QTest::newRow("payload size 23 skipped") << cat({seiNal(sc4, 5, 23, kSeqTagBytes, v9), kIdr})
                                             << false << quint64(0) << false << quint64(0);
    // Dropping the last two bytes removes the final value byte and the stop bit.
    QTest::newRow("truncated payload") << Bytes(kSeq1Nal.begin(), kSeq1Nal.end() - 2) << false
                                       << quint64(0) << false << quint64(0);
    // 3 + 1 + 27 = 31 bytes: a complete SEI that is too short to be looked at.
    const Bytes unescaped31 = seiNal(sc3, 5, 24, kSeqTagBytes, hex("01 02 03 04 05 06 07 08"));
    QTest::newRow("under 32 bytes") << unescaped31 << false << quint64(0) << false << quint64(0);
    QTest::newRow("both in one unit") << cat({kSps, kPps, seiNal(sc4, 5, 24, kEchoTagBytes, v9),
                                              seiNal(sc3, 5, 24, kSeqTagBytes, v7), kIdr})
                                      << true << quint64(7) << true << quint64(9);
}

void TestH264Sei::read() {
    QFETCH(Bytes, unit);
    QFETCH(bool, seqFound);
    QFETCH(quint64, seq);
    QFETCH(bool, echoFound);
    QFETCH(quint64, echo);
    // The sentinel 12345 detects a write to the output on a failed read.
    uint64_t got = 12345;
    QCOMPARE(extractFrameSeq(unit.data(), unit.size(), &got), seqFound);
    QCOMPARE(got, seqFound ? seq : quint64(12345));  // untouched on failure
    got = 12345;
    QCOMPARE(extractEchoTs(unit.data(), unit.size(), &got), echoFound);
    QCOMPARE(got, echoFound ? echo : quint64(12345));
    // A null data pointer and a null output pointer must each make the read fail.
    QVERIFY(!extractFrameSeq(nullptr, unit.size(), &got));
    QVERIFY(!extractFrameSeq(unit.data(), unit.size(), nullptr));
}

void TestH264Sei::roundTrip_data() {
    QTest::addColumn<Bytes>("unit");
    QTest::addColumn<quint64>("echo");
    QTest::addColumn<quint64>("seq");
    const Bytes au = cat({kSps, kPps, kIdr});
    // Rows cover values above 32 bits, 0 and all ones, and values with zero runs followed by small
    // bytes that need escapes.
    QTest::newRow("above 2^32") << au << ((quint64(1) << 40) + 3) << ((quint64(1) << 32) + 1);
    QTest::newRow("zero and max") << au << quint64(0) << ~quint64(0);
    QTest::newRow("escape-prone") << cat({kNonIdr}) << quint64(0x0000000300000001ULL)
                                  << quint64(0x0100000200000003ULL);
    QTest::newRow("no slice") << cat({kSps, kPps}) << quint64(2) << quint64(3);
}

void TestH264Sei::roundTrip() {
    QFETCH(Bytes, unit);
    QFETCH(quint64, echo);
    QFETCH(quint64, seq);
    // Inserting the SEIs before the first slice must not change which slice decides isIdrFrame.
    const bool idrBefore = isIdrFrame(unit.data(), unit.size());
    embedEchoTs(unit, echo);
    embedFrameSeq(unit, seq);
    uint64_t gotSeq = 0;
    uint64_t gotEcho = 0;
    QVERIFY(extractFrameSeq(unit.data(), unit.size(), &gotSeq));
    QVERIFY(extractEchoTs(unit.data(), unit.size(), &gotEcho));
    QCOMPARE(gotSeq, seq);
    QCOMPARE(gotEcho, echo);
    QCOMPARE(isIdrFrame(unit.data(), unit.size()), idrBefore);
}

void TestH264Sei::isIdr_data() {
    QTest::addColumn<Bytes>("unit");
    QTest::addColumn<bool>("idr");
    // Only the first slice counts, so a non-IDR followed by an IDR gives false. Units too short to
    // hold a NAL header also give false.
    QTest::newRow("sps pps idr") << cat({kSps, kPps, kIdr}) << true;
    QTest::newRow("3-byte idr") << kIdr3 << true;
    QTest::newRow("non-idr") << kNonIdr << false;
    QTest::newRow("non-idr then idr") << cat({kNonIdr, kIdr}) << false;
    QTest::newRow("parameter sets only") << cat({kSps, kPps}) << false;
    QTest::newRow("3 bytes") << hex("00 00 01") << false;
    QTest::newRow("empty") << Bytes{} << false;
}

void TestH264Sei::isIdr() {
    QFETCH(Bytes, unit);
    QFETCH(bool, idr);
    QCOMPARE(isIdrFrame(unit.data(), unit.size()), idr);
}

VEXORA_TEST_MAIN(TestH264Sei)
#include "tst_H264Sei.moc"
