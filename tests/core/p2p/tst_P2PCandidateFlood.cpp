// A peer that announces a flood of candidates to a transport of either kind
// (the session's "ice" and a file transfer's "ice-file"): every flooded
// candidate is a loopback address (127.x.y.z) at the port of one socket bound
// to all addresses, so each probe the transport sends to any of them lands on
// that socket and is counted. The peer's own first candidate is still probed.
#include "tests/core/p2p/P2PTestPeer.h"
#include "tests/support/TestMain.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTest>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kFirstProbeMs = 300000;
constexpr int kWindowMs = 3000;
constexpr int kMaxProbesPerSecond = 1000;

// `honest` first, then `count` loopback addresses at `sinkPort`.
QJsonObject flood(const QList<const RawUdp*>& honest, int count, quint16 sinkPort) {
    QJsonObject payload = candidatesOf(honest, QStringLiteral("fec1+opus1+key1"));
    QJsonArray list = payload.value(QLatin1String("candidates")).toArray();
    for (int i = 0; i < count; ++i) {
        const QString ip =
            QStringLiteral("127.%1.%2.%3").arg(1 + i / 65536).arg((i / 256) % 256).arg(i % 256);
        list.append(QJsonObject{{QStringLiteral("ip"), ip},
                                {QStringLiteral("port"), int(sinkPort)},
                                {QStringLiteral("type"), QStringLiteral("host")}});
    }
    payload.insert(QStringLiteral("candidates"), list);
    return payload;
}

}  // namespace

class P2PCandidateFloodTest : public QObject {
    Q_OBJECT
private slots:
    void candidateFloodIsBounded_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("flooded");
        QTest::newRow("session, 40000 candidates") << QStringLiteral("ice") << 40000;
        QTest::newRow("file transfer, 40000 candidates") << QStringLiteral("ice-file") << 40000;
        QTest::newRow("session, honest peer") << QStringLiteral("ice") << 0;
        QTest::newRow("file transfer, honest peer") << QStringLiteral("ice-file") << 0;
    }

    void candidateFloodIsBounded() {
        QFETCH(QString, kind);
        QFETCH(int, flooded);
        RawUdp sink(QStringLiteral("0.0.0.0"));
        RawUdp first, second;
        QVERIFY(sink.ok() && first.ok() && second.ok());
        P2PTestPeer p;
        p.t.setChannelKind(kind);
        QVERIFY(p.t.start(false));
        QTRY_COMPARE_WITH_TIMEOUT(p.state(), P2PState::Probing, 15000);
        p.t.onSignal(kind, flood({&first, &second}, flooded, sink.port()));

        // The peer's own candidates are probed (the positive control).
        QVERIFY(first.receiveType(0, kFirstProbeMs));
        QVERIFY(second.receiveType(0, kFirstProbeMs));
        if (flooded == 0)
            return;
        QVERIFY(sink.receive(kFirstProbeMs));
        QElapsedTimer clock;
        clock.start();
        int probes = 1;
        while (clock.elapsed() < kWindowMs) {
            if (sink.receive(10))
                ++probes;
        }
        const double perSecond = probes * 1000.0 / double(clock.elapsed());
        qInfo("%d candidates of kind %s: %.0f probes/s", flooded, qPrintable(kind), perSecond);
        QVERIFY2(perSecond < kMaxProbesPerSecond, qPrintable(QString::number(perSecond)));
        p.t.stop();
    }
};

VEXORA_TEST_MAIN(P2PCandidateFloodTest)
#include "tst_P2PCandidateFlood.moc"
