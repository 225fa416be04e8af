// Where a transport sends and whom it hears, on loopback with plain UDP sockets
// playing the peer (with one or two addresses), the relay or a third party:
// probes and their answers, forged answers and spoofed data, the peer's
// verified addresses, a silent path and where it moves, the move from the
// relay, and the bound on what unknown probe senders draw back.
#include "tests/core/p2p/P2PTestPeer.h"
#include "tests/support/TestMain.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTest>
#include <QThread>

#include <memory>
#include <mutex>
#include <vector>

using namespace vexora;
using namespace vexora::test;

namespace {

const QString kLo = QStringLiteral("127.0.0.1");
constexpr int kWaitMs = 15000;

}  // namespace

class P2PTransportPathTest : public QObject {
    Q_OBJECT
private slots:
    void inboundProbeIsAnsweredButAdoptsNothing() {
        RawUdp peer;
        P2PTestPeer p;
        QVERIFY(p.t.start(false));
        QTRY_COMPARE_WITH_TIMEOUT(p.state(), P2PState::Probing, kWaitMs);
        peer.send(RawUdp::probe(0, 0xABCD1234), kLo, p.t.boundPort());
        const auto reply = peer.receiveType(1, kWaitMs);
        QVERIFY(reply);
        QCOMPARE(reply->data.size(), 20);
        QCOMPARE(RawUdp::idOf(reply->data), 0xABCD1234u);
        QCOMPARE(reply->data.mid(16), RawUdp::probe(1, 0xABCD1234).mid(16));
        // The unknown sender is probed back, but is not the path until it answers.
        const auto back = peer.receiveType(0, kWaitMs);
        QVERIFY(back);
        QCOMPARE(p.state(), P2PState::Probing);
        QVERIFY(p.t.activePathString().isEmpty());
        peer.send(RawUdp::probe(1, RawUdp::idOf(back->data)), kLo, p.t.boundPort());
        QTRY_COMPARE_WITH_TIMEOUT(p.state(), P2PState::Connected, kWaitMs);
        QCOMPARE(p.t.activePathString(), QStringLiteral("127.0.0.1:%1").arg(peer.port()));
    }

    // Probes from endpoints nobody announced are answered one for one; each
    // sender may draw one probe back (a peer behind a NAT that probes first
    // needs it), but is not probed again and again as a candidate.
    void probeReflectionIsBounded_data() {
        QTest::addColumn<int>("senders");
        QTest::newRow("one endpoint, 200 probes") << 1;
        QTest::newRow("200 endpoints, one probe each") << 200;
    }
    void probeReflectionIsBounded() {
        QFETCH(int, senders);
        constexpr int kProbes = 200;
        std::vector<std::unique_ptr<RawUdp>> sockets;
        for (int i = 0; i < senders; ++i) {
            sockets.push_back(std::make_unique<RawUdp>(QStringLiteral("127.0.0.5")));
            QVERIFY(sockets.back()->ok());
        }
        P2PTestPeer p;
        QVERIFY(p.t.start(false));
        QTRY_COMPARE_WITH_TIMEOUT(p.state(), P2PState::Probing, kWaitMs);
        QElapsedTimer window;
        window.start();
        for (int i = 0; i < kProbes; ++i)
            sockets.at(std::size_t(i % senders))
                ->send(RawUdp::probe(0, 5000 + quint32(i)), kLo, p.t.boundPort());
        int back = 0, replies = 0;
        while (window.elapsed() < 3000) {
            bool any = false;
            for (const auto& s : sockets) {
                while (const auto d = s->receive(0)) {
                    ++back;
                    replies += d->data.size() >= 16 && d->data.at(5) == 1 ? 1 : 0;
                    any = true;
                }
            }
            if (!any)
                QThread::msleep(10);
        }
        QCOMPARE(replies, kProbes);  // every probe is answered
        QVERIFY2(back < 3 * kProbes, qPrintable(QStringLiteral("%1 datagrams back").arg(back)));
        qInfo("%d datagrams back for %d probes from %d endpoint(s)", back, kProbes, senders);
    }

