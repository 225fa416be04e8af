// The host's bitrate, interval and pacing choice, tick by tick on a test clock.
#include "session/host/HostAdaptation.h"
#include "session/host/RelayProbe.h"
#include "tests/support/TestMain.h"

#include <QtTest>

#include <limits>

using namespace vexora;
using Path = HostAdaptation::Path;

namespace {

// An adaptation on a clock the test moves.
struct Rig {
    // The clock starts at 100000 like the ticks below. The lambda captures this, so a Rig must not
    // be copied or moved: the copy's adaptation would still read the old object's now.
    std::int64_t now = 100000;
    HostAdaptation a{[this] { return now; }};

    // Moving the clock before tick makes every clock read inside that tick return ms.
    HostAdaptation::Output at(std::int64_t ms, HostAdaptation::Input in) {
        now = ms;
        return a.tick(in);
    }
};

HostAdaptation::Input direct(int rtt, int encodeMs = 5) {
    HostAdaptation::Input in;
    in.path = Path::Direct;
    in.rttMs = rtt;
    in.encodeMs = encodeMs;
    return in;
}

// hasSignaling is set because the relay rows count a backlog only with a client on signalling; the
// "relay, no client" row keeps 1.0.
HostAdaptation::Input relayed(int rtt, std::int64_t backlog, int encodeMs = 5) {
    HostAdaptation::Input in;
    in.path = Path::Relay;
    in.rttMs = rtt;
    in.hasSignaling = true;
    in.backlogBytes = backlog;
    in.encodeMs = encodeMs;
    return in;
}

}  // namespace

class TestHostAdaptation : public QObject {
    Q_OBJECT
private slots:
    void smoothedRoundTrip();
    void baseBitrate_data();
    void baseBitrate();
    void congestionFactor_data();
    void congestionFactor();
    void targetInterval_data();
    void targetInterval();
    void intervalSteps_data();
    void intervalSteps();
    void modeFactorsAndLimits_data();
    void modeFactorsAndLimits();
    void pacing_data();
    void pacing();
    void rampAndFirstPublish();
    void qualityChangeJumpsAndPublishes();
    void relayCongestionRaisesTheInterval();
    void slowdownAfterAKeyframeRequest_data();
    void slowdownAfterAKeyframeRequest();
    void holdAfterCongestion();
    void relayRoundTrip_data();
    void relayRoundTrip();
    void staleRelayProbeStillAdapts();
    void relayAfterDirectSpellUsesFreshAnswers();
    void noSampleOnlyPresets_data();
    void noSampleOnlyPresets();
    void logLines();
};

void TestHostAdaptation::smoothedRoundTrip() {
    Rig r;
    // -1 marks "no sample yet"; the first sample then sets the value outright.
    QCOMPARE(r.a.srttMs(), -1.0f);
    QCOMPARE(r.at(100000, direct(50)).displayRttMs, 50);
    QCOMPARE(r.a.srttMs(), 50.0f);
    // Later samples weigh 0.3: 0.7 × 50 + 0.3 × 100 = 65, and the shown round trip follows the
    // smoothed value.
    QCOMPARE(r.at(101000, direct(100)).displayRttMs, 65);
    QCOMPARE(r.a.srttMs(), 65.0f);
}

void TestHostAdaptation::baseBitrate_data() {
    QTest::addColumn<float>("rtt");
    QTest::addColumn<bool>("relay");
    QTest::addColumn<double>("bps");
    // Up to 10 ms the rate is the 40 M ceiling. Between listed points it runs on straight lines:
    // 45 ms lies halfway between 20 M at 30 ms and 9 M at 60 ms, giving 14.5 M.
    QTest::newRow("5") << 5.0f << false << 40e6;
    QTest::newRow("10") << 10.0f << false << 40e6;
    QTest::newRow("20 direct") << 20.0f << false << 30e6;
    // On the relay the rate is capped at 16 M, however short the round trip.
    QTest::newRow("20 relay") << 20.0f << true << 16e6;
    QTest::newRow("5 relay") << 5.0f << true << 16e6;
    QTest::newRow("30") << 30.0f << false << 20e6;
    QTest::newRow("45") << 45.0f << false << 14.5e6;
    QTest::newRow("60") << 60.0f << false << 9e6;
    // Just past 60 ms the expected value falls well below 9 M. It matches a line from 6 M at 60 ms
    // to 3.5 M at 100 ms: 6 M − 2.5 M / 40 = 5,937,500.
    QTest::newRow("61") << 61.0f << false << 5937500.0;
    QTest::newRow("100") << 100.0f << false << 3.5e6;
    QTest::newRow("140") << 140.0f << false << 2.75e6;
    QTest::newRow("180") << 180.0f << false << 2e6;
    // 240 ms lies halfway between 2 M at 180 ms and 1 M at 300 ms; the relay cap plays no part
    // this low.
    QTest::newRow("240 relay") << 240.0f << true << 1.5e6;
    QTest::newRow("300") << 300.0f << false << 1e6;
    // From 300 ms on, the rate stays at the 1 M floor.
    QTest::newRow("5000") << 5000.0f << false << 1e6;
}

