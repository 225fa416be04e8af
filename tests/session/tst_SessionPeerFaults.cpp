// Session peer processes when the network or the other side fails: the direct
// link blocked (the UDP relay carries the link), the server restarted in the
// middle of a session, a peer killed, a controller killed without a bye.
#include "core/p2p/P2PState.h"
#include "tests/session/fixtures/PeersFixture.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/support/DesktopFixture.h"

#include <QJsonArray>
#include <QtTest>

#include <memory>

using namespace vexora;
using namespace vexora::test;

// Each case starts an agent in namespace b and a controller in namespace a through the shared
// fixture, connects them, then breaks one part and checks what each surviving process reports
// through its state, events, log and uploads.
class TestSessionPeerFaults : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        VEXORA_SET_UP_OR_SKIP(f_);
    }
    void cleanupTestCase() { f_.tearDown(); }
    void init() { QVERIFY(f_.beforeCase()); }
    void cleanup() { f_.afterCase(); }
    void relayWhenTheDirectLinkIsBlocked();
    void serverRestartMidSession();
    void killedPeer();
    void killedControllerEndsTheSession();

private:
    PeersFixture f_;
};

void TestSessionPeerFaults::relayWhenTheDirectLinkIsBlocked() {
    // Direct traffic between the namespaces is blocked before either peer starts, so the only way
    // the link can come up is through the hub's UDP relay.
    QVERIFY(f_.net().blockDirect(true));
    auto agent = f_.startPeer("agent", "b", {"--password", kPeerPassword});
    auto ctl = f_.startPeer("ctl", "a");
    QVERIFY(agent && ctl);
    QVERIFY(f_.connectPeers(*ctl, *agent));
    QVERIFY(ctl->logged(QStringLiteral("🛰 UDP 中继 %1:%2")
                            .arg(QLatin1String(NetnsFixture::kHubAddress))
                            .arg(f_.server().relayPort())));
    // Connected alone would also match a direct link; the relay flag is what proves the relay
    // carries it.
    auto viaRelay = [](const QJsonObject& s) {
        return peerWindow(s).value("p2p").toInt() == int(P2PState::Connected) &&
               peerWindow(s).value("relay").toBool();
    };
    QVERIFY(viaRelay(ctl->waitState(viaRelay, kPeerWaitMs)));
    QVERIFY(viaRelay(agent->waitState(viaRelay, kPeerWaitMs)));
}

void TestSessionPeerFaults::serverRestartMidSession() {
    auto agent = f_.startPeer("agent", "b", {"--password", kPeerPassword});
    auto ctl = f_.startPeer("ctl", "a");
    QVERIFY(agent && ctl);
    QVERIFY(f_.connectPeers(*ctl, *agent));
    auto direct = [](const QJsonObject& s) {
        return peerWindow(s).value("p2p").toInt() == int(P2PState::Connected) &&
               !peerWindow(s).value("relay").toBool();
    };
    QVERIFY(direct(ctl->waitState(direct, kPeerWaitMs)));
    QVERIFY(direct(agent->waitState(direct, kPeerWaitMs)));
    // Event counts are taken before the restart so that the offline and online waits below skip
    // the online events from start-up and match only those the restart causes.
    const int a0 = ctl->eventCount(), b0 = agent->eventCount();
    QVERIFY2(f_.server().restart(), qPrintable(f_.server().error()));
    QVERIFY(f_.relayInHub());
    // For each process: it must see the server go, come back, and then appear again among the
    // server's websocket clients, each wait starting from that process's own count.
    for (SessionPeerProcess* p : {ctl.get(), agent.get()}) {
        const int from = p == ctl.get() ? a0 : b0;
        QVERIFY(!p->waitEvent("offline", {}, from, kPeerWaitMs).isEmpty());
        QVERIFY(!p->waitEvent("online", {}, from, kPeerWaitMs).isEmpty());
        QVERIFY(
            QTest::qWaitFor([&] { return !f_.server().wsClient(p->id()).isEmpty(); }, kPeerWaitMs));
    }
    // The session and its direct path did not notice.
    QVERIFY(direct(ctl->state()));
    QVERIFY(direct(agent->state()));
    QVERIFY(peerWindow(ctl->state()).value("visible").toBool());
    QVERIFY(ctl->eventsNamed("ended").isEmpty() && agent->eventsNamed("ended").isEmpty());
    // A chat one way and a notice the other show that messages still flow in both directions after
    // the restart.
    ctl->command(peerCommand("chat", {{"text", "还在吗"}}));
    QVERIFY(agent->waitFor(
        [&] { return agent->logged(QStringLiteral("💬 %1: 还在吗").arg(ctl->id())); }));
    agent->command(peerCommand("notice", {{"text", "⚠ 重连后"}}));
    // The host's own start notices may stand before it in the chat.
    auto noticeShown = [](const QJsonObject& s) {
        const QJsonArray lines = peerWindow(s).value("chat_lines").toArray();
        return !lines.isEmpty() &&
               lines.last().toString().endsWith(QStringLiteral("[屏幕共享] ⚠ 重连后"));
    };
    QVERIFY(noticeShown(ctl->waitState(noticeShown)));
    ctl->command(peerCommand("hangup", {{"reason", "after restart"}}));
    QCOMPARE(agent->waitEvent("ended", {}, 0, kPeerWaitMs).value("reason").toString(),
             QStringLiteral("after restart"));
    // Each side uploads exactly one log once the session ends.
    QVERIFY(QTest::qWaitFor(
        [&] {
            return f_.uploadsFrom(agent->id()).size() == 1 && f_.uploadsFrom(ctl->id()).size() == 1;
        },
        kPeerWaitMs));
}