    void probeWithoutPayloadAnsweredWithHeaderId() {
        RawUdp peer;
        P2PTestPeer p;
        QVERIFY(p.t.start(false));
        QTRY_COMPARE_WITH_TIMEOUT(p.state(), P2PState::Probing, kWaitMs);
        peer.send(RawUdp::packet(0, 4242), kLo, p.t.boundPort());
        const auto reply = peer.receiveType(1, kWaitMs);
        QVERIFY(reply);
        QCOMPARE(RawUdp::idOf(reply->data), 4242u);
    }

    // A reply to a probe never sent, or a real probe id answered from another
    // address, changes nothing; only the probed endpoint's answer connects.
    void forgedProbeRepliesChangeNothing() {
        RawUdp peer, third(QStringLiteral("127.0.0.3"));
        QVERIFY(third.ok());
        P2PTestPeer p;
        p.t.onSignal(QStringLiteral("ice"), candidatesOf({&peer}));
        QVERIFY(p.t.start(false));
        const auto probe = peer.receiveType(0, kWaitMs);
        QVERIFY(probe);
        const quint32 id = RawUdp::idOf(probe->data);
        third.send(RawUdp::probe(1, id), kLo, p.t.boundPort());
        peer.send(RawUdp::probe(1, id ^ 0x5A5A5A5A), kLo, p.t.boundPort());
        peer.send(RawUdp::probe(1, 0), kLo, p.t.boundPort());
        peer.send(RawUdp::probe(1, 1), kLo, p.t.boundPort());  // the ids of a plain counter
        peer.send(RawUdp::probe(1, 2), kLo, p.t.boundPort());
        // The answer to a probe of the peer's own comes after all of them.
        peer.send(RawUdp::probe(0, 0xFEED), kLo, p.t.boundPort());
        QVERIFY(waitForReply(peer, 0xFEED, kWaitMs));
        QVERIFY(p.state() != P2PState::Connected);
        QVERIFY(p.t.activePathString().isEmpty());
        QCOMPARE(p.t.rttMs(), -1);
        // The forged answer from the third address did not use up the entry.
        peer.send(RawUdp::probe(1, id), kLo, p.t.boundPort());
        QTRY_COMPARE_WITH_TIMEOUT(p.state(), P2PState::Connected, kWaitMs);
        QCOMPARE(p.t.activePathString(), QStringLiteral("127.0.0.1:%1").arg(peer.port()));
    }

    // Spoofed control, media and other data from a third address neither keep a
    // silent path alive nor reach the loss supervision; recovery needs the peer.
    void spoofedDataDoesNotKeepSilentPathAlive() {
        RawUdp peer, third(QStringLiteral("127.0.0.3"));
        P2PTestPeer p;
        QVERIFY(connectTo(p, peer, kWaitMs));
        QByteArray report(10, '\0');
        putU32(reinterpret_cast<std::uint8_t*>(report.data()), 500);
        putU16(reinterpret_cast<std::uint8_t*>(report.data()) + 8, 1000);
        const QList<QByteArray> spoofed = {RawUdp::packet(2, 7, QByteArray(100, '\x02')),
                                           RawUdp::packet(3, 8, "{\"t\":\"k\"}"),
                                           RawUdp::packet(9, 9, "abc"),
                                           RawUdp::packet(7, 0, report),
                                           RawUdp::packet(11, 5),
                                           RawUdp::packet(4, 0, QByteArray(1024, 'x')),
                                           RawUdp::packet(5, 3, QByteArray(8, 0))};
        QElapsedTimer silent;
        silent.start();
        while (p.state() == P2PState::Connected && silent.elapsed() < kWaitMs) {
            for (const QByteArray& d : spoofed)
                third.send(d, kLo, p.t.boundPort());
            pump(peer, p.t.boundPort(), 50, false);
        }
        QCOMPARE(p.state(), P2PState::Failed);
        QVERIFY(silent.elapsed() >= 2500);
        QVERIFY(p.logged(QStringLiteral("[P2P] path silent >2.5s, marking failed (blackhole)")));
        QCOMPARE(p.t.peerLossPermille(), 0);
        // Failed is not final: the peer answering a probe brings the path back.
        pump(peer, p.t.boundPort(), kWaitMs, true,
             [&] { return p.state() == P2PState::Connected; });
        QCOMPARE(p.state(), P2PState::Connected);
    }