void TestHostAdaptation::baseBitrate() {
    QFETCH(float, rtt);
    QFETCH(bool, relay);
    QFETCH(double, bps);
    const double got = HostAdaptation::baseBitrate(rtt, relay);
    QVERIFY2(std::abs(got - bps) <= 2.0, qPrintable(QString::number(got, 'f', 1)));
}

void TestHostAdaptation::congestionFactor_data() {
    QTest::addColumn<int>("path");
    QTest::addColumn<int>("loss");
    QTest::addColumn<qint64>("boostUntil");
    QTest::addColumn<bool>("signalling");
    QTest::addColumn<qint64>("backlog");
    QTest::addColumn<double>("factor");
    QTest::addColumn<bool>("congested");
    QTest::addColumn<bool>("limited");
    const int d = int(Path::Direct);
    const int r = int(Path::Relay);
    const qint64 now = 50000;
    // A redundancy window ending exactly at now counts as over, and 20 permille is still clear:
    // both cuts start strictly above these values.
    QTest::newRow("direct, clear") << d << 20 << now << false << 0LL << 1.0 << false << false;
    // Loss above 20 permille alone cuts to 0.85 but sets neither the congested nor the limited
    // flag.
    QTest::newRow("direct, 21 permille")
        << d << 21 << 0LL << false << 0LL << 0.85 << false << false;
    // The raised redundancy limits the rate; it slows the frames only on a lossy link.
    QTest::newRow("direct, boosted") << d << 0 << now + 1 << false << 0LL << 0.7 << false << true;
    QTest::newRow("direct, boosted, 20 permille")
        << d << 20 << now + 1 << false << 0LL << 0.7 << false << true;
    // Loss and boost multiply, 0.85 × 0.7 = 0.595, and only this pairing marks the direct link
    // congested.
    QTest::newRow("direct, boosted, 21 permille")
        << d << 21 << now + 1 << false << 0LL << 0.595 << true << true;
    QTest::newRow("direct, both") << d << 50 << now + 1 << false << 0LL << 0.595 << true << true;
    QTest::newRow("direct ignores backlog")
        << d << 0 << 0LL << true << 900000LL << 1.0 << false << false;
    // 98304 bytes is still clear. Above that the cut is 0.8 up to and including 262144, and 0.55
    // beyond.
    QTest::newRow("relay 98304") << r << 0 << 0LL << true << 98304LL << 1.0 << false << false;
    QTest::newRow("relay 100000") << r << 0 << 0LL << true << 100000LL << 0.8 << true << false;
    QTest::newRow("relay 262144") << r << 0 << 0LL << true << 262144LL << 0.8 << true << false;
    QTest::newRow("relay 300000") << r << 0 << 0LL << true << 300000LL << 0.55 << true << false;
    QTest::newRow("relay, no client")
        << r << 0 << 0LL << false << 300000LL << 1.0 << false << false;
    // The relay path reads only the backlog; peer loss and the redundancy window act on the direct
    // path alone.
    QTest::newRow("relay ignores loss and boost")
        << r << 90 << now + 1 << true << 0LL << 1.0 << false << false;
}

void TestHostAdaptation::congestionFactor() {
    QFETCH(int, path);
    QFETCH(int, loss);
    QFETCH(qint64, boostUntil);
    QFETCH(bool, signalling);
    QFETCH(qint64, backlog);
    QFETCH(double, factor);
    QFETCH(bool, congested);
    QFETCH(bool, limited);
    HostAdaptation::Input in;
    in.path = Path(path);
    in.rttMs = 20;
    in.peerLossPermille = loss;
    in.redundancyUntilMs = boostUntil;
    in.hasSignaling = signalling;
    in.backlogBytes = backlog;
    // Both flags start opposite to the expected value, so each comparison proves congestionFactor
    // wrote that flag.
    bool c = !congested;
    bool l = !limited;
    // 50000 is the now the rows' boostUntil values are set against.
    const double got = HostAdaptation::congestionFactor(in, 50000, &c, &l);
    QVERIFY2(std::abs(got - factor) < 1e-6, qPrintable(QString::number(got)));
    QCOMPARE(c, congested);
    QCOMPARE(l, limited);
}

