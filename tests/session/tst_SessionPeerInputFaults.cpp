// Remote input between processes when a controller misbehaves or fails: the
// host in namespace b on its own X server (B, openbox), controllers in
// namespace a on this test's desktop (A). B's pointer and key state (read with
// XQueryPointer) and an xev window on B show what the host injected.
#include "core/p2p/P2PState.h"
#include "tests/session/fixtures/HostDesktop.h"
#include "tests/session/fixtures/PeersFixture.h"
#include "tests/session/fixtures/XevSink.h"
#include "tests/support/DesktopFixture.h"

#include <QJsonArray>
#include <QtTest>

#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

using Peer = std::unique_ptr<SessionPeerProcess>;

QJsonObject key(int vk, bool down) {
    return {{"kind", "key"}, {"vk", vk}, {"down", down}};
}

QJsonObject move(double x, double y) {
    return {{"kind", "mouse_move"}, {"x", x}, {"y", y}};
}

// `msg` as the window addresses it ("to" and "call_id" of its session), for
// "p2p_input": signalling, its fallback, sends the message as it is.
QJsonObject addressed(SessionPeerProcess& p, QJsonObject msg) {
    const QJsonObject s = p.state();
    msg.insert("to", s.value("peer").toString());
    msg.insert("call_id", s.value("call").toString());
    return msg;
}

}  // namespace

class TestSessionPeerInputFaults : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init() { QVERIFY(f_.beforeCase()); }
    void cleanup() { f_.afterCase(); }
    void killedHolderLeavesNoKeyDown_data();
    void killedHolderLeavesNoKeyDown();
    void hostileInput_data();
    void hostileInput();
    void firstCopiesLostAtTheRelay();

private:
    // Controller `ctl` (the primary, with the direct link) and the host `agent`.
    bool session(Peer* ctl, Peer* agent);
    // A second controller joins and takes the token.
    Peer secondHolder(SessionPeerProcess& agent);
    HostDesktop::Pointer onB() const { return HostDesktop::query(host_.display()); }
    bool shiftOnB(bool down) {
        return QTest::qWaitFor([&] { return onB().shift == down; }, kPeerWaitMs);
    }

    PeersFixture f_;
    HostDesktop host_;
};

void TestSessionPeerInputFaults::initTestCase() {
    QString error;
    QVERIFY2(host_.start(&error), qPrintable(error));
    VEXORA_SET_UP_OR_SKIP(f_);
}

void TestSessionPeerInputFaults::cleanupTestCase() {
    f_.tearDown();
    host_.stop();
}

bool TestSessionPeerInputFaults::session(Peer* ctl, Peer* agent) {
    *agent =
        f_.startPeer("agent", "b", {"--password", kPeerPassword, "--display", host_.display()});
    *ctl = f_.startPeer("ctl", "a", {"--display", host_.viewerDisplay()});
    if (!*agent || !*ctl || !f_.connectPeers(**ctl, **agent))
        return false;
    auto connected = [](const QJsonObject& s) {
        return peerWindow(s).value("p2p").toInt() == int(P2PState::Connected);
    };
    return connected((*ctl)->waitState(connected, kPeerWaitMs)) &&
           connected((*agent)->waitState(connected, kPeerWaitMs)) &&
           holderIs((*ctl)->id())((*agent)->waitState(holderIs((*ctl)->id()), kPeerWaitMs));
}

Peer TestSessionPeerInputFaults::secondHolder(SessionPeerProcess& agent) {
    Peer second = f_.startPeer("ctl", "a", {"--display", host_.viewerDisplay()});
    if (!second || !f_.joinPeers(*second, agent))
        return nullptr;
    // Its viewer learns the token's holder first: only then does it ask.
    auto tokenMode = [](const QJsonObject& s) {
        return peerWindow(s).value("token_mode").toBool();
    };
    if (!tokenMode(second->waitState(tokenMode, kPeerWaitMs)))
        return nullptr;
    second->command(peerCommand("control"));
    if (!holderIs(second->id())(agent.waitState(holderIs(second->id()), kPeerWaitMs)))
        return nullptr;
    return second;
}

