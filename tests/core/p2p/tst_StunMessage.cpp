/*
 * Checks the STUN binding code: the bytes of a binding request, that new transaction ids differ,
 * and how parseBindingResponse sorts hand-built datagrams into Mapped, NoAddress or NotResponse.
 * The helpers in the anonymous namespace build those datagrams from big-endian fields. u16 and
 * attribute make type-length-value attributes, xorMapped makes an address value masked as a server
 * sends it, and response puts a 20-byte header in front of the attributes. Every parse is checked
 * against kTx, so changing one header field is enough to make a datagram not a response to this
 * request.
 */
#include "core/p2p/StunMessage.h"
#include "tests/support/TestMain.h"

#include <QByteArray>
#include <QTest>

#include <set>

using namespace vexora;

namespace {

// Twelve bytes, 1 through 12; requestBytes expects them unchanged as 0102…0c at the end of the
// header.
const StunMessage::TransactionId kTx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Two bytes, high byte first, from the low 16 bits: 32 gives "20", which is padded to "0020" and
// then decoded to the bytes 00 20.
QByteArray u16(int v) {
    return QByteArray::fromHex(QByteArray::number(v & 0xFFFF, 16).rightJustified(4, '0'));
}

QByteArray attribute(int type, const QByteArray& value) {
    // The length field counts the value without padding; the loop below then pads the whole
    // attribute to a multiple of four, so a 7-byte value takes 4 + 7 + 1 = 12 bytes.
    QByteArray a = u16(type) + u16(int(value.size())) + value;
    while (a.size() % 4)
        a += '\0';
    return a;
}

// XOR-MAPPED-ADDRESS value for 10.1.2.3:3478, as a server encodes it.
QByteArray xorMapped(int family = 1) {
    // A zero byte, the family (1 for IPv4, 2 for IPv6), then the port XORed with the top 16 bits
    // of the cookie: 3478 is 0x0D96, which goes out as 0x2C84.
    QByteArray v = QByteArray(1, '\0') + char(family) + u16(3478 ^ 0x2112);
    const quint8 addr[4] = {10, 1, 2, 3};
    const quint8 cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    // Each address byte is XORed with the cookie byte at the same place, so 10 goes out as 0x2B.
    for (int i = 0; i < 4; ++i)
        v += char(addr[i] ^ cookie[i]);
    if (family == 2)
        v += QByteArray(12, '\x55');  // the rest of an IPv6 address
    return v;
}

QByteArray response(const QByteArray& attrs, int type = 0x0101, quint32 cookie = 0x2112A442,
                    const StunMessage::TransactionId& tx = kTx) {
    // The length field covers only the attributes, not the 20-byte header.
    QByteArray r = u16(type) + u16(int(attrs.size()));
    // Padded to eight hex digits, so the cookie always takes exactly four bytes, high byte first.
    r += QByteArray::fromHex(QByteArray::number(cookie, 16).rightJustified(8, '0'));
    r += QByteArray(reinterpret_cast<const char*>(tx.data()), 12);
    return r + attrs;
}

}  // namespace

class StunMessageTest : public QObject {
    Q_OBJECT
private slots:
    void requestBytes() {
        const auto r = StunMessage::bindingRequest(kTx);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(r.data()), 20),
                 QByteArray::fromHex("0001"
                                     "0000"
                                     "2112a442"
                                     "0102030405060708090a0b0c"));
    }

    void transactionIdsDiffer() {
        std::set<StunMessage::TransactionId> ids;
        for (int i = 0; i < 16; ++i)
            ids.insert(StunMessage::newTransactionId());
        QCOMPARE(int(ids.size()), 16);
    }

    void responses_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("result");
        const int none = int(StunMessage::Result::NotResponse);
        const int noAddr = int(StunMessage::Result::NoAddress);
        const int mapped = int(StunMessage::Result::Mapped);
        auto otherTx = kTx;
        // Flips one bit of the last byte, so 12 becomes 13 and every other byte still matches.
        otherTx[11] ^= 1;
        QTest::newRow("xor-mapped 0x0020") << response(attribute(0x0020, xorMapped())) << mapped;
        QTest::newRow("xor-mapped 0x8020") << response(attribute(0x8020, xorMapped())) << mapped;
        // An attribute of another type comes first, and the parser has to step over it.
        QTest::newRow("after a software attribute")
            << response(attribute(0x8022, "coturn-x") + attribute(0x0020, xorMapped())) << mapped;
        // The IPv6 value is skipped without ending the search, so the IPv4 value after it is still
        // found.
        QTest::newRow("IPv6 first, then IPv4")
            << response(attribute(0x0020, xorMapped(2)) + attribute(0x0020, xorMapped())) << mapped;
        QTest::newRow("only IPv6") << response(attribute(0x0020, xorMapped(2))) << noAddr;
        QTest::newRow("only mapped-address") << response(attribute(0x0001, xorMapped())) << noAddr;
        // Seven value bytes, one short of an IPv4 value; it is padded to eight on the wire, but
        // the length field still says 7.
        QTest::newRow("xor-mapped too short")
            << response(attribute(0x0020, xorMapped().left(7))) << noAddr;
        QTest::newRow("no attributes") << response({}) << noAddr;
        // The header announces 12 bytes of attributes but only 8 follow, so the value is cut off;
        // the datagram still counts as a response, only without an address.
        QTest::newRow("attribute beyond message length")
            << response(attribute(0x0020, xorMapped())).left(20 + 8) << noAddr;
        QTest::newRow("wrong cookie")
            << response(attribute(0x0020, xorMapped()), 0x0101, 0x2112A443) << none;
        QTest::newRow("wrong transaction id")
            << response(attribute(0x0020, xorMapped()), 0x0101, 0x2112A442, otherTx) << none;
        QTest::newRow("binding request")
            << response(attribute(0x0020, xorMapped()), 0x0001) << none;
        QTest::newRow("error response") << response(attribute(0x0020, xorMapped()), 0x0111) << none;
        // One byte short of the 20-byte header.
        QTest::newRow("19 bytes") << response({}).left(19) << none;
        // A 20-byte datagram whose type field is not a binding success.
        QTest::newRow("a datagram of ours")
            << QByteArray("ZAVA\x01\x00", 6) + QByteArray(14, 0) << none;
    }
    void responses() {
        QFETCH(QByteArray, data);
        QFETCH(int, result);
        // These stay unchanged unless the result is Mapped.
        quint32 ip = 0;
        quint16 port = 0;
        const auto r = StunMessage::parseBindingResponse(
            reinterpret_cast<const std::uint8_t*>(data.constData()), std::size_t(data.size()), kTx,
            &ip, &port);
        QCOMPARE(int(r), result);
        if (r == StunMessage::Result::Mapped) {
            QCOMPARE(ip, (10u << 24) | (1u << 16) | (2u << 8) | 3u);
            QCOMPARE(port, quint16(3478));
        }
    }

    void messageLengthBoundsTheAttributes() {
        // Bytes after the announced message length are not read as attributes.
        QByteArray d = response({}) + attribute(0x0020, xorMapped());
        quint32 ip = 0;
        quint16 port = 0;
        // response({}) announces a length of 0, so the whole attribute appended after the header
        // lies outside the message.
        QCOMPARE(
            StunMessage::parseBindingResponse(reinterpret_cast<const std::uint8_t*>(d.constData()),
                                              std::size_t(d.size()), kTx, &ip, &port),
            StunMessage::Result::NoAddress);
    }
};

VEXORA_TEST_MAIN(StunMessageTest)
#include "tst_StunMessage.moc"