void TestHostAdaptation::targetInterval_data() {
    QTest::addColumn<int>("e");
    QTest::addColumn<float>("r");
    QTest::addColumn<int>("s");
    QTest::addColumn<bool>("congested");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("interval");
    // An encode time of 61 ms, or a round trip of 301 ms in the next row, already selects the
    // slowest row, 100 ms.
    QTest::newRow("E 61") << 61 << 10.0f << 0 << false << 3 << 100;
    QTest::newRow("R 301") << 5 << 301.0f << 0 << false << 1 << 100;
    // Congestion lasting 9 s gives 100 ms, 5 to 8 s gives 67 ms, and 4 s still gives 33 ms.
    QTest::newRow("9 s congested") << 5 << 10.0f << 9 << true << 3 << 100;
    QTest::newRow("8 s congested") << 5 << 10.0f << 8 << true << 3 << 67;
    QTest::newRow("5 s congested") << 5 << 10.0f << 5 << true << 2 << 67;
    QTest::newRow("4 s congested") << 5 << 10.0f << 4 << true << 3 << 33;
    QTest::newRow("E 41") << 41 << 10.0f << 0 << false << 3 << 67;
    QTest::newRow("R 221") << 5 << 221.0f << 0 << false << 3 << 67;
    QTest::newRow("E 29") << 29 << 10.0f << 0 << false << 1 << 50;
    QTest::newRow("R 161") << 5 << 161.0f << 0 << false << 3 << 50;
    // In this row the mode decides: mode 1 gets 45 ms, modes 2 and 4 get 40 ms.
    QTest::newRow("E 21, mode 1") << 21 << 10.0f << 0 << false << 1 << 45;
    QTest::newRow("E 21, mode 2") << 21 << 10.0f << 0 << false << 2 << 40;
    QTest::newRow("R 121, mode 4") << 5 << 121.0f << 0 << false << 4 << 40;
    QTest::newRow("E 14, mode 1") << 14 << 10.0f << 0 << false << 1 << 45;
    QTest::newRow("R 81, mode 3") << 5 << 81.0f << 0 << false << 3 << 33;
    QTest::newRow("congested, mode 2") << 5 << 10.0f << 0 << true << 2 << 33;
    QTest::newRow("calm, mode 1") << 5 << 10.0f << 0 << false << 1 << 45;
    // Calm links pick by mode: mode 1 45 ms, mode 2 25 ms, mode 3 22 ms at E 10 or R 51, and modes
    // 4 and 7 16 ms.
    QTest::newRow("calm, mode 2") << 5 << 10.0f << 0 << false << 2 << 25;
    QTest::newRow("calm, mode 4, fast") << 9 << 50.0f << 0 << false << 4 << 16;
    QTest::newRow("calm, mode 3, E 10") << 10 << 50.0f << 0 << false << 3 << 22;
    QTest::newRow("calm, mode 3, R 51") << 9 << 51.0f << 0 << false << 3 << 22;
    QTest::newRow("calm, mode 7") << 9 << 10.0f << 0 << false << 7 << 16;
}

void TestHostAdaptation::targetInterval() {
    QFETCH(int, e);
    QFETCH(float, r);
    QFETCH(int, s);
    QFETCH(bool, congested);
    QFETCH(int, mode);
    QFETCH(int, interval);
    QCOMPARE(HostAdaptation::targetInterval(e, r, s, congested, mode), interval);
}

void TestHostAdaptation::intervalSteps_data() {
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("target");
    QTest::addColumn<QList<int>>("steps");
    // Upward the interval climbs 17 ms per step and stops at the target; the repeated 100 shows it
    // stays there.
    QTest::newRow("16 to 100") << 16 << 100 << QList<int>{33, 50, 67, 84, 100, 100};
    // Downward it falls 12 ms per step, and the last step lands on 22 rather than passing it.
    QTest::newRow("100 to 22") << 100 << 22 << QList<int>{88, 76, 64, 52, 40, 28, 22, 22};
}

void TestHostAdaptation::intervalSteps() {
    QFETCH(int, from);
    QFETCH(int, target);
    QFETCH(QList<int>, steps);
    int cur = from;
    QList<int> got;
    for (int i = 0; i < steps.size(); ++i)
        got << (cur = HostAdaptation::stepInterval(cur, target, false));
    QCOMPARE(got, steps);
    // With the third argument true, the interval jumps straight to the target.
    QCOMPARE(HostAdaptation::stepInterval(from, target, true), target);
}