    // A peer with several addresses may send from one that was not adopted
    // here: what it sends from there is answered with a probe and counts once
    // the probe is answered. An announced address that never answers, and an
    // unannounced one, still inject nothing.
    void dataFromVerifiedPeerAddressesOnly() {
        RawUdp first;
        RawUdp second(QStringLiteral("127.0.0.2"), first.port());
        RawUdp mute(QStringLiteral("127.0.0.3"), first.port());
        RawUdp third(QStringLiteral("127.0.0.4"), first.port());
        QVERIFY(second.ok() && mute.ok() && third.ok());
        P2PTestPeer p;
        QList<QByteArray> delivered;
        std::mutex deliveredMutex;
        p.t.setFrameCallback([&](std::uint8_t, const std::uint8_t* data, std::size_t len) {
            std::lock_guard<std::mutex> lock(deliveredMutex);
            delivered.append(QByteArray(reinterpret_cast<const char*>(data), int(len)));
        });
        p.t.onSignal(QStringLiteral("ice"), candidatesOf({&first, &second, &mute}));
        QVERIFY(p.t.start(false));
        serve({&first}, p.t.boundPort(), kWaitMs, [&] { return p.state() == P2PState::Connected; });
        QCOMPARE(p.t.activePathString(), QStringLiteral("127.0.0.1:%1").arg(first.port()));
        second.drain();  // probes of the passes before the connection
        second.send(RawUdp::packet(3, 10, "early"), kLo, p.t.boundPort());
        mute.send(RawUdp::packet(3, 11, "mute"), kLo, p.t.boundPort());
        third.send(RawUdp::packet(3, 12, "third"), kLo, p.t.boundPort());
        const auto probe = second.receiveType(0, kWaitMs);
        QVERIFY(probe);
        second.send(RawUdp::probe(1, RawUdp::idOf(probe->data)), kLo, p.t.boundPort());
        second.send(RawUdp::packet(3, 13, "second"), kLo, p.t.boundPort());
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                std::lock_guard<std::mutex> lock(deliveredMutex);
                return delivered.contains("second");
            }(),
            kWaitMs);
        {
            std::lock_guard<std::mutex> lock(deliveredMutex);
            QCOMPARE(delivered, QList<QByteArray>{"second"});
        }
        QCOMPARE(p.t.activePathString(), QStringLiteral("127.0.0.1:%1").arg(first.port()));
        QVERIFY(!third.receive(0));  // nobody probes an unannounced data sender
    }

    // Only the active path keeps itself alive: while it is silent, traffic from
    // the peer's other address or from the relay (a peer that stays on the
    // relay probes through it) does not hide the silence. Once failed, the path
    // moves to the endpoint that still answers, instead of returning to the
    // silent one and failing again.
    void silentPathFailsWhileOthersSend_data() {
        QTest::addColumn<bool>("viaRelay");
        QTest::newRow("second address of the peer") << false;
        QTest::newRow("relay") << true;
    }
    void silentPathFailsWhileOthersSend() {
        QFETCH(bool, viaRelay);
        RawUdp direct;
        RawUdp other(viaRelay ? kLo : QStringLiteral("127.0.0.2"), viaRelay ? 0 : direct.port());
        QVERIFY(other.ok());
        P2PTestPeer p;
        if (viaRelay)
            p.t.setRelay(kLo, other.port(), "token");
        p.t.onSignal(QStringLiteral("ice"),
                     viaRelay ? candidatesOf({&direct}) : candidatesOf({&direct, &other}));
        QVERIFY(p.t.start(false));
        serve({&direct}, p.t.boundPort(), kWaitMs,
              [&] { return p.state() == P2PState::Connected; });
        QCOMPARE(p.t.activePathString(), QStringLiteral("127.0.0.1:%1").arg(direct.port()));
        // The path falls silent; the other endpoint keeps probing, answering and sending.
        const QString silentLine =
            QStringLiteral("[P2P] path silent >2.5s, marking failed (blackhole)");
        QElapsedTimer silent;
        silent.start();
        quint32 id = 100;
        while (!p.logged(silentLine) && silent.elapsed() < kWaitMs) {
            other.send(RawUdp::probe(0, id++), kLo, p.t.boundPort());
            other.send(RawUdp::packet(3, id++, "{}"), kLo, p.t.boundPort());
            serve({&other}, p.t.boundPort(), 50);
            direct.drain();
        }
        QVERIFY(p.logged(silentLine));
        QVERIFY(silent.elapsed() >= 2500);
        QVERIFY(p.states().contains(P2PState::Failed));
        // The endpoint that still answers takes over the path, and keeps it.
        const QString moved = QStringLiteral("%1:%2").arg(other.ip()).arg(other.port());
        serve({&other}, p.t.boundPort(), kWaitMs,
              [&] { return p.state() == P2PState::Connected && p.t.activePathString() == moved; });
        QCOMPARE(p.t.activePathString(), moved);
        QCOMPARE(p.t.isViaRelay(), viaRelay);
        serve({&other}, p.t.boundPort(), 3000, [&] { return p.state() != P2PState::Connected; });
        QCOMPARE(p.state(), P2PState::Connected);
        QCOMPARE(p.logCount(silentLine), 1);
    }

    // A socket stands in for the relay: the hello from the first second on, the
    // move to a direct endpoint, and a later direct answer that moves nothing.
    void relayFirstThenUpgrade() {
        RawUdp relay, direct1, direct2;
        P2PTestPeer p;
        const QByteArray token(120, 'k');
        p.t.setRelay(kLo, relay.port(), token);
        QVERIFY(p.t.start(false));
        QElapsedTimer sinceStart;
        sinceStart.start();
        const auto hello = relay.receiveType(8, kWaitMs);
        QVERIFY(hello);
        QVERIFY(sinceStart.elapsed() >= 900);
        QCOMPARE(hello->data.size(), 16 + 80);
        QCOMPARE(hello->data.mid(16), token.left(80));
        pump(relay, p.t.boundPort(), kWaitMs, true,
             [&] { return p.state() == P2PState::Connected; });
        QCOMPARE(p.state(), P2PState::Connected);
        QVERIFY(p.t.isViaRelay());
        QVERIFY(!p.t.isLanPath());
        // No direct candidate of the peer: ask for them again at the 2nd attempt.
        pump(relay, p.t.boundPort(), kWaitMs, true, [&] { return p.payloads().size() >= 2; });
        QVERIFY(p.logged(QStringLiteral("[P2P] 中转中且无对端直连候选 → 请对端重发候选")));
        QCOMPARE(p.payloads().last().value(QLatin1String("resend")).toBool(), true);

        QJsonObject both = candidatesOf({&direct1});
        QJsonArray list = both.value(QLatin1String("candidates")).toArray();
        list.append(
            QJsonObject{{QStringLiteral("ip"), kLo}, {QStringLiteral("port"), direct2.port()}});
        both.insert(QStringLiteral("candidates"), list);
        p.t.onSignal(QStringLiteral("ice"), both);
        std::optional<RawUdp::Datagram> probe1, probe2;
        QDeadlineTimer deadline(kWaitMs);
        while (!(probe1 && probe2) && !deadline.hasExpired()) {
            pump(relay, p.t.boundPort(), 20, true);
            if (!probe1)
                probe1 = direct1.receiveType(0, 10);
            if (!probe2)
                probe2 = direct2.receiveType(0, 10);
        }
        QVERIFY(probe1 && probe2);
        direct1.send(RawUdp::probe(1, RawUdp::idOf(probe1->data)), kLo, p.t.boundPort());
        QTRY_VERIFY_WITH_TIMEOUT(!p.t.isViaRelay(), kWaitMs);
        QCOMPARE(p.t.activePathString(), QStringLiteral("127.0.0.1:%1").arg(direct1.port()));
        QTRY_VERIFY_WITH_TIMEOUT(
            p.logged(
                QStringLiteral("[P2P] 中转 → 直连升级 via 127.0.0.1:%1 RTT ").arg(direct1.port())),
            kWaitMs);
        QVERIFY(p.t.isLanPath() == false);
        // A second direct endpoint answering late keeps neither the path nor the rtt.
        const int rtt = p.t.rttMs();
        direct2.send(RawUdp::probe(1, RawUdp::idOf(probe2->data)), kLo, p.t.boundPort());
        direct2.send(RawUdp::probe(0, 0xFEED), kLo, p.t.boundPort());
        QVERIFY(waitForReply(direct2, 0xFEED, kWaitMs));  // the late answer has been handled
        QCOMPARE(p.t.activePathString(), QStringLiteral("127.0.0.1:%1").arg(direct1.port()));
        QCOMPARE(p.t.rttMs(), rtt);
    }
};

VEXORA_TEST_MAIN(P2PTransportPathTest)
#include "tst_P2PTransportPath.moc"