void TestSessionPeerInputFaults::killedHolderLeavesNoKeyDown_data() {
    QTest::addColumn<bool>("extraHolds");
    // The primary holds: nobody tells the host it died, the session's end lets go.
    QTest::newRow("primary killed, the host hangs up") << false;
    // An extra controller holds: the primary taking the token lets go.
    QTest::newRow("extra killed, the primary takes the token") << true;
}

void TestSessionPeerInputFaults::killedHolderLeavesNoKeyDown() {
    QFETCH(bool, extraHolds);
    Peer ctl, agent;
    QVERIFY(session(&ctl, &agent));
    Peer second = extraHolds ? secondHolder(*agent) : nullptr;
    QVERIFY(!extraHolds || second);
    SessionPeerProcess& holder = extraHolds ? *second : *ctl;
    holder.command(peerCommand("p2p_input", {{"msg", addressed(holder, key(16, true))}}));
    QVERIFY(shiftOnB(true));
    holder.kill();
    if (extraHolds) {
        ctl->command(peerCommand("control"));
        QVERIFY(holderIs(ctl->id())(agent->waitState(holderIs(ctl->id()), kPeerWaitMs)));
    } else {
        agent->command(peerCommand("hangup", {{"reason", "holder gone"}}));
        QVERIFY(!agent->waitEvent("ended", {}, 0, kPeerWaitMs).isEmpty());
    }
    QVERIFY(shiftOnB(false));
    QVERIFY(agent->running());
    f_.keep(std::move(ctl));
    f_.keep(std::move(agent));
}

void TestSessionPeerInputFaults::hostileInput_data() {
    // sender: "ctl" (the primary, not the holder) or "agent" (the host, to the
    // primary controller); how: "p2p_input" (the link when up) or "input"
    // (signalling as written); forge: the message names the holder as "from".
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("forge");
    QTest::newRow("link input naming the holder") << "ctl"
                                                  << "p2p_input" << true;
    QTest::newRow("signalled input naming the holder") << "ctl"
                                                       << "input" << true;
    QTest::newRow("input to a controller by signalling") << "agent"
                                                         << "input" << false;
    QTest::newRow("input to a controller over the link") << "agent"
                                                         << "p2p_input" << false;
}

void TestSessionPeerInputFaults::hostileInput() {
    QFETCH(QString, sender);
    QFETCH(QString, how);
    QFETCH(bool, forge);
    Peer ctl, agent;
    QVERIFY(session(&ctl, &agent));
    Peer second = secondHolder(*agent);
    QVERIFY(second);
    // The holder puts B's pointer at its centre; A's pointer rests on a known spot.
    second->command(peerCommand("input", {{"msg", move(0.5, 0.5)}}));
    const QPoint centreB(HostDesktop::kWidth / 2 - 1, HostDesktop::kHeight / 2 - 1);
    QVERIFY(QTest::qWaitFor([&] { return onB().at == centreB; }, kPeerWaitMs));
    QVERIFY(DesktopFixture::xdotool({"mousemove", "7", "9"}));
    const HostDesktop::Pointer a0 = HostDesktop::query(host_.viewerDisplay());
    QCOMPARE(a0.at, QPoint(7, 9));

    SessionPeerProcess& from = sender == QLatin1String("ctl") ? *ctl : *agent;
    const QJsonObject press{{"kind", "mouse_btn"}, {"btn", "right"}, {"down", true}};
    for (QJsonObject msg : {move(1, 1), key(16, true), press}) {
        if (forge)
            msg.insert("from", second->id());
        from.command(peerCommand(how.toLatin1().constData(), {{"msg", addressed(from, msg)}}));
    }
    // The holder's next move lands; nothing of the hostile input does, then or later.
    second->command(peerCommand("input", {{"msg", move(0.25, 0.25)}}));
    const QPoint quarterB(HostDesktop::kWidth / 4 - 1, HostDesktop::kHeight / 4 - 1);
    QVERIFY(QTest::qWaitFor([&] { return onB().at == quarterB; }, kPeerWaitMs));
    const QDeadlineTimer settle(1500);
    while (!settle.hasExpired()) {
        const HostDesktop::Pointer b = onB();
        QCOMPARE(b.at, quarterB);
        QVERIFY(!b.shift && !b.button);
        QTest::qWait(50);
    }
    const HostDesktop::Pointer a1 = HostDesktop::query(host_.viewerDisplay());
    QCOMPARE(a1.at, a0.at);
    QVERIFY(!a1.shift && !a1.button);
    for (SessionPeerProcess* p : {ctl.get(), agent.get(), second.get()}) {
        QVERIFY(p->running());
        QVERIFY(p->state().value("in_session").toBool());
    }
    QCOMPARE(peerWindow(agent->state()).value("holder").toString(), second->id());
    f_.keep(std::move(second));
}

