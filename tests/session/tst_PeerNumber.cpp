// Integers from numbers that a peer wrote: only finite values in range count.
#include "session/PeerNumber.h"
#include "tests/support/TestMain.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <limits>

using namespace vexora;

namespace {

// The value of "v" in a JSON text, as a peer's message would carry it.
QJsonValue parsed(const char* json) {
    // Wrapping the text as the value of "v" lets bare scalars such as 7.9, null or true go through
    // the same JSON parser a whole message would. If the text fails to parse, the empty object
    // yields an undefined value.
    return QJsonDocument::fromJson(QByteArray("{\"v\":") + json + "}").object().value("v");
}

// The qint64 minimum marks an empty optional in the table columns. No row of the int32, uint32 or
// stamp conversions expects it as a real result, so it cannot be mistaken for one.
constexpr qint64 kAbsent = std::numeric_limits<qint64>::min();

template <typename T>
qint64 orAbsent(const std::optional<T>& v) {
    // Widening to qint64 lets int32 and uint32 results share one column type. For example,
    // 4294967295 still fits.
    return v ? qint64(*v) : kAbsent;
}

}  // namespace

class TestPeerNumber : public QObject {
    Q_OBJECT
private slots:
    void conversions_data();
    void conversions();
    void notANumber();
    void int64Range_data();
    void int64Range();
};

// Each row gives a JSON text and what toInt32, toUInt32 and positiveStamp must return for it.
// Fractions truncate toward zero, so 7.9 gives 7 and -0.5 gives 0. positiveStamp is absent for
// both 0 and -0.5, while 1 and 7.9 give values.
void TestPeerNumber::conversions_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<qint64>("int32");
    QTest::addColumn<qint64>("uint32");
    QTest::addColumn<qint64>("stamp");

    const qint64 A = kAbsent;
    QTest::newRow("0") << QByteArray("0") << qint64(0) << qint64(0) << A;
    QTest::newRow("1") << QByteArray("1") << qint64(1) << qint64(1) << qint64(1);
    QTest::newRow("-1") << QByteArray("-1") << qint64(-1) << A << A;
    QTest::newRow("fraction truncated") << QByteArray("7.9") << qint64(7) << qint64(7) << qint64(7);
    QTest::newRow("negative fraction") << QByteArray("-0.5") << qint64(0) << qint64(0) << A;
    QTest::newRow("int32 max") << QByteArray("2147483647") << qint64(2147483647)
                               << qint64(2147483647) << qint64(2147483647);
    // 2147483648 is one past the int32 maximum, so only the unsigned and stamp conversions keep
    // it.
    QTest::newRow("int32 max + 1")
        << QByteArray("2147483648") << A << qint64(2147483648) << qint64(2147483648);
    // 4294967296 is 2^32, one past the uint32 maximum. Only the stamp conversion still holds it.
    QTest::newRow("uint32 max + 1") << QByteArray("4294967296") << A << A << qint64(4294967296);
    QTest::newRow("ms time stamp")
        << QByteArray("1700000000123") << A << A << qint64(1700000000123);
    // 1e300 parses as a finite double that lies outside every range here, so it is refused rather
    // than clamped.
    QTest::newRow("1e300") << QByteArray("1e300") << A << A << A;
    QTest::newRow("-1e300") << QByteArray("-1e300") << A << A << A;
    // A quoted number is a string, and no conversion reads digits out of strings.
    QTest::newRow("string") << QByteArray("\"5\"") << A << A << A;
    QTest::newRow("bool") << QByteArray("true") << A << A << A;
    QTest::newRow("null") << QByteArray("null") << A << A << A;
    QTest::newRow("object") << QByteArray("{}") << A << A << A;
}

void TestPeerNumber::conversions() {
    QFETCH(QByteArray, json);
    QFETCH(qint64, int32);
    QFETCH(qint64, uint32);
    QFETCH(qint64, stamp);
    const QJsonValue v = parsed(json.constData());
    QCOMPARE(orAbsent(PeerNumber::toInt32(v)), int32);
    QCOMPARE(orAbsent(PeerNumber::toUInt32(v)), uint32);
    QCOMPARE(orAbsent(PeerNumber::positiveStamp(v)), stamp);
}

// 18446744073709551616.0 is 2^64, one past the uint64 maximum, so every conversion refuses it
// along with NaN and infinity.
void TestPeerNumber::notANumber() {
    // JSON text cannot carry these, but a QJsonValue built in-process can.
    for (double d : {std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity(), 18446744073709551616.0}) {
        QVERIFY(!PeerNumber::toInt32(QJsonValue(d)));
        QVERIFY(!PeerNumber::toUInt32(QJsonValue(d)));
        QVERIFY(!PeerNumber::toUInt64(QJsonValue(d)));
        QVERIFY(!PeerNumber::positiveStamp(QJsonValue(d)));
    }
    // 18446744073709549568 is 2^64 − 2048, the largest double below 2^64, and toUInt64 must return
    // it exactly. value_or(0) makes an empty result fail the compare instead of throwing.
    QCOMPARE(PeerNumber::toUInt64(QJsonValue(18446744073709549568.0)).value_or(0),
             std::uint64_t(18446744073709549568ull));
}

// A separate present flag is needed here because the int64 minimum is a valid result of toInt64,
// so kAbsent cannot mark absence.
void TestPeerNumber::int64Range_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("present");
    QTest::addColumn<qint64>("value");
    QTest::newRow("id") << QByteArray("42") << true << qint64(42);
    QTest::newRow("negative fraction") << QByteArray("-7.9") << true << qint64(-7);
    // 2^53 + 1 has no exact double; the nearest one is 2^53. The row requires the exact integer to
    // come through.
    QTest::newRow("beyond 2^53, exact")
        << QByteArray("9007199254740993") << true << qint64(9007199254740993LL);
    QTest::newRow("int64 max") << QByteArray("9223372036854775807") << true
                               << std::numeric_limits<qint64>::max();
    QTest::newRow("int64 min") << QByteArray("-9223372036854775808") << true
                               << std::numeric_limits<qint64>::min();
    // 2^63 is one past the int64 maximum and is refused.
    QTest::newRow("2^63") << QByteArray("9223372036854775808") << false << qint64(0);
    QTest::newRow("1e300") << QByteArray("1e300") << false << qint64(0);
    QTest::newRow("-1e300") << QByteArray("-1e300") << false << qint64(0);
    QTest::newRow("string") << QByteArray("\"42\"") << false << qint64(0);
}

void TestPeerNumber::int64Range() {
    QFETCH(QByteArray, json);
    QFETCH(bool, present);
    QFETCH(qint64, value);
    const std::optional<std::int64_t> v = PeerNumber::toInt64(parsed(json.constData()));
    QCOMPARE(v.has_value(), present);
    if (present)
        QCOMPARE(qint64(*v), value);
}

VEXORA_TEST_MAIN(TestPeerNumber)
#include "tst_PeerNumber.moc"
