// The password lock-outs on a scripted clock: a caller's lock-out and its
// doubling, other callers untouched, the bound across callers, forgetting, and
// ids by the thousand taking turns while the owner still gets in.
#include "session/host/PasswordGuessLimiter.h"
#include "tests/support/TestMain.h"

#include <QtTest>

using namespace vexora;
using Limiter = PasswordGuessLimiter;

namespace {

// One call: "<ms> <caller> right|wrong". What came of it: "ok" (compared,
// right), "fail" (compared, wrong), "lock<ms>" (wrong, the caller locked out
// for that long), either with "+all" (the bucket ran empty), or "caller" /
// "all" (refused uncompared: the caller's lock-out, or the bucket's for a
// caller that guessed wrong lately).
QString play(Limiter& limiter, const QString& step) {
    const QStringList parts = step.split(QLatin1Char(' '));
    const std::int64_t now = parts.at(0).toLongLong();
    const QString& caller = parts.at(1);
    switch (limiter.admit(caller, now)) {
        case Limiter::Verdict::CallerLocked:
            return QStringLiteral("caller");
        case Limiter::Verdict::AllLocked:
            return QStringLiteral("all");
        case Limiter::Verdict::Compare:
            break;
    }
    if (parts.at(2) == QLatin1String("right")) {
        limiter.succeeded(caller);
        return QStringLiteral("ok");
    }
    const Limiter::Lock lock = limiter.failed(caller, now);
    QString out =
        lock.callerMs > 0 ? QStringLiteral("lock%1").arg(lock.callerMs) : QStringLiteral("fail");
    if (lock.all)
        out += QStringLiteral("+all");
    return out;
}

// `n` wrong passwords of `caller` at `ms`.
QStringList wrong(int n, const QString& caller, std::int64_t ms = 0) {
    QStringList steps;
    for (int i = 0; i < n; ++i)
        steps << QStringLiteral("%1 %2 wrong").arg(ms).arg(caller);
    return steps;
}

// One wrong password from each of `n` callers named `prefix`0.. at `ms`.
QStringList many(int n, const QString& prefix, std::int64_t ms = 0) {
    QStringList steps;
    for (int i = 0; i < n; ++i)
        steps << QStringLiteral("%1 %2%3 wrong").arg(ms).arg(prefix).arg(i);
    return steps;
}

QStringList fails(int n) {
    return QStringList(n, QStringLiteral("fail"));
}

}  // namespace

class TestPasswordGuessLimiter : public QObject {
    Q_OBJECT
private slots:
    void script_data();
    void script();
    void remembersABoundedNumberOfCallers();
    void idsTakingTurnsAreBoundedTogether();
};

void TestPasswordGuessLimiter::script_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("outcomes");

    QTest::newRow("a mistyped try is not slowed")
        << QStringList{"0 A wrong", "1 A right"} << QStringList{"fail", "ok"};
    QTest::newRow("five wrong lock the caller out, the right password too")
        << wrong(5, "A") + QStringList{"1 A right", "9999 A right", "10000 A right"}
        << fails(4) + QStringList{"lock10000", "caller", "caller", "ok"};
    QTest::newRow("each wrong password after a lock-out doubles it")
        << wrong(5, "A") + wrong(1, "A", 10000) + wrong(1, "A", 29999) + wrong(1, "A", 30000) +
               QStringList{"69999 A right", "70000 A right", "70001 A wrong"}
        << fails(4) +
               QStringList{"lock10000", "lock20000", "caller", "lock40000", "caller", "ok", "fail"};
    QTest::newRow("another caller is not locked out by the first")
        << wrong(5, "A") + QStringList{"1 B right", "2 B wrong", "3 A right"}
        << fails(4) + QStringList{"lock10000", "ok", "fail", "caller"};
    QTest::newRow("forgotten an hour after its lock-out")
        << wrong(5, "A") + wrong(1, "A", 10000 + Limiter::kForgetMs)
        << fails(4) + QStringList{"lock10000", "fail"};
    QTest::newRow("wrong passwords across callers are bounded")
        << many(Limiter::kBurst, "C") + QStringList{"0 C0 right",    "0 C1 wrong",
                                                    "2999 C1 right", "3000 C1 right",
                                                    "3000 C2 wrong", "3001 C2 right"}
        << fails(Limiter::kBurst - 1) +
               QStringList{"fail+all", "all", "all", "all", "ok", "fail", "all"};
    QTest::newRow("a caller without a wrong password is compared all the same")
        << many(Limiter::kBurst, "C") + QStringList{"0 X right", "0 Y wrong", "1 Y right"}
        << fails(Limiter::kBurst - 1) + QStringList{"fail+all", "ok", "fail", "all"};
    QTest::newRow("a full bucket ends that lock-out; the next is told again")
        << many(Limiter::kBurst, "C") +
               many(Limiter::kBurst, "D", Limiter::kBurst * Limiter::kRefillMs)
        << fails(Limiter::kBurst - 1) + QStringList{"fail+all"} + fails(Limiter::kBurst - 1) +
               QStringList{"fail+all"};
    QTest::newRow("refused calls of a locked-out caller draw nothing from the bucket")
        << wrong(Limiter::kBurst * 2, "A") + many(Limiter::kBurst - Limiter::kFreeFailures, "C")
        << fails(4) + QStringList{"lock10000"} +
               QStringList(Limiter::kBurst * 2 - 5, QStringLiteral("caller")) +
               fails(Limiter::kBurst - Limiter::kFreeFailures - 1) + QStringList{"fail+all"};
}