void TestHostAdaptation::modeFactorsAndLimits_data() {
    QTest::addColumn<float>("bps");
    QTest::addColumn<int>("mode");
    QTest::addColumn<qint64>("v");
    // Mode factors: 1 ×1.5, 2 ×0.8, 3 ×1.0, 4 ×1.3, and mode 0 acts like 3.
    QTest::newRow("mode 1") << 1000000.9f << 1 << qint64(1500000);
    QTest::newRow("mode 2") << 1000000.0f << 2 << qint64(800000);
    QTest::newRow("mode 3") << 1000000.0f << 3 << qint64(1000000);
    QTest::newRow("mode 4") << 1000000.0f << 4 << qint64(1300000);
    QTest::newRow("mode 0 as 3") << 2000000.0f << 0 << qint64(2000000);
    // Limits apply after the factor: 600 k × 0.8 = 480 k is raised to 500 k, and 35 M × 1.3 = 45.5
    // M is lowered to 40 M.
    QTest::newRow("floor") << 400000.0f << 3 << qint64(500000);
    QTest::newRow("floor after factor") << 600000.0f << 2 << qint64(500000);
    QTest::newRow("ceiling after factor") << 35000000.0f << 4 << qint64(40000000);
    QTest::newRow("ceiling") << 40000000.0f << 1 << qint64(40000000);
}

void TestHostAdaptation::modeFactorsAndLimits() {
    QFETCH(float, bps);
    QFETCH(int, mode);
    QFETCH(qint64, v);
    QCOMPARE(qint64(HostAdaptation::applyMode(bps, mode)), v);
}

void TestHostAdaptation::pacing_data() {
    QTest::addColumn<int>("path");
    QTest::addColumn<bool>("lan");
    QTest::addColumn<bool>("transport");
    QTest::addColumn<bool>("set");
    QTest::addColumn<qint64>("pacing");
    // Only a non-LAN direct path gets a pacing rate. LAN and relay still set pacing, but to 0, and
    // without a transport nothing is set.
    QTest::newRow("direct") << int(Path::Direct) << false << true << true << qint64(16000000);
    QTest::newRow("LAN") << int(Path::Direct) << true << true << true << qint64(0);
    QTest::newRow("relay") << int(Path::Relay) << false << true << true << qint64(0);
    QTest::newRow("no link") << int(Path::Relay) << false << false << false << qint64(0);
}

// The first sample's 40 % ramp gives 0.7 x 4 M + 0.3 x 12 M = 6.4 M, paced at 6.4 M / 2 x 5.
void TestHostAdaptation::pacing() {
    QFETCH(int, path);
    QFETCH(bool, lan);
    QFETCH(bool, transport);
    QFETCH(bool, set);
    QFETCH(qint64, pacing);
    Rig r;
    HostAdaptation::Input in = path == int(Path::Direct) ? direct(20) : relayed(20, 0);
    in.lanPath = lan;
    in.hasTransport = transport;
    const HostAdaptation::Output out = r.at(100000, in);
    QCOMPARE(out.setPacing, set);
    QCOMPARE(qint64(out.pacingBps), pacing);
    // These values fit 2.5 × the rate held between 12 M and 50 M: 8 M gives 20 M, 4 M would give
    // 10 M and gets 12 M, and 40 M would give 100 M and gets 50 M.
    QCOMPARE(HostAdaptation::pacingFor(8000000), std::int64_t(20000000));
    QCOMPARE(HostAdaptation::pacingFor(4000000), std::int64_t(12000000));
    QCOMPARE(HostAdaptation::pacingFor(7999999), std::int64_t(19999995));
    QCOMPARE(HostAdaptation::pacingFor(40000000), std::int64_t(50000000));
}

void TestHostAdaptation::rampAndFirstPublish() {
    Rig r;
    // Ramp 40 %: 30 M x 0.4 = 12 M, smoothed up from the start's 4 M.
    HostAdaptation::Output out = r.at(100000, direct(20));
    // Nothing is published before 2 s have passed since the first tick; this tick only moves the
    // internal rate.
    QVERIFY(!out.publish);
    QVERIFY(std::abs(r.a.bitrateBps() - 6.4e6f) < 2.0f);
    QCOMPARE(out.intervalMs, 21);  // from 33 towards 16, 12 at a time
    // 52 %: 15.6 M -> 9.16 M; still inside the first 2 s.
    out = r.at(101000, direct(20));
    QVERIFY(!out.publish);
    // The ramp grows 12 points a second, and smoothing keeps 0.7 of the old rate: 0.7 × 6.4 M +
    // 0.3 × 15.6 M = 9.16 M.
    QVERIFY(std::abs(r.a.bitrateBps() - 9.16e6f) < 4.0f);
    QCOMPARE(r.a.publishedKbps(), 4000);
    // 64 %: 19.2 M -> 12.172 M, published.
    out = r.at(102000, direct(20));
    QVERIFY(out.publish);
    // 0.7 × 9.16 M + 0.3 × 19.2 M = 12.172 M. The interval has reached its 16 ms target, so the
    // log shows 1000/16 truncated to 62 fps.
    QCOMPARE(out.kbps, 12172);
    QCOMPARE(r.a.publishedKbps(), 12172);
    QCOMPARE(out.intervalMs, 16);
    // 12,172,000 × 2.5 = 30,430,000.
    QCOMPARE(out.pacingBps, std::int64_t(30430000));
    QCOMPARE(out.log,
             QStringList{QStringLiteral("📶 自适应 → 12172 Kbps @ 62fps (RTT 20ms, enc 5ms)")});
    // Within 100 kbit/s of the published value nothing is published.
    for (int i = 3; i < 20; ++i)
        r.at(100000 + i * 1000, direct(20));
    // The ramp reaches 100 % at the sixth tick, and the rate closes in on 30 M from below. Once
    // within 100 kbit/s of the published value, no later tick publishes.
    QVERIFY(r.a.publishedKbps() > 29900 && r.a.publishedKbps() <= 30000);
    QVERIFY(!r.at(121000, direct(20)).publish);
}