void TestSessionPeerInputFaults::firstCopiesLostAtTheRelay() {
    QVERIFY(f_.net().blockDirect(true));
    Peer ctl, agent;
    QVERIFY(session(&ctl, &agent));
    QVERIFY(peerWindow(ctl->state()).value("relay").toBool());
    XevSink sink;
    QVERIFY(sink.start(host_.display(), QRect(320, 200, 640, 400)));
    const QPoint c = sink.geometry().center();
    const QJsonObject toSink =
        move((c.x() + 0.5) / (HostDesktop::kWidth - 1), (c.y() + 0.5) / (HostDesktop::kHeight - 1));
    ctl->command(peerCommand("p2p_input", {{"msg", addressed(*ctl, toSink)}}));
    QVERIFY(QTest::qWaitFor([&] { return onB().at == c; }, kPeerWaitMs));

    // From now on the relay loses the first of every two equal input packets.
    QVERIFY(f_.server().setRelayDrops(QJsonArray{QJsonObject{{"type", 3}, {"twin", 0}}}));
    QList<QJsonObject> sent{{{"kind", "mouse_btn"}, {"btn", "left"}, {"down", true}},
                            {{"kind", "mouse_btn"}, {"btn", "left"}, {"down", false}}};
    // Distinct keys: every message is a pair of its own for the relay.
    for (int vk = 65; vk <= 68; ++vk)
        sent << key(vk, true) << key(vk, false);
    for (const QJsonObject& m : sent)
        ctl->command(peerCommand("p2p_input", {{"msg", addressed(*ctl, m)}}));
    QVERIFY2(
        QTest::qWaitFor([&] { return sink.count("KeyRelease", "keysym 0x64,") >= 1; }, kPeerWaitMs),
        qPrintable(sink.text()));
    // Each press and release once, none lost.
    QCOMPARE(sink.count("ButtonPress", "button 1,"), 1);
    QCOMPARE(sink.count("ButtonRelease", "button 1,"), 1);
    for (const char* keysym : {"keysym 0x61,", "keysym 0x62,", "keysym 0x63,", "keysym 0x64,"}) {
        QVERIFY2(sink.count("KeyPress", keysym) == 1 && sink.count("KeyRelease", keysym) == 1,
                 qPrintable(sink.text()));
    }
    const QJsonObject drop =
        f_.server().controlGet(QStringLiteral("/test/relay/stats")).value("drop").toObject();
    QVERIFY2(drop.value("dropped").toInt() >= int(sent.size()),
             qPrintable(QString::number(drop.value("dropped").toInt())));
    QVERIFY(f_.server().setRelayDrops({}));
    f_.keep(std::move(ctl));
    f_.keep(std::move(agent));
}

VEXORA_TEST_DESKTOP_MAIN(TestSessionPeerInputFaults)
#include "tst_SessionPeerInputFaults.moc"
