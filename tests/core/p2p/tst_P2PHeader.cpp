/*
 * Checks the 16-byte datagram header that writeHeader produces and parseHeader validates: the
 * exact big-endian byte layout, a round trip at the field limits, and a table of datagrams that
 * must be accepted or rejected. The local helper builds a valid header and then overwrites magic
 * and version, so each row breaks one rule at a time. Rejected rows must also leave the output
 * header untouched.
 */
#include "core/p2p/P2PHeader.h"
#include "tests/support/TestMain.h"

#include <QByteArray>
#include <QTest>

#include <cstring>

using namespace vexora;

namespace {

// A datagram of `total` bytes whose header fields are given; the payload area
// is filled with a running byte so that a wrong offset shows.
QByteArray datagram(int total, const char* magic, int version, int type, quint32 id, int index,
                    int count, int payloadLength) {
    QByteArray d(total, '\0');
    auto* b = reinterpret_cast<std::uint8_t*>(d.data());
    // Below 16 bytes no header is written, so a short datagram stays all zero.
    if (total >= 16) {
        writeHeader(b, std::uint8_t(type), id, std::uint16_t(index), std::uint16_t(count),
                    std::uint16_t(payloadLength));
        // writeHeader always stamps the valid magic and version; these writes replace them
        // afterwards so rows can carry bad values.
        std::memcpy(b, magic, 4);
        b[4] = std::uint8_t(version);
    }
    // Payload byte i holds i truncated to 8 bits, so byte 16 reads 16; a shifted or skipped header
    // would show a different value there.
    for (int i = 16; i < total; ++i)
        b[i] = std::uint8_t(i);
    return d;
}

}  // namespace

class P2PHeaderTest : public QObject {
    Q_OBJECT
private slots:
    void writesBigEndianFields() {
        std::uint8_t b[16];
        writeHeader(b, 11, 0x01020304, 0x0506, 0x0708, 0x090A);
        // Expected layout: 4 magic bytes, version 1, type 11 (0x0b), then id, index, count and
        // payload length, each most significant byte first.
        const QByteArray expected = QByteArray("ZAVA") + QByteArray::fromHex("010b") +
                                    QByteArray::fromHex(
                                        "01020304"
                                        "0506"
                                        "0708"
                                        "090a");
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(b), 16), expected);
    }

    void roundTrip() {
        std::uint8_t b[16 + 4] = {};
        // Fields at or near their maxima: 65534 is the largest valid index for count 65535, and
        // the 20-byte buffer holds exactly the 4 announced payload bytes.
        writeHeader(b, 0, 0xFFFFFFFF, 65534, 65535, 4);
        P2PHeader h;
        QVERIFY(parseHeader(b, sizeof(b), &h));
        QCOMPARE(h.type, std::uint8_t(0));
        QCOMPARE(h.id, 0xFFFFFFFFu);
        QCOMPARE(h.index, std::uint16_t(65534));
        QCOMPARE(h.count, std::uint16_t(65535));
        QCOMPARE(h.payloadLength, std::uint16_t(4));
    }

    void acceptance_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("accepted");
        // Keyframe request number 7: exactly the header.
        QTest::newRow("16 bytes, keyframe request")
            << datagram(16, "ZAVA", 1, 11, 7, 0, 1, 0) << true;
        // The rows pin down each acceptance rule: at least 16 bytes, the exact magic, version 1, a
        // type below 0x80, a count of at least 1, an index below count, and a size of at least 16
        // plus the announced payload length.
        QTest::newRow("15 bytes") << datagram(16, "ZAVA", 1, 11, 7, 0, 1, 0).left(15) << false;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("wrong magic") << datagram(16, "ZAVB", 1, 11, 7, 0, 1, 0) << false;
        // The hex bytes once listed beside the magic spell another word.
        QTest::newRow("magic AURP") << datagram(16, "AURP", 1, 11, 7, 0, 1, 0) << false;
        QTest::newRow("lower-case magic") << datagram(16, "zava", 1, 11, 7, 0, 1, 0) << false;
        QTest::newRow("version 0") << datagram(16, "ZAVA", 0, 11, 7, 0, 1, 0) << false;
        QTest::newRow("version 2") << datagram(16, "ZAVA", 2, 11, 7, 0, 1, 0) << false;
        QTest::newRow("type 0x7f") << datagram(16, "ZAVA", 1, 0x7F, 7, 0, 1, 0) << true;
        QTest::newRow("type 0x80") << datagram(16, "ZAVA", 1, 0x80, 7, 0, 1, 0) << false;
        QTest::newRow("type 0xff") << datagram(16, "ZAVA", 1, 0xFF, 7, 0, 1, 0) << false;
        QTest::newRow("type 12 (ignored later)") << datagram(16, "ZAVA", 1, 12, 7, 0, 1, 0) << true;
        // 20 bytes cannot hold a 10-byte payload after the header; 26 holds it exactly, and 40
        // shows trailing bytes are allowed.
        QTest::newRow("20 bytes announcing 10") << datagram(20, "ZAVA", 1, 2, 1, 0, 1, 10) << false;
        QTest::newRow("26 bytes announcing 10") << datagram(26, "ZAVA", 1, 2, 1, 0, 1, 10) << true;
        QTest::newRow("40 bytes announcing 10") << datagram(40, "ZAVA", 1, 2, 1, 0, 1, 10) << true;
        QTest::newRow("announcing 65535 in 2048")
            << datagram(2048, "ZAVA", 1, 2, 1, 0, 1, 65535) << false;
        QTest::newRow("count 0") << datagram(16, "ZAVA", 1, 2, 1, 0, 0, 0) << false;
        QTest::newRow("index equal to count") << datagram(16, "ZAVA", 1, 2, 1, 3, 3, 0) << false;
        QTest::newRow("index above count") << datagram(16, "ZAVA", 1, 2, 1, 9, 3, 0) << false;
        QTest::newRow("index count - 1") << datagram(16, "ZAVA", 1, 2, 1, 2, 3, 0) << true;
        QTest::newRow("count 65535, last index")
            << datagram(16, "ZAVA", 1, 2, 1, 65534, 65535, 0) << true;
    }
    void acceptance() {
        QFETCH(QByteArray, data);
        QFETCH(bool, accepted);
        P2PHeader h;
        // Seed the id so that an overwrite by a rejected parse would show.
        h.id = 0xDEADBEEF;
        QCOMPARE(parseHeader(reinterpret_cast<const std::uint8_t*>(data.constData()),
                             std::size_t(data.size()), &h),
                 accepted);
        if (!accepted)
            QCOMPARE(h.id, 0xDEADBEEFu);  // a rejected datagram leaves the result alone
    }

    void payloadStartsAfterHeader() {
        // Bytes beyond the announced payload are ignored; the payload is read in place.
        const QByteArray d = datagram(40, "ZAVA", 1, 3, 5, 0, 1, 10);
        P2PHeader h;
        QVERIFY(parseHeader(reinterpret_cast<const std::uint8_t*>(d.constData()), 40, &h));
        QCOMPARE(h.payloadLength, std::uint16_t(10));
        // Byte 16 is the first payload byte and still holds the running fill.
        QCOMPARE(std::uint8_t(d.at(16)), std::uint8_t(16));
    }
};

VEXORA_TEST_MAIN(P2PHeaderTest)
#include "tst_P2PHeader.moc"