void TestSessionPeerFaults::killedPeer() {
    auto agent = f_.startPeer("agent", "b", {"--password", kPeerPassword});
    auto ctl = f_.startPeer("ctl", "a");
    QVERIFY(agent && ctl);
    QVERIFY(f_.connectPeers(*ctl, *agent));
    const QString agentId = agent->id();
    agent->kill();
    // The survivor stays in its session until it hangs up, then says bye and uploads.
    QVERIFY(QTest::qWaitFor([&] { return f_.server().wsClient(agentId).isEmpty(); }, kPeerWaitMs));
    QVERIFY(ctl->state().value("in_session").toBool());
    QVERIFY(peerWindow(ctl->state()).value("visible").toBool());
    ctl->command(peerCommand("hangup", {{"reason", "peer_gone"}}));
    // The ended reason is controller_closed even though the hangup text says peer_gone.
    QCOMPARE(ctl->waitEvent("ended", {}, 0, kPeerWaitMs).value("reason").toString(),
             QStringLiteral("controller_closed"));
    QVERIFY(QTest::qWaitFor([&] { return f_.uploadsFrom(ctl->id()).size() == 1; }, kPeerWaitMs));
    QCOMPARE(serverReceived(f_.server(), ctl->id(), "bye").size(), 1);
    // The agent comes back under its id and takes a new call.
    auto again = f_.startPeer("agent", "b", {"--password", kPeerPassword}, agentId);
    QVERIFY(again);
    QVERIFY(f_.connectPeers(*ctl, *again));
    f_.keep(std::move(again));
}

void TestSessionPeerFaults::killedControllerEndsTheSession() {
    auto agent = f_.startPeer("agent", "b", {"--password", kPeerPassword});
    auto ctl = f_.startPeer("ctl", "a");
    QVERIFY(agent && ctl);
    QVERIFY(f_.connectPeers(*ctl, *agent));
    auto direct = [](const QJsonObject& s) {
        // Unlike the restart case, relay or direct does not matter here; only Connected does.
        return peerWindow(s).value("p2p").toInt() == int(P2PState::Connected);
    };
    QVERIFY(direct(agent->waitState(direct, kPeerWaitMs)));
    // Killed: no bye. The agent ends the session (its window, and with it the
    // capture, goes) within a minute of it.
    const int from = agent->eventCount();
    ctl->kill();
    QCOMPARE(agent->waitEvent("ended", {}, from, kPeerWaitMs).value("reason").toString(),
             QStringLiteral("controller_lost"));
    const QJsonObject after = agent->state();
    QVERIFY(!after.value("in_session").toBool());
    // An empty peer window means the agent's session window is gone along with the session.
    QVERIFY(peerWindow(after).isEmpty());
    QVERIFY(agent->logged(QStringLiteral("⌛ 控制端 %1 已 ").arg(ctl->id())));
}

VEXORA_TEST_DESKTOP_MAIN(TestSessionPeerFaults)
#include "tst_SessionPeerFaults.moc"
