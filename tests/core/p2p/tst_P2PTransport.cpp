// The transport's life on loopback: start and stop, candidates and resend
// requests, a pair told each other's 127.0.0.1 endpoints, the 30-s time-out and
// the loss supervision, with plain UDP sockets playing the peer.
#include "core/p2p/P2PHeader.h"
#include "core/p2p/P2PWire.h"
#include "tests/core/p2p/P2PTestPeer.h"
#include "tests/support/TestMain.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTest>

using namespace vexora;
using namespace vexora::test;

namespace {

const QString kLo = QStringLiteral("127.0.0.1");
constexpr int kWaitMs = 15000;

}  // namespace

class P2PTransportTest : public QObject {
    Q_OBJECT
private slots:
    void stopBeforeStartDoesNothing() {
        P2PTestPeer p;
        p.t.stop();
        QCOMPARE(p.state(), P2PState::Idle);
        QVERIFY(p.states().isEmpty());
    }

    void startAnnouncesAndRefusesSecondStart() {
        P2PTestPeer p;
        QVERIFY(p.t.start(true));
        QVERIFY(p.t.boundPort() != 0);
        QVERIFY(p.logged(QStringLiteral("[P2P] UDP bound on port %1").arg(p.t.boundPort())));
        QVERIFY(!p.t.start(true));
        QTRY_VERIFY_WITH_TIMEOUT(
            p.logged(QStringLiteral("[P2P] STUN unreachable, host-only candidates")), kWaitMs);
        QCOMPARE(p.states(), (QList<P2PState>{P2PState::Started, P2PState::Probing}));
        QCOMPARE(p.payloads().size(), 1);
        const QJsonObject payload = p.payloads().first();
        QCOMPARE(payload.value(QLatin1String("feat")).toString(),
                 QStringLiteral("fec1+opus1+key1"));
        QVERIFY(!payload.contains(QLatin1String("resend")));
        for (const QJsonValue& v : payload.value(QLatin1String("candidates")).toArray()) {
            const QJsonObject c = v.toObject();
            QCOMPARE(c.value(QLatin1String("type")).toString(), QStringLiteral("host"));
            QCOMPARE(c.value(QLatin1String("port")).toInt(), int(p.t.boundPort()));
            QVERIFY(!c.value(QLatin1String("ip")).toString().startsWith(QLatin1String("127.")));
        }
        const int count = payload.value(QLatin1String("candidates")).toArray().size();
        QVERIFY(p.logged(QStringLiteral("[P2P] %1 local candidate(s)").arg(count)));
    }

    void stopIsRepeatableAndRestartWorks() {
        P2PTestPeer p;
        QVERIFY(p.t.start(false));
        p.t.stop();
        p.t.stop();
        QCOMPARE(p.states().mid(p.states().size() - 2),
                 (QList<P2PState>{P2PState::Stopped, P2PState::Stopped}));
        QVERIFY(p.t.start(false));
        QTRY_COMPARE_WITH_TIMEOUT(p.state(), P2PState::Probing, kWaitMs);
    }

    void pendingPayloadsHandledAfterStart() {
        RawUdp wanted, otherKind;
        P2PTestPeer p;
        p.t.onSignal(QStringLiteral("ice-file"),
                     candidatesOf({&otherKind}, QStringLiteral("opus")));
        p.t.onSignal(QStringLiteral("ice"), candidatesOf({&wanted}, QStringLiteral("fec1+key1")));
        QVERIFY(!p.t.peerFec());  // only queued while idle
        QVERIFY(p.t.start(false));
        QVERIFY(wanted.receiveType(0, kWaitMs));
        QCOMPARE(p.payloads().size(), 1);  // own candidates went out first
        QVERIFY(p.t.peerFec());
        QVERIFY(p.t.peerKey1());
        QVERIFY(!p.t.peerOpus());
        // A second probe means a whole pass over the candidates has gone out.
        QVERIFY(wanted.receiveType(0, kWaitMs));
        QVERIFY(!otherKind.receive(0));
    }

