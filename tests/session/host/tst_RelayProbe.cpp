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
};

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
    // Steady clocks of a running machine are far from zero.
    const std::int64_t start = 7200000;
    RelayProbe probe;
    for (const QString& step : steps) {
        const QString what = step.section(QLatin1Char('@'), 0, 0);
        const std::int64_t ms = start + step.section(QLatin1Char('@'), 1).toLongLong();
        if (what == QLatin1String("ping"))
            probe.pinged(ms);
        else if (what == QLatin1String("answer"))
            probe.answered(ms);
        else if (what == QLatin1String("primary"))
            probe.forgetAnswers();
        else
            QFAIL(qPrintable(step));
    }
    QCOMPARE(probe.stalled(start + at), stalled);
}

VEXORA_TEST_MAIN(TestRelayProbe)
#include "tst_RelayProbe.moc"