void TestHostAdaptation::qualityChangeJumpsAndPublishes() {
    Rig r;
    HostAdaptation::Input in = direct(20, 30);  // E 30: the 50 ms row
    in.qualityChanged = true;
    in.qualityMode = 4;
    // Inside the first 2 s the interval jumps, but nothing is published.
    HostAdaptation::Output out = r.at(100000, in);
    // A quality change jumps the interval straight to the row's 50 ms instead of stepping 12 ms
    // per tick.
    QCOMPARE(out.intervalMs, 50);
    QVERIFY(!out.publish);
    in.qualityChanged = false;
    for (int i = 1; i <= 10; ++i)
        out = r.at(100000 + i * 1000, in);
    QCOMPARE(out.intervalMs, 50);
    const int settled = r.a.publishedKbps();
    // A change publishes at once, even within 100 kbit/s, without smoothing:
    // 30 M x 1.3 = 39 M. The interval jumps to the new row.
    in.qualityChanged = true;
    in.encodeMs = 70;
    // An encode time of 70 ms selects the 100 ms row, reached in one jump because of the quality
    // change.
    out = r.at(111000, in);
    QVERIFY(out.publish);
    // The base 30 M at 20 ms times mode 4's 1.3 gives 39 M, taken without smoothing; the 10 fps in
    // the log is 1000/100.
    QCOMPARE(out.kbps, 39000);
    QCOMPARE(out.intervalMs, 100);
    QVERIFY(settled != 39000);
    QCOMPARE(out.log.size(), 1);
    QVERIFY(out.log.first().startsWith(QStringLiteral("📶 自适应 → 39000 Kbps @ 10fps")));
}

// Seconds of congestion count from its first tick: the target row moves to
// 67 ms after 5 s and to 100 ms after 9 s; the interval climbs 17 ms a second.
void TestHostAdaptation::relayCongestionRaisesTheInterval() {
    Rig r;
    QList<int> intervals;
    for (int k = 0; k <= 11; ++k)
        intervals << r.at(100000 + k * 1000, relayed(20, 300000)).intervalMs;
    // The interval holds 33 ms for five ticks. From 5 s it reaches the 67 ms row in two steps of
    // 17, and from 9 s the 100 ms row in two more.
    QCOMPARE(intervals, (QList<int>{33, 33, 33, 33, 33, 50, 67, 67, 67, 84, 100, 100}));
    // Congestion over: the interval comes down 12 ms a second.
    QCOMPARE(r.at(112000, relayed(20, 0)).intervalMs, 88);
}

// A direct link at 40 ms with a key frame request at 110 s (or one every 2 s
// from then on), the peer's reports showing `loss`: the frame interval of
// each tick from 110 s to 150 s.
void TestHostAdaptation::slowdownAfterAKeyframeRequest_data() {
    QTest::addColumn<int>("loss");
    QTest::addColumn<int>("requestEveryMs");
    QTest::addColumn<int>("maxInterval");
    QTest::addColumn<int>("backAfterMs");  // -1: still slowed at 150 s
    // At or below 20 permille the boost limits the rate but is not congestion, so the interval
    // never leaves 16 ms.
    QTest::newRow("one request, clean link") << 0 << 0 << 16 << 0;
    QTest::newRow("one request, 1 % loss") << 10 << 0 << 16 << 0;
    QTest::newRow("requests every 2 s, 1 % loss") << 10 << 2000 << 16 << 0;
    // The boost ends at 140 s, since a window equal to now is over. From 100 ms the interval falls
    // 12 ms a tick, from 88 at 140 s to 16 at 146 s: 36 s after the request.
    QTest::newRow("one request, lossy link") << 50 << 0 << 100 << 36000;
    QTest::newRow("requests every 2 s, lossy link") << 50 << 2000 << 100 << -1;
}

