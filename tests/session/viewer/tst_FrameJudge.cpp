// The viewer's judging of video frames by sequence number, the freeze after a
// gap and its key-frame requests, and the echo latency, on a driven clock.
#include "session/viewer/FrameJudge.h"
#include "tests/support/TestMain.h"

#include <QtTest>

using namespace vexora;

namespace {

struct Fixture {
    std::int64_t now = 100000;
    FrameJudge judge{[this] { return now; }};

    FrameJudge::Verdict frame(std::uint64_t seq, bool key = false, bool sizeOnly = false) {
        return judge.judge(true, seq, key, sizeOnly);
    }
};

}  // namespace

class TestFrameJudge : public QObject {
    Q_OBJECT
private slots:
    void sequences_data();
    void sequences();
    void gapRequestsAndFreezes();
    void twoGapsOneRequest();
    void retryAtOneAndAHalfSeconds();
    void freezeGivenUpAfterFiveSeconds();
    void noRequestBeforeFirstFrame();
    void staleLoggedEveryTwentieth();
    void echo_data();
    void echo();
};

void TestFrameJudge::sequences_data() {
    QTest::addColumn<QList<quint64>>("seqs");
    QTest::addColumn<QList<bool>>("dropped");
    QTest::addColumn<int>("gaps");
    QTest::addColumn<quint64>("last");
    QTest::newRow("5,6,6: second 6 stale")
        << QList<quint64>{5, 6, 6} << QList<bool>{false, false, true} << 0 << quint64(6);
    QTest::newRow("5,9: gap") << QList<quint64>{5, 9} << QList<bool>{false, false} << 1
                              << quint64(9);
    QTest::newRow("1000,10: restart")
        << QList<quint64>{1000, 10} << QList<bool>{false, false} << 0 << quint64(10);
    QTest::newRow("10,400: jump without freeze")
        << QList<quint64>{10, 400} << QList<bool>{false, false} << 0 << quint64(400);
    QTest::newRow("10,309: gap inside the window")
        << QList<quint64>{10, 309} << QList<bool>{false, false} << 1 << quint64(309);
}

void TestFrameJudge::sequences() {
    QFETCH(QList<quint64>, seqs);
    QFETCH(QList<bool>, dropped);
    QFETCH(int, gaps);
    QFETCH(quint64, last);
    Fixture f;
    for (int i = 0; i < seqs.size(); ++i) {
        QCOMPARE(f.frame(seqs[i]).drop, dropped[i]);
        f.now += 33;
    }
    QCOMPARE(f.judge.gapFrames(), gaps);
    QCOMPARE(f.judge.frozen(), gaps > 0);
    QCOMPARE(quint64(f.judge.lastFrameSeq()), last);
    QCOMPARE(f.judge.staleFrames(), int(dropped.count(true)));
}

void TestFrameJudge::gapRequestsAndFreezes() {
    Fixture f;
    f.frame(5);
    f.now += 33;
    const auto gap = f.frame(9);
    QVERIFY(gap.logGap);
    QCOMPARE(gap.request, 1u);
    QCOMPARE(gap.previousSeq, quint64(5));
    QVERIFY(gap.noPaint);
    QVERIFY(gap.decodeSizeOnly);
    f.now += 33;
    const auto held = f.frame(10);
    QVERIFY(held.noPaint);
    QCOMPARE(held.request, 0u);
    f.now += 33;
    const auto key = f.frame(11, true);
    QVERIFY(!key.noPaint);
    QVERIFY(!f.judge.frozen());
    f.now += 33;
    QVERIFY(!f.frame(12).noPaint);
}

void TestFrameJudge::twoGapsOneRequest() {
    Fixture f;
    f.frame(5);
    f.now += 33;
    QCOMPARE(f.frame(9).request, 1u);
    f.now += 100;
    QCOMPARE(f.frame(20).request, 0u);
    QCOMPARE(f.judge.gapFrames(), 2);
    QCOMPARE(f.judge.nackId(), 1u);
}

void TestFrameJudge::retryAtOneAndAHalfSeconds() {
    Fixture f;
    f.frame(5);
    f.now += 33;
    QCOMPARE(f.frame(9).request, 1u);
    f.now += 1490;
    QCOMPARE(f.judge.requestKeyframe(), 2u);  // e.g. the transport reported a loss
    f.now += 10;
    // The retry goes out although a request left 10 ms ago.
    const auto retry = f.frame(10);
    QCOMPARE(retry.request, 3u);
    QVERIFY(retry.noPaint);
    f.now += 33;
    QCOMPARE(f.frame(11).request, 0u);
}

void TestFrameJudge::freezeGivenUpAfterFiveSeconds() {
    Fixture f;
    f.frame(5);
    f.frame(9);
    f.now += 4999;
    QVERIFY(f.frame(10).noPaint);
    f.now += 1;
    const auto v = f.frame(11);
    QVERIFY(!v.noPaint);
    QVERIFY(!f.judge.frozen());
    // The caller's own size-only mode still holds after the freeze ends.
    f.now += 33;
    QVERIFY(f.frame(12, false, true).noPaint);
}

void TestFrameJudge::noRequestBeforeFirstFrame() {
    Fixture f;
    QCOMPARE(f.judge.requestKeyframe(), 0u);
    QVERIFY(!f.judge.frozen());
    f.frame(1);
    QCOMPARE(f.judge.requestKeyframe(), 1u);
    QVERIFY(f.judge.frozen());
}

void TestFrameJudge::staleLoggedEveryTwentieth() {
    Fixture f;
    f.frame(50);
    QList<int> logged;
    for (int i = 1; i <= 41; ++i)
        if (f.frame(50).logStale)
            logged << i;
    QCOMPARE(logged, (QList<int>{1, 21, 41}));
}

void TestFrameJudge::echo_data() {
    QTest::addColumn<qint64>("ageMs");
    QTest::addColumn<int>("count");
    QTest::addColumn<qint64>("sum");
    QTest::newRow("120 ms") << qint64(120) << 1 << qint64(120);
    QTest::newRow("0 ms") << qint64(0) << 1 << qint64(0);
    QTest::newRow("4999 ms") << qint64(4999) << 1 << qint64(4999);
    QTest::newRow("6 s old") << qint64(6000) << 0 << qint64(0);
    QTest::newRow("in the future") << qint64(-40) << 0 << qint64(0);
}

void TestFrameJudge::echo() {
    QFETCH(qint64, ageMs);
    QFETCH(int, count);
    QFETCH(qint64, sum);
    Fixture f;
    f.judge.addEcho(f.now, std::uint64_t(f.now - ageMs));
    f.judge.addEcho(f.now, ~std::uint64_t(0));  // out of range: ignored
    QCOMPARE(f.judge.latency().count, count);
    QCOMPARE(qint64(f.judge.latency().sumMs), sum);
    QCOMPARE(qint64(f.judge.takeLatency().maxMs), sum);
    QCOMPARE(f.judge.latency().count, 0);
}

VEXORA_TEST_MAIN(TestFrameJudge)
#include "tst_FrameJudge.moc"
