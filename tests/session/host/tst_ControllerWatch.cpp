// When the controllers of a hosted session were last heard from: who is
// watched, who has gone silent, who may take the primary's place, and when to
// probe.
#include "session/host/ControllerWatch.h"
#include "tests/support/TestMain.h"

#include <QtTest>

#include <algorithm>

using namespace vexora;

namespace {

constexpr std::int64_t kT0 = 1000000;

QStringList lostPeers(const QList<ControllerWatch::Lost>& lost) {
    QStringList peers;
    for (const ControllerWatch::Lost& l : lost)
        peers << l.peer;
    std::sort(peers.begin(), peers.end());
    return peers;
}

}  // namespace

class TestControllerWatch : public QObject {
    Q_OBJECT
private slots:
    void silentControllersAreLostOnce();
    void strangersAreNotRecorded();
    void livelinessForThePrimarysPlace_data();
    void livelinessForThePrimarysPlace();
    void probesAreSpaced();
};

void TestControllerWatch::silentControllersAreLostOnce() {
    ControllerWatch w;
    w.follow({"P", "E1", "E2"}, kT0);
    w.heard("E1", kT0 + 30000);
    // Just short of the bound: nobody.
    QVERIFY(w.takeLost(kT0 + ControllerWatch::kSilenceMs - 1).isEmpty());
    const QList<ControllerWatch::Lost> lost = w.takeLost(kT0 + ControllerWatch::kSilenceMs);
    QCOMPARE(lostPeers(lost), (QStringList{"E2", "P"}));
    QCOMPARE(lost.first().silentMs, ControllerWatch::kSilenceMs);
    // Told once; E1 goes in its own time.
    QVERIFY(w.takeLost(kT0 + ControllerWatch::kSilenceMs + 1000).isEmpty());
    QCOMPARE(lostPeers(w.takeLost(kT0 + 30000 + ControllerWatch::kSilenceMs)), QStringList{"E1"});
    // A controller still in the session after it was told counts from anew.
    w.follow({"E1"}, kT0 + 100000);
    QVERIFY(w.takeLost(kT0 + 100000 + ControllerWatch::kSilenceMs - 1).isEmpty());
}

void TestControllerWatch::strangersAreNotRecorded() {
    ControllerWatch w;
    w.follow({"P"}, kT0);
    for (int i = 0; i < 1000; ++i)
        w.heard(QStringLiteral("S%1").arg(i), kT0 + 50000);
    // A controller that left is forgotten; newcomers start when they are seen.
    w.follow({"E"}, kT0 + 50000);
    QCOMPARE(lostPeers(w.takeLost(kT0 + 50000 + ControllerWatch::kSilenceMs)), QStringList{"E"});
    QVERIFY(w.takeLost(kT0 + 500000).isEmpty());
}

void TestControllerWatch::livelinessForThePrimarysPlace_data() {
    QTest::addColumn<std::int64_t>("silentMs");
    QTest::addColumn<bool>("lively");
    QTest::newRow("just heard") << std::int64_t(0) << true;
    QTest::newRow("short of the bound") << ControllerWatch::kLivelyMs - 1 << true;
    QTest::newRow("at the bound") << ControllerWatch::kLivelyMs << false;
    QTest::newRow("long silent") << ControllerWatch::kSilenceMs - 1 << false;
}

void TestControllerWatch::livelinessForThePrimarysPlace() {
    QFETCH(std::int64_t, silentMs);
    QFETCH(bool, lively);
    ControllerWatch w;
    w.follow({"P", "E"}, kT0);
    QCOMPARE(w.lively("E", kT0 + silentMs), lively);
    w.heard("E", kT0 + silentMs);
    QVERIFY(w.lively("E", kT0 + silentMs));
    // Not watched yet: it has only just joined.
    QVERIFY(w.lively("N", kT0 + silentMs));
    w.clear();
    QVERIFY(w.lively("E", kT0 + 10 * ControllerWatch::kSilenceMs));
}

void TestControllerWatch::probesAreSpaced() {
    ControllerWatch w;
    QVERIFY(w.probeDue(kT0));
    QVERIFY(!w.probeDue(kT0));
    QVERIFY(!w.probeDue(kT0 + ControllerWatch::kProbeMs - 1));
    QVERIFY(w.probeDue(kT0 + ControllerWatch::kProbeMs));
    QVERIFY(!w.probeDue(kT0 + ControllerWatch::kProbeMs + 1));
    w.clear();
    QVERIFY(w.probeDue(kT0 + ControllerWatch::kProbeMs + 1));
}

VEXORA_TEST_MAIN(TestControllerWatch)
#include "tst_ControllerWatch.moc"