void TestHostAdaptation::slowdownAfterAKeyframeRequest() {
    QFETCH(int, loss);
    QFETCH(int, requestEveryMs);
    QFETCH(int, maxInterval);
    QFETCH(int, backAfterMs);
    Rig r;
    int unboosted = 0;
    for (int k = 0; k <= 10; ++k)
        unboosted = r.at(100000 + k * 1000, direct(40)).intervalMs;
    // With a 40 ms round trip and 5 ms encode, ten ticks settle the interval at 16 ms, the value
    // the return is measured against.
    QCOMPARE(unboosted, 16);
    std::int64_t boostUntil = 110000 + 30000;
    int most = 0;
    std::int64_t back = -1;
    for (std::int64_t t = 110000; t <= 150000; t += 1000) {
        // Each new request pushes the window 30 s on; every 2 s it never expires within the 40 s
        // run.
        if (requestEveryMs > 0 && t > 110000 && (t - 110000) % requestEveryMs == 0)
            boostUntil = t + 30000;
        HostAdaptation::Input in = direct(40);
        in.peerLossPermille = loss;
        in.redundancyUntilMs = boostUntil;
        const int interval = r.at(t, in).intervalMs;
        most = std::max(most, interval);
        // back holds the start of the last run at the unslowed interval; any slower tick clears
        // it, so -1 means the run ended slowed.
        if (interval != unboosted)
            back = -1;
        else if (back < 0)
            back = t - 110000;
    }
    QCOMPARE(most, maxInterval);
    QCOMPARE(back, std::int64_t(backAfterMs));
}

void TestHostAdaptation::holdAfterCongestion() {
    Rig r;
    for (int k = 0; k <= 5; ++k)
        r.at(100000 + k * 1000, direct(20));
    // Two boosted seconds on a lossy link: 30 M x 0.85 x 0.7 = 17.85 M is the lowest.
    HostAdaptation::Input boosted = direct(20);
    // The window lies far past the clock, and the loss exceeds 20 permille, so both boosted ticks
    // are congested.
    boosted.redundancyUntilMs = 200000;
    boosted.peerLossPermille = 50;
    r.at(106000, boosted);
    HostAdaptation::Output out = r.at(107000, boosted);
    QVERIFY(out.publish);
    QVERIFY(out.log.first().endsWith(QStringLiteral(", 限速)")));
    // A quality change skips the smoothing, so the held value shows itself:
    // at most 1.2 x 17.85 M for 4 s after the last congested tick.
    HostAdaptation::Input probe = direct(20);
    probe.qualityChanged = true;
    // The last congested tick was 107000, and these three ticks all fall within 4 s of it.
    for (std::int64_t t : {108000, 110000, 110999}) {
        r.at(t, probe);
        QVERIFY2(std::abs(r.a.bitrateBps() - 21.42e6f) < 4.0f, qPrintable(QString::number(t)));
    }
    // At 111000, exactly 4 s on, the hold is over, and the quality change lets the 30 M base show
    // at once.
    r.at(111000, probe);
    QVERIFY(std::abs(r.a.bitrateBps() - 30e6f) < 4.0f);
}

void TestHostAdaptation::relayRoundTrip_data() {
    QTest::addColumn<int>("last");
    QTest::addColumn<qint64>("answeredAt");
    QTest::addColumn<qint64>("oldestOut");  // -1: no probe out
    QTest::addColumn<qint64>("now");
    QTest::addColumn<int>("expected");
    // Never answered (-1) gives -1, whatever is out.
    QTest::newRow("never answered") << -1 << qint64(0) << qint64(80000) << qint64(90000) << -1;
    // An answer stays fresh for less than 5 s (104999 fresh, 105000 stale), and its round trip is
    // returned as is.
    QTest::newRow("fresh") << 120 << qint64(100000) << qint64(104000) << qint64(104999) << 120;
    QTest::newRow("fresh, nothing out")
        << 120 << qint64(100000) << qint64(-1) << qint64(104999) << 120;
    QTest::newRow("stale, nothing out")
        << 120 << qint64(100000) << qint64(-1) << qint64(105000) << -1;
    // Once the answer is stale, the wait of the oldest probe out stands for the round trip: 107000
    // − 101000 = 6000.
    QTest::newRow("stale, probe out since the answer")
        << 120 << qint64(100000) << qint64(101000) << qint64(107000) << 6000;
    // A minute on the direct link, then the first probe: the old answer's age
    // is no round trip, and the probe just sent is not overdue yet.
    QTest::newRow("stale, probe just sent")
        << 120 << qint64(100000) << qint64(160000) << qint64(160000) << -1;
    QTest::newRow("stale, probe out 1 s")
        << 120 << qint64(100000) << qint64(160000) << qint64(161000) << 1000;
    // The wait must exceed the last measured round trip: a 5000 ms wait against 9000 or 5000 gives
    // -1.
    QTest::newRow("stale, probe out less than the last round trip")
        << 9000 << qint64(100000) << qint64(101000) << qint64(106000) << -1;
    QTest::newRow("stale, probe out as long as the last round trip")
        << 5000 << qint64(100000) << qint64(101000) << qint64(106000) << -1;
    // A probe time after now gives -1 rather than a negative wait.
    QTest::newRow("probe sent after now")
        << 120 << qint64(100000) << qint64(170000) << qint64(160000) << -1;
    // A wait beyond int range is clamped to INT32_MAX.
    QTest::newRow("out past int") << 120 << qint64(0) << qint64(0)
                                  << qint64(std::numeric_limits<qint64>::max()) << INT32_MAX;
}

