// The relay envelope: addressing by a 9-byte id and reading received messages.
#include "session/RelayEnvelope.h"
#include "tests/support/TestMain.h"

#include <QtTest>

using namespace vexora;

namespace {
// The spaces only make the byte lists readable; they are removed before decoding.
QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}
const QByteArray kVideoFrame = hex("02 80 07 00 00 38 04 00 00 00 00 00 01 65");
}  // namespace

class TestRelayEnvelope : public QObject {
    Q_OBJECT
private slots:
    void wrap_data();
    void wrap();
    void unwrap_data();
    void unwrap();
};

// A wrapped message is byte FE, then the id's nine bytes, then the frame unchanged. An empty
// expected value means wrap refused the id.
void TestRelayEnvelope::wrap_data() {
    QTest::addColumn<QString>("peerId");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("9 characters") << QStringLiteral("D12345678")
                                  << hex("FE") + QByteArray("D12345678") + kVideoFrame;
    // Ids of 8 or 10 characters, or none, cannot fill the fixed nine-byte field, so wrap returns
    // nothing.
    QTest::newRow("8 characters") << QStringLiteral("D1234567") << QByteArray();
    QTest::newRow("10 characters") << QStringLiteral("D123456789") << QByteArray();
    QTest::newRow("empty") << QString() << QByteArray();
    // Nine bytes of UTF-8 are what the field holds: 3 characters of 3 bytes fit...
    QTest::newRow("9 bytes of UTF-8")
        << QStringLiteral("控制端") << hex("FE") + QStringLiteral("控制端").toUtf8() + kVideoFrame;
    // ...while 9 characters that take more bytes do not.
    QTest::newRow("9 characters, 11 bytes") << QStringLiteral("ab控制de12") << QByteArray();
}

// canAddress must agree with wrap, accepting exactly those ids for which wrap produced bytes.
void TestRelayEnvelope::wrap() {
    QFETCH(QString, peerId);
    QFETCH(QByteArray, expected);
    QCOMPARE(RelayEnvelope::wrap(peerId, kVideoFrame), expected);
    QCOMPARE(RelayEnvelope::canAddress(peerId), !expected.isEmpty());
}

// An empty view from unwrap means not found. Rows that are found give the bytes after the marker
// and id.
void TestRelayEnvelope::unwrap_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("found");
    QTest::newRow("ours") << RelayEnvelope::wrap(QStringLiteral("A00000001"), kVideoFrame)
                          << kVideoFrame << true;
    // The marker, nine id bytes and a four-byte frame make 14 bytes, which is too short. The next
    // row shows that 15 bytes, a five-byte frame, is the smallest message unwrap accepts.
    QTest::newRow("14 bytes") << hex("FE") + QByteArray(9, 'x') + hex("02 00 00 00") << QByteArray()
                              << false;
    QTest::newRow("15 bytes: smallest taken")
        << hex("FE") + QByteArray(9, 'x') + hex("10 00 00 00 00") << hex("10 00 00 00 00") << true;
    // The id bytes are not inspected on receipt; any nine bytes pass.
    QTest::newRow("any id bytes") << hex("FE 00 ff 01 02 03 04 05 06 07") + kVideoFrame
                                  << kVideoFrame << true;
    // A first byte other than FE is not an envelope, even when the length fits.
    QTest::newRow("no marker") << hex("FD") + QByteArray(9, 'x') + kVideoFrame << QByteArray()
                               << false;
    QTest::newRow("empty") << QByteArray() << QByteArray() << false;
}

void TestRelayEnvelope::unwrap() {
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, frame);
    QFETCH(bool, found);
    // An empty input and a refused input both give an empty view, so found is read from isEmpty
    // alone.
    const QByteArrayView v = RelayEnvelope::unwrap(message);
    QCOMPARE(!v.isEmpty(), found);
    QCOMPARE(v.toByteArray(), frame);
}

VEXORA_TEST_MAIN(TestRelayEnvelope)
#include "tst_RelayEnvelope.moc"
