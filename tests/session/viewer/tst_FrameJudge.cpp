// The viewer's judging of video frames by sequence number, the freeze after a
// gap and its key-frame requests, and the echo latency, on a driven clock.
#include "session/viewer/FrameJudge.h"
#include "tests/support/TestMain.h"

#include <QtTest>

using namespace vexora;

namespace {

// The judge reads time only from this lambda, so each test steps the clock by changing now by
// hand.
struct Fixture {
    std::int64_t now = 100000;
    FrameJudge judge{[this] { return now; }};

    // Asks for a verdict directly, bypassing the reorder window. The first argument is true in
    // every call.
    FrameJudge::Verdict frame(std::uint64_t seq, bool key = false, bool sizeOnly = false) {
        return judge.judge(true, seq, key, sizeOnly);
    }
};

// Frames through the reorder window as they arrive, the window's timer fired
// when it is due; what comes out, in order.
struct Arrivals {
    // The zero of all arrival times: each atMs is an offset from it.
    std::int64_t start = 100000;
    Fixture f;
    QList<quint64> decoded;  // not dropped, in the order handed out
    QList<quint64> painted;
    QList<quint64> dropped;
    // Counts released frames whose verdict carries a nonzero request.
    int requests = 0;

    // setRoundTripMs sets the window length. The rows show 160 ms giving 120 ms, 20 ms giving the
    // least of 50 ms, and 900 ms giving the most of 150 ms.
    explicit Arrivals(int rttMs) {
        f.now = start;
        f.judge.setRoundTripMs(rttMs);
    }
    void take(const std::vector<FrameJudge::Ready>& ready) {
        for (const FrameJudge::Ready& r : ready) {
            // The unit travels with its frame.
            QCOMPARE(r.frame.unit.size(), size_t(1));
            // Each frame carries one byte equal to seq % 256. A release that paired a verdict with
            // the wrong frame's payload would fail here.
            QCOMPARE(quint64(r.frame.unit[0]), r.frame.seq % 256);
            // Dropped frames are neither decoded nor painted.
            if (r.verdict.drop) {
                dropped << r.frame.seq;
                continue;
            }
            decoded << r.frame.seq;
            // Frames marked noPaint still count as decoded.
            if (!r.verdict.noPaint)
                painted << r.frame.seq;
            if (r.verdict.request != 0)
                ++requests;
        }
    }
    // Runs the window's timer up to `ms` after the start.
    void until(std::int64_t ms) {
        for (;;) {
            // A deadline of 0 means nothing is held. A deadline past the target ends the loop, so
            // only timers that would really have fired are run.
            const std::int64_t due = f.judge.holdDeadlineMs();
            if (due == 0 || due > start + ms)
                break;
            // The clock is set to the deadline itself before expire, so released frames see the
            // time at which the timer would have fired.
            f.now = due;
            take(f.judge.expire());
        }
        // After the timers, the clock rests at the target time.
        f.now = start + ms;
    }
    void arrive(std::uint64_t seq, std::int64_t atMs, bool key = false) {
        // Timers due before the arrival fire first, keeping their order against the new frame.
        until(atMs);
        FrameJudge::Frame frame;
        frame.hasSeq = true;
        frame.seq = seq;
        frame.isKey = key;
        frame.arrivedMs = f.now;
        frame.unit = {std::uint8_t(seq % 256)};
        take(f.judge.offer(std::move(frame)));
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
    void reorderWindow_data();
    void reorderWindow();
    void releasedTogetherPaintsTheNewest();
    void heldFramesAreBounded();
    void lossAfterTheWindowFreezesUntilAKeyFrame();
};

void TestFrameJudge::sequences_data() {
    QTest::addColumn<QList<quint64>>("seqs");
    QTest::addColumn<QList<bool>>("dropped");
    QTest::addColumn<int>("gaps");
    QTest::addColumn<quint64>("last");
    // A repeated sequence number is dropped and counted as stale.
    QTest::newRow("5,6,6: second 6 stale")
        << QList<quint64>{5, 6, 6} << QList<bool>{false, false, true} << 0 << quint64(6);
    QTest::newRow("5,9: gap") << QList<quint64>{5, 9} << QList<bool>{false, false} << 1
                              << quint64(9);
    // A backward jump counts as a restart: it is neither stale nor a gap.
    QTest::newRow("1000,10: restart")
        << QList<quint64>{1000, 10} << QList<bool>{false, false} << 0 << quint64(10);
    // A forward jump of 390 starts over without a freeze, while the 299 in the next row is a gap.
    // The limit lies between the two.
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
        // Frames arrive 33 ms apart.
        f.now += 33;
    }
    QCOMPARE(f.judge.gapFrames(), gaps);
    // Every row with a gap ends frozen.
    QCOMPARE(f.judge.frozen(), gaps > 0);
    QCOMPARE(quint64(f.judge.lastFrameSeq()), last);
    QCOMPARE(f.judge.staleFrames(), int(dropped.count(true)));
}

void TestFrameJudge::gapRequestsAndFreezes() {
    Fixture f;
    f.frame(5);
    f.now += 33;
    // Going from 5 to 9 skips three frames. The verdict logs the gap, carries request id 1 and the
    // previous sequence 5, and decodes size only, without painting.
    const auto gap = f.frame(9);
    QVERIFY(gap.logGap);
    QCOMPARE(gap.request, 1u);
    QCOMPARE(gap.previousSeq, quint64(5));
    QVERIFY(gap.noPaint);
    QVERIFY(gap.decodeSizeOnly);
    f.now += 33;
    // While frozen, later frames are decoded but not painted, and they ask for nothing more.
    const auto held = f.frame(10);
    QVERIFY(held.noPaint);
    QCOMPARE(held.request, 0u);
    f.now += 33;
    // A key frame ends the freeze and is painted.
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
    // A second gap during the freeze raises the gap count but sends no new request, so nackId
    // stays at the first id.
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
    // 1523 ms after the first request, a request from outside still gets a fresh id.
    QCOMPARE(f.judge.requestKeyframe(), 2u);  // e.g. the transport reported a loss
    f.now += 10;
    // The retry goes out although a request left 10 ms ago.
    const auto retry = f.frame(10);
    // At 1500 ms after the gap's request, the frame carries id 3.
    QCOMPARE(retry.request, 3u);
    QVERIFY(retry.noPaint);
    f.now += 33;
    // Once the retry has gone out, the next frame asks nothing.
    QCOMPARE(f.frame(11).request, 0u);
}

void TestFrameJudge::freezeGivenUpAfterFiveSeconds() {
    Fixture f;
    f.frame(5);
    // 5 and 9 arrive at the same instant, so the freeze starts at the unchanged clock.
    f.frame(9);
    f.now += 4999;
    // At 4999 ms the picture is still held. At 5000 ms the freeze is given up and painting resumes
    // without a key frame.
    QVERIFY(f.frame(10).noPaint);
    f.now += 1;
    const auto v = f.frame(11);
    QVERIFY(!v.noPaint);
    QVERIFY(!f.judge.frozen());
    // The caller's own size-only mode still holds after the freeze ends.
    f.now += 33;
    // A sizeOnly flag from the caller gives noPaint regardless of any freeze.
    QVERIFY(f.frame(12, false, true).noPaint);
}

void TestFrameJudge::noRequestBeforeFirstFrame() {
    Fixture f;
    // With no frame received yet, a request gets no id and nothing freezes.
    QCOMPARE(f.judge.requestKeyframe(), 0u);
    QVERIFY(!f.judge.frozen());
    f.frame(1);
    // After one frame, a manual request takes id 1 and freezes the picture.
    QCOMPARE(f.judge.requestKeyframe(), 1u);
    QVERIFY(f.judge.frozen());
}

void TestFrameJudge::staleLoggedEveryTwentieth() {
    Fixture f;
    f.frame(50);
    QList<int> logged;
    // Of 41 stale copies, the 1st, 21st and 41st are logged.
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
    // Ages from 0 to 4999 ms are counted. One 6000 ms old, or 40 ms in the future, is not.
    QTest::newRow("6 s old") << qint64(6000) << 0 << qint64(0);
    QTest::newRow("in the future") << qint64(-40) << 0 << qint64(0);
}

void TestFrameJudge::echo() {
    QFETCH(qint64, ageMs);
    QFETCH(int, count);
    QFETCH(qint64, sum);
    Fixture f;
    // The sample's time is now minus the age, so the judge works the age back from the two clocks.
    f.judge.addEcho(f.now, std::uint64_t(f.now - ageMs));
    f.judge.addEcho(f.now, ~std::uint64_t(0));  // out of range: ignored
    QCOMPARE(f.judge.latency().count, count);
    QCOMPARE(qint64(f.judge.latency().sumMs), sum);
    // takeLatency returns the totals and clears them. With a single sample, the maximum equals the
    // sum.
    QCOMPARE(qint64(f.judge.takeLatency().maxMs), sum);
    QCOMPARE(f.judge.latency().count, 0);
}

// Frames 33 ms apart unless said; `late` frames arrive after their successors.
void TestFrameJudge::reorderWindow_data() {
    QTest::addColumn<int>("rtt");
    QTest::addColumn<QList<quint64>>("seqs");
    QTest::addColumn<QList<int>>("atMs");
    QTest::addColumn<QList<quint64>>("keys");
    QTest::addColumn<QList<quint64>>("decoded");
    QTest::addColumn<QList<quint64>>("dropped");
    QTest::addColumn<int>("requests");
    QTest::addColumn<bool>("frozen");
    using L = QList<quint64>;
    using T = QList<int>;
    // An rtt of -1 with no reordering: every frame goes out as it arrives.
    QTest::newRow("in order") << -1 << L{1, 2, 3, 4} << T{0, 33, 66, 99} << L{} << L{1, 2, 3, 4}
                              << L{} << 0 << false;
    // 3 comes 11 ms after 4, and both go out in sequence order.
    QTest::newRow("one frame overtaken by one") << 160 << L{1, 2, 4, 3, 5} << T{0, 33, 99, 110, 132}
                                                << L{} << L{1, 2, 3, 4, 5} << L{} << 0 << false;
    QTest::newRow("one frame overtaken by two")
        << 160 << L{1, 2, 4, 5, 3, 6} << T{0, 33, 99, 132, 140, 165} << L{} << L{1, 2, 3, 4, 5, 6}
        << L{} << 0 << false;
    QTest::newRow("two frames overtaken")
        << 160 << L{1, 2, 5, 4, 3, 6} << T{0, 33, 132, 133, 134, 165} << L{} << L{1, 2, 3, 4, 5, 6}
        << L{} << 0 << false;
    // 80 ms after its successor: within the window of a 160 ms round trip (120 ms).
    QTest::newRow("loss recovered by a repeat")
        << 160 << L{1, 2, 4, 5, 3, 6} << T{0, 33, 99, 132, 179, 182} << L{} << L{1, 2, 3, 4, 5, 6}
        << L{} << 0 << false;
    // 4 arrived at 99, so its window closed at 219. 3 at 230 is too late and is dropped, and 4 and
    // 5 have already gone out behind the gap with one request and a freeze.
    QTest::newRow("late beyond the window")
        << 160 << L{1, 2, 4, 5, 3, 6} << T{0, 33, 99, 132, 230, 240} << L{} << L{1, 2, 4, 5, 6}
        << L{3} << 1 << true;
    QTest::newRow("loss not recovered") << 160 << L{1, 2, 4, 5, 6} << T{0, 33, 99, 132, 165} << L{}
                                        << L{1, 2, 4, 5, 6} << L{} << 1 << true;
    // A short round trip: the window is at its least (50 ms).
    QTest::newRow("short round trip, 60 ms late")
        << 20 << L{1, 2, 4, 3} << T{0, 33, 66, 126} << L{} << L{1, 2, 4} << L{3} << 1 << true;
    // 4 arrived at 66 and 3 at 106: 40 ms is inside the 50 ms window.
    QTest::newRow("short round trip, 40 ms late")
        << 20 << L{1, 2, 4, 3} << T{0, 33, 66, 106} << L{} << L{1, 2, 3, 4} << L{} << 0 << false;
    // A long one: at most 150 ms.
    QTest::newRow("long round trip, 140 ms late")
        << 900 << L{1, 2, 4, 3} << T{0, 33, 66, 206} << L{} << L{1, 2, 3, 4} << L{} << 0 << false;
    // 160 ms late is past the 150 ms limit, so 3 is dropped.
    QTest::newRow("long round trip, 160 ms late")
        << 900 << L{1, 2, 4, 3} << T{0, 33, 66, 226} << L{} << L{1, 2, 4} << L{3} << 1 << true;
    // A key frame needs nothing before it: it goes at once, and what waited is stale.
    QTest::newRow("key frame past a gap") << 160 << L{1, 2, 4, 5, 6} << T{0, 33, 99, 132, 165}
                                          << L{6} << L{1, 2, 6} << L{4, 5} << 0 << false;
    // The missing frame itself arrives as a key frame, fills the gap, and the held 4 follows it.
    QTest::newRow("key frame overtaken")
        << 160 << L{1, 2, 4, 3} << T{0, 33, 99, 110} << L{3} << L{1, 2, 3, 4} << L{} << 0 << false;
    // The second copy of the held 4 is dropped; the first still goes out after 3.
    QTest::newRow("copy of a waiting frame") << 160 << L{1, 2, 4, 4, 3} << T{0, 33, 99, 100, 110}
                                             << L{} << L{1, 2, 3, 4} << L{4} << 0 << false;
}

void TestFrameJudge::reorderWindow() {
    QFETCH(int, rtt);
    QFETCH(QList<quint64>, seqs);
    QFETCH(QList<int>, atMs);
    QFETCH(QList<quint64>, keys);
    QFETCH(QList<quint64>, decoded);
    QFETCH(QList<quint64>, dropped);
    QFETCH(int, requests);
    QFETCH(bool, frozen);
    Arrivals a(rtt);
    for (int i = 0; i < seqs.size(); ++i)
        a.arrive(seqs[i], atMs[i], keys.contains(seqs[i]));
    // A second past the last arrival lets every pending window expire before the checks.
    a.until(atMs.last() + 1000);
    QCOMPARE(a.decoded, decoded);
    QCOMPARE(a.dropped, dropped);
    QCOMPARE(a.requests, requests);
    // In every row each request matches one counted gap.
    QCOMPARE(a.f.judge.gapFrames(), requests);
    QCOMPARE(a.f.judge.frozen(), frozen);
    // Every row ends with nothing held.
    QCOMPARE(a.f.judge.heldFrames(), size_t(0));
}

void TestFrameJudge::releasedTogetherPaintsTheNewest() {
    Arrivals a(160);
    a.arrive(1, 0);
    a.arrive(3, 66);
    a.arrive(4, 99);
    QVERIFY(a.decoded == QList<quint64>{1});
    // The deadline comes from the first frame held, 3 at 66, plus the 120 ms window. 4 arriving
    // later does not move it.
    QCOMPARE(a.f.judge.holdDeadlineMs(), a.start + 66 + 120);
    a.arrive(2, 100);
    // All three decoded in order; only the newest is painted.
    QCOMPARE(a.decoded, (QList<quint64>{1, 2, 3, 4}));
    // 2 and 3 are decoded to keep the decoder's sequence, but only the newest, 4, is painted.
    QCOMPARE(a.painted, (QList<quint64>{1, 4}));
    // Nothing is left held, so no deadline remains.
    QCOMPARE(a.f.judge.holdDeadlineMs(), 0);
}

void TestFrameJudge::heldFramesAreBounded() {
    Arrivals a(160);
    a.arrive(1, 0);
    for (int i = 0; i < int(FrameJudge::kMaxHeldFrames); ++i)
        a.arrive(3 + i, 1 + i);
    QCOMPARE(a.f.judge.heldFrames(), FrameJudge::kMaxHeldFrames);
    QCOMPARE(a.requests, 0);
    // One more: 2 counts as lost at once, and the held go on behind the gap.
    a.arrive(3 + FrameJudge::kMaxHeldFrames, 20);
    QCOMPARE(a.f.judge.heldFrames(), size_t(0));
    QCOMPARE(a.requests, 1);
    // Decoded: frame 1, every held frame, and the newest, which is kMaxHeldFrames + 2.
    QCOMPARE(a.decoded.size(), int(FrameJudge::kMaxHeldFrames) + 2);
    QVERIFY(a.f.judge.frozen());
    // After the loss everything is decoded but frozen, so only 1 was painted.
    QCOMPARE(a.painted, (QList<quint64>{1}));
}

void TestFrameJudge::lossAfterTheWindowFreezesUntilAKeyFrame() {
    Arrivals a(160);
    a.arrive(1, 0);
    a.arrive(3, 33);
    // 3 was held at 33 with a 120 ms window, giving a deadline of 153. At 152 nothing has happened
    // yet.
    a.until(33 + 119);
    QCOMPARE(a.requests, 0);
    QVERIFY(!a.f.judge.frozen());
    a.until(33 + 120);
    // The loss is counted when the window ends, asked for, and the picture holds.
    QCOMPARE(a.requests, 1);
    QVERIFY(a.f.judge.frozen());
    QCOMPARE(a.painted, (QList<quint64>{1}));
    a.arrive(4, 200);
    // A non-key frame after the loss is decoded but stays unpainted.
    QCOMPARE(a.painted, (QList<quint64>{1}));
    // Only the key frame 5 ends the freeze and is painted.
    a.arrive(5, 233, true);
    QVERIFY(!a.f.judge.frozen());
    QCOMPARE(a.painted, (QList<quint64>{1, 5}));
}

VEXORA_TEST_MAIN(TestFrameJudge)
#include "tst_FrameJudge.moc"