void TestHostAdaptation::relayRoundTrip() {
    QFETCH(int, last);
    QFETCH(qint64, answeredAt);
    QFETCH(qint64, oldestOut);
    QFETCH(qint64, now);
    QFETCH(int, expected);
    QCOMPARE(HostAdaptation::relayRoundTrip(last, answeredAt, oldestOut, now), expected);
}

namespace {

// One tick on the relay as the statistics tick makes it: a probe goes out,
// then the round trip from the last answer and the probes still out.
HostAdaptation::Input relayTick(RelayProbe& probe, std::int64_t t, int lastRtt,
                                std::int64_t answeredAt, std::int64_t backlog) {
    // The probe is registered before oldestOutMs is read, so when nothing else is out the probe
    // just sent is the oldest, with a wait of 0.
    probe.pinged(t);
    const int rtt =
        HostAdaptation::relayRoundTrip(lastRtt, answeredAt, probe.oldestOutMs().value_or(-1), t);
    HostAdaptation::Input in = relayed(rtt, backlog);
    // A negative round trip turns the tick into one without a sample: no path and no round trip.
    if (rtt < 0) {
        in.path = Path::None;
        in.rttMs = -1;
    }
    return in;
}

}  // namespace

// A backlogged relay also holds up the probe's answers. The rate must keep
// falling while they are overdue: the backlog's cut goes on, and the wait of
// the oldest probe counts as the round trip, so the rate drops below what any
// round trip alone gives (1,000 kbit/s).
void TestHostAdaptation::staleRelayProbeStillAdapts() {
    Rig r;
    RelayProbe probe;
    const std::int64_t answered = 130000;
    for (int k = 0; k <= 30; ++k) {
        const std::int64_t t = 100000 + k * 1000;
        // Each probe is answered within its own tick, so nothing stays out and the 40 ms answer
        // stays fresh.
        r.at(t, relayTick(probe, t, 40, t, 0));
        probe.returned(t);
    }
    const int before = r.a.publishedKbps();
    QVERIFY2(before >= 4000, qPrintable(QString::number(before)));
    int lowest = before;
    int samples = 0;
    for (int k = 31; k <= 80; ++k) {
        const std::int64_t t = 100000 + k * 1000;
        // From 131 s the answers stop at 130 s, every probe stays out, and the 300000-byte backlog
        // brings the 0.55 cut.
        const HostAdaptation::Input in = relayTick(probe, t, 40, answered, 300000);
        // Every tick is a sample. Up to 134.999 s the 40 ms answer is fresh; from 135 s the probe
        // sent at 131 s has waited 4000 ms, which exceeds 40.
        samples += in.path == Path::Relay ? 1 : 0;
        // What stands for the round trip is the wait of the first probe unanswered.
        if (t - answered >= HostAdaptation::kRelayRttFreshMs)
            QCOMPARE(in.rttMs, int(t - (answered + 1000)));
        r.at(t, in);
        lowest = std::min(lowest, r.a.publishedKbps());
    }
    QCOMPARE(samples, 50);
    QVERIFY2(lowest < 900, qPrintable(QString::number(lowest)));
    // The growing wait ends the interval at the slowest row, 100 ms.
    QCOMPARE(r.a.intervalMs(), 100);
}

