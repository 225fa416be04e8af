// The budget of log lines that parties outside a session may cause.
#include "session/StrangerLogLimit.h"
#include "tests/support/TestMain.h"

#include <QtTest>

using namespace vexora;

class TestStrangerLogLimit : public QObject {
    Q_OBJECT
private slots:
    void burstThenRefill();
    void aBackwardClockStartsOver();
};

void TestStrangerLogLimit::burstThenRefill() {
    StrangerLogLimit limit;
    const std::int64_t t0 = 50000;
    for (int i = 0; i < StrangerLogLimit::kBurst; ++i)
        QVERIFY(limit.admit(t0));
    for (int i = 0; i < 1000; ++i)
        QVERIFY(!limit.admit(t0 + StrangerLogLimit::kRefillMs - 1));
    QCOMPARE(limit.takeDropped(), qint64(1000));
    QCOMPARE(limit.takeDropped(), qint64(0));
    // One line a refill period.
    QVERIFY(limit.admit(t0 + StrangerLogLimit::kRefillMs));
    QVERIFY(!limit.admit(t0 + StrangerLogLimit::kRefillMs));
    QVERIFY(limit.admit(t0 + 2 * StrangerLogLimit::kRefillMs));
    // A long quiet refills the burst, never more.
    const std::int64_t later = t0 + 1000 * StrangerLogLimit::kRefillMs;
    for (int i = 0; i < StrangerLogLimit::kBurst; ++i)
        QVERIFY(limit.admit(later));
    QVERIFY(!limit.admit(later));
    QCOMPARE(limit.takeDropped(), qint64(2));
}

void TestStrangerLogLimit::aBackwardClockStartsOver() {
    StrangerLogLimit limit;
    for (int i = 0; i < StrangerLogLimit::kBurst; ++i)
        QVERIFY(limit.admit(100000));
    QVERIFY(!limit.admit(100000));
    // No credit from a clock that went back, and no lock-out either.
    QVERIFY(!limit.admit(0));
    QVERIFY(limit.admit(StrangerLogLimit::kRefillMs));
}

VEXORA_TEST_MAIN(TestStrangerLogLimit)
#include "tst_StrangerLogLimit.moc"
