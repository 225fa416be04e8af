// Who may draw a probe: the gap per sender, the bounded table and its ageing,
// without a socket.
#include "core/p2p/P2PProbeBackLimiter.h"
#include "tests/support/TestMain.h"

#include <QTest>

using namespace vexora;

namespace {

P2PCandidate endpoint(int n) {
    return P2PCandidate::fromDotted(QStringLiteral("198.51.100.%1").arg(n), 4000);
}

}  // namespace

class P2PProbeBackLimiterTest : public QObject {
    Q_OBJECT
private slots:
    // Steps "sender@ms" with the expected answer, "+" allowed and "-" refused;
    // the gap is 20 ms.
    void probesPerSender_data() {
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("one probe per gap")
            << QStringList{"1@0+", "1@1-", "1@19-", "1@20+", "1@30-"};
        QTest::newRow("senders apart") << QStringList{"1@0+", "2@0+", "1@10-", "2@10-", "3@10+"};
        QTest::newRow("a refused datagram does not move the gap")
            << QStringList{"1@0+", "1@12-", "1@24+"};
        QTest::newRow("aged out and back") << QStringList{"1@0+", "1@10001+", "1@10002-"};
    }
    void probesPerSender() {
        QFETCH(QStringList, steps);
        QCOMPARE(P2PProbeBackLimiter::kMinGapMs, std::int64_t(20));
        P2PProbeBackLimiter limiter;
        for (const QString& step : steps) {
            const int at = step.indexOf(QLatin1Char('@'));
            const int who = step.left(at).toInt();
            const qint64 ms = step.mid(at + 1).chopped(1).toLongLong();
            QCOMPARE(limiter.allow(endpoint(who), 1000000 + ms), step.endsWith(QLatin1Char('+')));
        }
    }

    // A flood from many endpoints never grows the table past its bound, and
    // the sender seen least recently makes room for a new one.
    void tableIsBounded() {
        P2PProbeBackLimiter limiter;
        const std::int64_t t0 = 1000000;
        for (int i = 0; i < 200; ++i)
            QVERIFY(limiter.allow(endpoint(i % 250), t0 + i));
        QCOMPARE(limiter.size(), P2PProbeBackLimiter::kMaxSenders);
        // The most recent senders are still in the table and held to the gap.
        QVERIFY(!limiter.allow(endpoint(199), t0 + 200));
        // An early sender was evicted: it counts as new again.
        QVERIFY(limiter.allow(endpoint(0), t0 + 201));
        QCOMPARE(limiter.size(), P2PProbeBackLimiter::kMaxSenders);
        // Everybody idle past the age limit goes at the next look.
        QVERIFY(limiter.allow(endpoint(240), t0 + 201 + P2PProbeBackLimiter::kMaxIdleMs + 1));
        QCOMPARE(limiter.size(), std::size_t(1));
        limiter.clear();
        QCOMPARE(limiter.size(), std::size_t(0));
    }
};

VEXORA_TEST_MAIN(P2PProbeBackLimiterTest)
#include "tst_P2PProbeBackLimiter.moc"