// A minute on the direct link after the last relay answer, then the direct
// link fails: the first probe is not overdue, so the relay's round trip is
// what its answers measure, never the minute of silence.
void TestHostAdaptation::relayAfterDirectSpellUsesFreshAnswers() {
    Rig r;
    RelayProbe probe;
    for (int k = 0; k <= 10; ++k) {
        const std::int64_t t = 100000 + k * 1000;
        r.at(t, relayTick(probe, t, 40, t, 0));
        probe.returned(t);
    }
    for (int k = 11; k <= 70; ++k)
        r.at(100000 + k * 1000, direct(5));
    const int before = r.a.publishedKbps();
    // The first probe after the spell, answered 60 ms later.
    const std::int64_t back = 171000;
    // The probe sent at 171 s is the only one out, with a wait of 0, which is not overdue; the 61
    // s old answer is stale, so there is no sample.
    const HostAdaptation::Input first = relayTick(probe, back, 40, 110000, 0);
    QCOMPARE(first.path, Path::None);
    r.at(back, first);
    QCOMPARE(r.a.publishedKbps(), before);
    probe.returned(back);
    for (int k = 1; k <= 10; ++k) {
        const std::int64_t t = back + k * 1000;
        // Each answer is 940 ms old, well inside the fresh window, so the round trip is the
        // answered 60 ms.
        const HostAdaptation::Input in = relayTick(probe, t, 60, t - 940, 0);
        QCOMPARE(in.rttMs, 60);
        r.at(t, in);
        probe.returned(t);
        // The smoothed value moves from the 5 ms direct samples toward 60 ms and stays below 100,
        // so the silent minute never entered as a round trip.
        QVERIFY2(r.a.srttMs() < 100.0f, qPrintable(QString::number(r.a.srttMs())));
    }
}

void TestHostAdaptation::noSampleOnlyPresets_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("kbps");
    // Each mode's preset interval in ms and rate in kbit/s, published when there is no sample to
    // adapt from.
    QTest::newRow("1") << 1 << 45 << 6000;
    QTest::newRow("2") << 2 << 25 << 3200;
    QTest::newRow("3") << 3 << 33 << 4000;
    QTest::newRow("4") << 4 << 16 << 8000;
    // The unknown mode 9 gets mode 3's preset.
    QTest::newRow("9") << 9 << 33 << 4000;
}

void TestHostAdaptation::noSampleOnlyPresets() {
    QFETCH(int, mode);
    QFETCH(int, interval);
    QFETCH(int, kbps);
    Rig r;
    // Adapt first, then lose the sample: the last values stay.
    for (int k = 0; k <= 3; ++k)
        r.at(100000 + k * 1000, direct(20, 25));
    const int published = r.a.publishedKbps();
    const int lastInterval = r.a.intervalMs();
    // This input sets only the quality mode; like direct(-1), it must be taken as no sample.
    HostAdaptation::Input none;
    none.qualityMode = mode;
    for (const HostAdaptation::Input& in : {none, direct(-1)}) {
        const HostAdaptation::Output out = r.at(104000, in);
        QVERIFY(!out.publish);
        QVERIFY(!out.setPacing);
        QCOMPARE(out.intervalMs, lastInterval);
        // Without a sample the shown round trip is 0.
        QCOMPARE(out.displayRttMs, 0);
        QVERIFY(out.log.isEmpty());
    }
    QCOMPARE(r.a.publishedKbps(), published);
    // A quality change without a sample publishes the mode's preset outright, with no log line.
    none.qualityChanged = true;
    const HostAdaptation::Output out = r.at(105000, none);
    QVERIFY(out.publish);
    QCOMPARE(out.kbps, kbps);
    QCOMPARE(out.intervalMs, interval);
    QCOMPARE(r.a.publishedKbps(), kbps);
    QVERIFY(out.log.isEmpty());
}

void TestHostAdaptation::logLines() {
    Rig r;
    // The first relay tick with a round trip logs only the relay-probe announcement; nothing is
    // published inside the first 2 s.
    HostAdaptation::Output out = r.at(100000, relayed(80, 0, 12));
    QCOMPARE(
        out.log,
        QStringList{QStringLiteral("📶 中转链路 RTT 探测生效 (80ms) → 中转模式自适应码率已启用")});
    r.at(101000, relayed(80, 0, 12));
    // At 102 s the 2 s wait is over, and a 200000-byte backlog brings the 0.8 cut, so this tick
    // publishes.
    out = r.at(102000, relayed(80, 200000, 12));
    // The relay round trip is announced once; published lines name the relay.
    QCOMPARE(out.log.size(), 1);
    QVERIFY2(out.log.first().contains(QStringLiteral("(RTT 80ms, enc 12ms, WS中转)")),
             qPrintable(out.log.first()));
}

VEXORA_TEST_MAIN(TestHostAdaptation)
#include "tst_HostAdaptation.moc"
