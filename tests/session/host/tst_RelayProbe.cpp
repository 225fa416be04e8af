// When the host judges the way to the primary through the server stalled, from
// its latency probes and the primary's answers, on test times.
#include "session/host/RelayProbe.h"
#include "tests/support/TestMain.h"

#include <QtTest>

using namespace vexora;

class TestRelayProbe : public QObject {
    Q_OBJECT
private slots:
    void stalled_data();
    void stalled();
    void oldestOut_data();
    void oldestOut();
};

namespace {

// Plays steps "what@ms" from `start`: a ping sent, an answer received in time,
// the answer to the ping sent at a time returned ("back@sent"), or the
// primary replaced.
bool play(RelayProbe& probe, const QStringList& steps, std::int64_t start) {
    for (const QString& step : steps) {
        const QString what = step.section(QLatin1Char('@'), 0, 0);
        const std::int64_t ms = start + step.section(QLatin1Char('@'), 1).toLongLong();
        if (what == QLatin1String("ping"))
            probe.pinged(ms);
        else if (what == QLatin1String("answer"))
            probe.answered(ms);
        else if (what == QLatin1String("back"))
            probe.returned(ms);
        else if (what == QLatin1String("primary"))
            probe.forgetAnswers();
        else
            return false;
    }
    return true;
}

// Steady clocks of a running machine are far from zero.
constexpr std::int64_t kStart = 7200000;

}  // namespace

void TestRelayProbe::stalled_data() {
    // Each step "what@ms": a ping sent, an answer received, or the primary
    // replaced; then the judgement at `at`.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<qint64>("at");
    QTest::addColumn<bool>("stalled");
    const QStringList silentFrom40{"ping@0", "answer@40", "ping@1000", "ping@2000"};
    QTest::newRow("nothing sent yet") << QStringList{} << qint64(5000) << false;
    QTest::newRow("never answered")
        << QStringList{"ping@0", "ping@1000", "ping@2000", "ping@3000"} << qint64(3100) << false;
    QTest::newRow("answered recently")
        << QStringList{"ping@0", "answer@40", "ping@1000", "answer@1040"} << qint64(1500) << false;
    QTest::newRow("answered 2.4 s ago") << silentFrom40 << qint64(2440) << false;
    QTest::newRow("answered 2.5 s ago") << silentFrom40 << qint64(2540) << false;
    QTest::newRow("answered 2.6 s ago") << silentFrom40 << qint64(2640) << true;
    QTest::newRow("silent for 10 s")
        << QStringList{"ping@0",    "answer@40", "ping@1000", "ping@2000",
                       "ping@3000", "ping@4000", "ping@5000", "ping@6000",
                       "ping@7000", "ping@8000", "ping@9000", "ping@10000"}
        << qint64(10040) << true;
    QTest::newRow("answers again after a stall")
        << QStringList{"ping@0",    "answer@40", "ping@1000",  "ping@2000",
                       "ping@3000", "ping@4000", "answer@4100"}
        << qint64(4200) << false;
    // No pings go out while the direct link carries the media: once the last
    // is older than the bound, there is nothing to judge.
    QTest::newRow("probing stopped 2.4 s ago") << silentFrom40 << qint64(4400) << true;
    QTest::newRow("probing stopped 2.6 s ago") << silentFrom40 << qint64(4600) << false;
    QTest::newRow("new primary, not answered yet")
        << QStringList{"ping@0",       "answer@40", "ping@1000", "ping@2000",
                       "primary@2100", "ping@3000", "ping@4000"}
        << qint64(4100) << false;
    QTest::newRow("new primary answered, then fell silent")
        << QStringList{"ping@0",      "answer@40", "primary@500", "ping@1000",
                       "answer@1030", "ping@2000", "ping@3000"}
        << qint64(3700) << true;
}

void TestRelayProbe::stalled() {
    QFETCH(QStringList, steps);
    QFETCH(qint64, at);
    QFETCH(bool, stalled);
    RelayProbe probe;
    QVERIFY(play(probe, steps, kStart));
    QCOMPARE(probe.stalled(kStart + at), stalled);
}

void TestRelayProbe::oldestOut_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<qint64>("oldest");  // -1: none out
    QTest::newRow("nothing sent") << QStringList{} << qint64(-1);
    QTest::newRow("one out") << QStringList{"ping@0"} << qint64(0);
    QTest::newRow("answered") << QStringList{"ping@0", "back@0"} << qint64(-1);
    QTest::newRow("the first answered, two out")
        << QStringList{"ping@0", "ping@1000", "back@0", "ping@2000"} << qint64(1000);
    QTest::newRow("a later answer covers the earlier pings")
        << QStringList{"ping@0", "ping@1000", "ping@2000", "back@1000"} << qint64(2000);
    QTest::newRow("an answer to no ping of ours")
        << QStringList{"ping@1000", "ping@2000", "back@500"} << qint64(1000);
    // The direct link carried the media in between: what was out then is
    // forgotten, the wait counts from the first ping of the new spell.
    QTest::newRow("probing resumed after 2.6 s")
        << QStringList{"ping@0", "ping@1000", "ping@3600"} << qint64(3600);
    QTest::newRow("probing went on after 2.5 s")
        << QStringList{"ping@0", "ping@1000", "ping@3500"} << qint64(0);
    QStringList minute;
    for (int i = 0; i < 70; ++i)
        minute << QStringLiteral("ping@%1").arg(i * 1000);
    QTest::newRow("more pings out than kept")
        << minute << qint64((70 - qint64(RelayProbe::kMaxOut)) * 1000);
}

void TestRelayProbe::oldestOut() {
    QFETCH(QStringList, steps);
    QFETCH(qint64, oldest);
    RelayProbe probe;
    QVERIFY(play(probe, steps, kStart));
    const std::optional<std::int64_t> out = probe.oldestOutMs();
    QCOMPARE(out ? qint64(*out - kStart) : qint64(-1), oldest);
}

VEXORA_TEST_MAIN(TestRelayProbe)
#include "tst_RelayProbe.moc"