    void loopbackPairConnectsAndMeasuresRtt() {
        P2PTestPeer a, b;
        QVERIFY(a.t.start(true));
        QVERIFY(b.t.start(false));
        a.t.onSignal(QStringLiteral("ice"), b.candidateAt(kLo));
        b.t.onSignal(QStringLiteral("ice"), a.candidateAt(kLo));
        QTRY_COMPARE_WITH_TIMEOUT(a.state(), P2PState::Connected, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(b.state(), P2PState::Connected, kWaitMs);
        QVERIFY(a.t.rttMs() >= 0);
        QVERIFY(b.t.rttMs() >= 0);
        QCOMPARE(a.t.activePathString(), QStringLiteral("127.0.0.1:%1").arg(b.t.boundPort()));
        QCOMPARE(b.t.activePathString(), QStringLiteral("127.0.0.1:%1").arg(a.t.boundPort()));
        QTRY_VERIFY_WITH_TIMEOUT(
            a.logged(QStringLiteral("[P2P] connected via 127.0.0.1:%1 RTT ").arg(b.t.boundPort())),
            kWaitMs);
        QVERIFY(!a.t.isViaRelay());
        QVERIFY(!a.t.isLanPath());  // loopback is not a private LAN range
        // Connected pass: the path keeps being probed, so it stays up past the
        // silence limit, without a moment's failure.
        const QDeadlineTimer window(3500);
        while (!window.hasExpired()) {
            QCOMPARE(a.state(), P2PState::Connected);
            QCOMPARE(b.state(), P2PState::Connected);
            QTest::qWait(50);
        }
        QVERIFY(!a.states().contains(P2PState::Failed));
        QVERIFY(!b.states().contains(P2PState::Failed));
        a.t.stop();
        QCOMPARE(a.t.rttMs(), -1);
        QVERIFY(a.t.activePathString().endsWith(QString::number(b.t.boundPort())));
    }

    void peerLossReportsFailThePath() {
        RawUdp peer, third(QStringLiteral("127.0.0.3"));
        P2PTestPeer p;
        QVERIFY(connectTo(p, peer, kWaitMs));
        QByteArray report(10, '\0');
        putU32(reinterpret_cast<std::uint8_t*>(report.data()), 500);
        putU16(reinterpret_cast<std::uint8_t*>(report.data()) + 8, 950);
        for (int i = 0; i < 5; ++i) {
            third.send(RawUdp::packet(7, 0, report), kLo, p.t.boundPort());
            pump(peer, p.t.boundPort(), 100, true);
        }
        QCOMPARE(p.t.peerLossPermille(), 0);
        // The peer keeps answering, so the path may come back at once: the
        // failure shows in the log and the state history.
        const QString lossLine =
            QStringLiteral("[P2P] RxReport 显示视频持续~100%丢包,判投递黑洞,回退 WS");
        QElapsedTimer lossy;
        lossy.start();
        while (!p.logged(lossLine) && lossy.elapsed() < kWaitMs) {
            peer.send(RawUdp::packet(7, 0, report), kLo, p.t.boundPort());
            pump(peer, p.t.boundPort(), 300, true);
        }
        QVERIFY(p.logged(lossLine));
        QCOMPARE(p.t.peerLossPermille(), 950);
        QVERIFY(p.states().contains(P2PState::Failed));
        QVERIFY(lossy.elapsed() > 3000);
    }

    void resendRequestsAnsweredAtMostEveryThreeSeconds() {
        P2PTestPeer p;
        const QJsonObject ask{{QStringLiteral("resend"), true}};
        p.t.onSignal(QStringLiteral("ice"), ask);  // queued; candidates go out anyway
        QVERIFY(p.t.start(false));
        QTRY_COMPARE_WITH_TIMEOUT(p.state(), P2PState::Probing, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(p.payloads().size(), 2, kWaitMs);
        p.t.onSignal(QStringLiteral("ice"), ask);
        QTest::qWait(1000);
        p.t.onSignal(QStringLiteral("ice"), ask);
        QCOMPARE(p.payloads().size(), 2);
        QCOMPARE(p.logCount(QStringLiteral("[P2P] 对端请求重发候选 → 已回发")), 1);
        QVERIFY(!p.payloads().last().contains(QLatin1String("resend")));
    }

    // An address is taken at once; a name is looked up while the caller goes
    // on, and its relay joins at a pass once the address is known.
    void setRelayTakesAddressOrName() {
        P2PTestPeer p;
        p.t.setRelay(QStringLiteral("127.0.0.2"), 5000, "abc");
        QVERIFY(p.logged(QStringLiteral("[P2P] relay set 127.0.0.2:5000 (token 3B)")));
        p.t.setRelay(QStringLiteral("localhost"), 4000, QByteArray(16, 't'));
        QVERIFY(p.logged(QStringLiteral("[P2P] relay host localhost: looking it up")));
        QVERIFY(p.t.start(false));
        QTRY_VERIFY_WITH_TIMEOUT(
            p.logged(QStringLiteral("[P2P] relay set 127.0.0.1:4000 (token 16B)")), kWaitMs);
    }

    // Only the latest relay counts: a name still being looked up when another
    // relay is set is dropped, whichever form each takes. The relay hello
    // shows which one the transport uses.
    void staleRelayLookupCountsForNothing_data() {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("name, then address") << "localhost"
                                            << "127.0.0.1";
        QTest::newRow("name, then name") << "localhost"
                                         << "localhost";
        QTest::newRow("control: address, then name") << "127.0.0.1"
                                                     << "localhost";
    }
    void staleRelayLookupCountsForNothing() {
        QFETCH(QString, first);
        QFETCH(QString, second);
        RawUdp stale, current;
        P2PTestPeer p;
        p.t.setRelay(first, stale.port(), "stale");
        p.t.setRelay(second, current.port(), "current");
        QVERIFY(p.t.start(false));
        const auto hello = current.receiveType(kP2PTypeRelayHello, kWaitMs);
        QVERIFY(hello);
        QCOMPARE(hello->data.mid(kP2PHeaderSize), QByteArray("current"));
        QVERIFY(!stale.receiveType(kP2PTypeRelayHello, 2500));
        QCOMPARE(p.logCount(QStringLiteral("[P2P] relay set 127.0.0.1:%1").arg(stale.port())),
                 first == QLatin1String("127.0.0.1") ? 1 : 0);
    }

    // Nothing answers: Failed at the turn after 30 s, and probing goes on.
    void noPathFailsAfterThirtySeconds() {
        RawUdp silentPeer;
        P2PTestPeer p;
        p.t.onSignal(QStringLiteral("ice"), candidatesOf({&silentPeer}));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(p.t.start(false));
        QTRY_COMPARE_WITH_TIMEOUT(p.state(), P2PState::Failed, 60000);
        QVERIFY(clock.elapsed() > 30000);
        QVERIFY(p.logged(QStringLiteral("[P2P] timed out, will keep listening passively")));
        silentPeer.drain();
        QVERIFY(pump(silentPeer, p.t.boundPort(), 1000, false) >= 2);
    }
};

VEXORA_TEST_MAIN(P2PTransportTest)
#include "tst_P2PTransport.moc"