void TestPasswordGuessLimiter::script() {
    QFETCH(QStringList, steps);
    QFETCH(QStringList, outcomes);
    Limiter limiter;
    QStringList got;
    for (const QString& step : steps)
        got << play(limiter, step);
    QCOMPARE(got, outcomes);
}

void TestPasswordGuessLimiter::remembersABoundedNumberOfCallers() {
    Limiter limiter;
    std::int64_t now = 0;
    // Spaced so that the bucket never runs empty; the lock-out cap holds too.
    for (int i = 0; i < Limiter::kMaxCallers * 2; ++i) {
        const QString caller = QStringLiteral("C%1").arg(i);
        for (int k = 0; k < Limiter::kFreeFailures; ++k) {
            QCOMPARE(limiter.admit(caller, now), Limiter::Verdict::Compare);
            limiter.failed(caller, now);
            now += Limiter::kRefillMs;
        }
        QVERIFY(limiter.callerCount() <= Limiter::kMaxCallers);
    }
    QCOMPARE(limiter.callerCount(), Limiter::kMaxCallers);
    // The newest caller is still locked out.
    const QString last = QStringLiteral("C%1").arg(Limiter::kMaxCallers * 2 - 1);
    QCOMPARE(limiter.admit(last, now), Limiter::Verdict::CallerLocked);
}

void TestPasswordGuessLimiter::idsTakingTurnsAreBoundedTogether() {
    // A few thousand ids, one wrong password a second, round and round: all
    // stay known, so together they guess no faster than the bucket refills. A
    // fresh caller is compared at any time; one that mistyped during the
    // attack waits no longer than kMaxLockMs.
    constexpr int kIds = 3000;
    constexpr int kRounds = 4;
    Limiter limiter;
    std::int64_t now = 0;
    int compared = 0;
    std::int64_t mistyped = -1, typoIn = -1;
    for (int round = 0; round < kRounds; ++round) {
        compared = 0;
        for (int i = 0; i < kIds; ++i) {
            now += 1000;
            const QString id = QStringLiteral("R%1").arg(i);
            if (limiter.admit(id, now) == Limiter::Verdict::Compare) {
                ++compared;
                limiter.failed(id, now);
            }
            if (i % 500 == 0)
                QCOMPARE(limiter.admit(QStringLiteral("owner"), now), Limiter::Verdict::Compare);
            if (round == 1 && i == 0) {
                QCOMPARE(limiter.admit(QStringLiteral("typo"), now), Limiter::Verdict::Compare);
                limiter.failed(QStringLiteral("typo"), now);
                mistyped = now;
            }
            if (mistyped >= 0 && typoIn < 0 && (now - mistyped) % 60000 == 0 &&
                limiter.admit(QStringLiteral("typo"), now) == Limiter::Verdict::Compare) {
                limiter.succeeded(QStringLiteral("typo"));
                typoIn = now;
            }
        }
        QVERIFY(limiter.callerCount() >= kIds);
    }
    qInfo("last round: %d of %d guesses compared; the mistyping owner waited %lld s", compared,
          kIds, qint64((typoIn - mistyped) / 1000));
    QVERIFY(compared <= kIds * 1000 / Limiter::kRefillMs + Limiter::kBurst);
    QVERIFY(typoIn > mistyped);
    QVERIFY(typoIn - mistyped <= Limiter::kMaxLockMs);
}

VEXORA_TEST_MAIN(TestPasswordGuessLimiter)
#include "tst_PasswordGuessLimiter.moc"
