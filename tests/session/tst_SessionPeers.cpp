// Two or more vexora-session-peer processes in network namespaces on one X
// desktop (Xvfb with openbox), talking through the test server in the hub
// namespace: calls, the ends of sessions with their log uploads, several
// controllers, chat, and a peer that dies.
#include "core/p2p/P2PState.h"
#include "tests/session/SessionPeerProcess.h"
#include "tests/session/SignalPeer.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/NetnsFixture.h"
#include "tests/support/TestServerFixture.h"

#include <QJsonArray>
#include <QtTest>

#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = 60000;
const QString kPassword = QStringLiteral("Pw-9");

QJsonObject cmd(const char* name, QJsonObject args = {}) {
    args.insert(QStringLiteral("cmd"), QLatin1String(name));
    return args;
}

QJsonObject window(const QJsonObject& state) {
    return state.value(QLatin1String("window")).toObject();
}

}  // namespace

class TestSessionPeers : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void acceptedCallConnectsDirectly();
    void relayWhenTheDirectLinkIsBlocked();
    void serverRestartMidSession();
    void callKeysAndPolicy_data();
    void callKeysAndPolicy();
    void endings_data();
    void endings();
    void severalControllers();
    void primaryCallingAgainReplacesTheSession();
    void chatBothWays();
    void killedPeer();

private:
    QString url() const;
    // The relay as the namespaces reach it (the server listens on every address).
    bool relayInHub() {
        return server_.setRelayOverride({{"host", QLatin1String(NetnsFixture::kHubAddress)}});
    }
    // A peer process online in namespace `ns` ("a" or "b").
    std::unique_ptr<SessionPeerProcess> startPeer(const char* role, const char* ns,
                                                  const QStringList& extra = {});
    // Controller `ctl` calls `agent` with the password and both sessions start.
    bool connectPeers(SessionPeerProcess& ctl, SessionPeerProcess& agent,
                      const QString& mode = QStringLiteral("control"));
    // Controller `ctl` joins the session that `agent` hosts as an extra controller.
    bool joinPeers(SessionPeerProcess& ctl, SessionPeerProcess& agent);
    QList<QJsonObject> uploadsFrom(const QString& id);
    void shot(SessionPeerProcess& p, const QString& name);

    NetnsFixture net_;
    TestServerFixture server_;
    int serial_ = 0;
    int shots_ = 0;
    std::vector<std::unique_ptr<SessionPeerProcess>> peers_;
};

void TestSessionPeers::initTestCase() {
    const QString reason = NetnsFixture::unavailableReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    QVERIFY2(net_.setUp(), qPrintable(net_.error()));
    server_.setBindAddress(QStringLiteral("0.0.0.0"));
    server_.addCertificateIp(QString::fromLatin1(NetnsFixture::kHubAddress));
    QVERIFY2(server_.start({{"grants", QJsonArray{"grant-ok"}}}), qPrintable(server_.error()));
    server_.trustCa();
    QVERIFY(relayInHub());
    // No sound server: the viewer's player fails at once.
    qputenv("PULSE_SERVER", "unix:/nonexistent/vexora-test-pulse");
}

void TestSessionPeers::cleanupTestCase() {
    server_.stop();
    net_.tearDown();
}

void TestSessionPeers::init() {
    QVERIFY(net_.blockDirect(false));
}

void TestSessionPeers::cleanup() {
    for (auto& p : peers_)
        p->terminate();
    peers_.clear();
}

QString TestSessionPeers::url() const {
    return QStringLiteral("wss://%1:%2/ws")
        .arg(QLatin1String(NetnsFixture::kHubAddress))
        .arg(server_.wsPort());
}

std::unique_ptr<SessionPeerProcess> TestSessionPeers::startPeer(const char* role, const char* ns,
                                                                const QStringList& extra) {
    auto p = std::make_unique<SessionPeerProcess>();
    const bool agent = QLatin1String(role) == QLatin1String("agent");
    const QString id =
        QStringLiteral("%1%2").arg(agent ? 'B' : 'A').arg(++serial_, 8, 10, QLatin1Char('0'));
    p->start(id, QStringList{"--role", role, "--url", url()} + extra,
             QLatin1String(ns) == QLatin1String("a") ? net_.a() : net_.b());
    if (!p->waitOnline(kWaitMs))
        return nullptr;
    return p;
}

bool TestSessionPeers::connectPeers(SessionPeerProcess& ctl, SessionPeerProcess& agent,
                                    const QString& mode) {
    const int a0 = ctl.eventCount(), b0 = agent.eventCount();
    ctl.command(
        cmd("call",
            {{"peer", agent.id()}, {"mode", mode}, {"password", kPassword}, {"name", "值班员"}}));
    return !ctl.waitEvent("started", {}, a0, kWaitMs).isEmpty() &&
           !agent.waitEvent("started", {}, b0, kWaitMs).isEmpty();
}

bool TestSessionPeers::joinPeers(SessionPeerProcess& ctl, SessionPeerProcess& agent) {
    const int from = ctl.eventCount();
    ctl.command(cmd("call", {{"peer", agent.id()}, {"mode", "control"}, {"password", kPassword}}));
    return !ctl.waitEvent("started", {}, from, kWaitMs).isEmpty() && agent.waitFor([&] {
        return agent.logged(QStringLiteral("👥 %1 附加为第").arg(ctl.id()));
    });
}

QList<QJsonObject> TestSessionPeers::uploadsFrom(const QString& id) {
    QList<QJsonObject> out;
    for (const QJsonValue& v :
         server_.controlGet("/test/ws/log-uploads").value("log_uploads").toArray()) {
        if (v.toObject().value("from").toString() == id)
            out.append(v.toObject().value("message").toObject());
    }
    return out;
}

void TestSessionPeers::shot(SessionPeerProcess& p, const QString& name) {
    const int from = p.eventCount();
    p.command(
        cmd("shot",
            {{"name",
              QStringLiteral("peers-%1-%2").arg(++shots_, 2, 10, QLatin1Char('0')).arg(name)}}));
    p.waitEvent(
        "done", [](const QJsonObject& e) { return e.value("cmd").toString() == "shot"; }, from,
        kWaitMs);
}

void TestSessionPeers::acceptedCallConnectsDirectly() {
    auto agent = startPeer("agent", "b", {"--password", kPassword});
    auto ctl = startPeer("ctl", "a");
    QVERIFY(agent && ctl);
    QVERIFY(connectPeers(*ctl, *agent));
    QCOMPARE(ctl->eventsNamed("started").first().value("peer").toString(), agent->id());
    QCOMPARE(ctl->eventsNamed("started").first().value("name").toString(), QString());
    const QJsonObject hostStart = agent->eventsNamed("started").first();
    QCOMPARE(hostStart.value("peer").toString(), ctl->id());
    QCOMPARE(hostStart.value("name").toString(), QStringLiteral("值班员"));
    QCOMPARE(hostStart.value("mode").toString(), QStringLiteral("control"));

    const QJsonObject viewer = window(ctl->state());
    QCOMPARE(viewer.value("role").toInt(), 0);
    QVERIFY(viewer.value("visible").toBool());
    QCOMPARE(viewer.value("title").toString(), QStringLiteral("远程会话 — ") + agent->id());
    QCOMPARE(viewer.value("w").toInt(), 1280);
    QCOMPARE(viewer.value("h").toInt(), 720);
    const QJsonObject host = window(agent->state());
    QCOMPARE(host.value("role").toInt(), 1);
    QVERIFY(!host.value("visible").toBool());
    shot(*ctl, "viewer-shown");

    // Candidates went both ways through the server, and the link is direct.
    auto connected = [](const QJsonObject& s) {
        return window(s).value("p2p").toInt() == int(P2PState::Connected);
    };
    QVERIFY(connected(ctl->waitState(connected, kWaitMs)));
    QVERIFY(connected(agent->waitState(connected, kWaitMs)));
    QVERIFY(!window(ctl->state()).value("relay").toBool());
    QVERIFY(!window(agent->state()).value("relay").toBool());
    for (const auto& [from, to] : {std::pair{ctl.get(), agent.get()}, {agent.get(), ctl.get()}}) {
        bool ice = false;
        for (const QJsonObject& s : serverReceived(server_, from->id(), "signal"))
            ice |= s.value("kind").toString() == "ice" && s.value("to").toString() == to->id();
        QVERIFY2(ice, qPrintable(from->id()));
    }
}

void TestSessionPeers::relayWhenTheDirectLinkIsBlocked() {
    QVERIFY(net_.blockDirect(true));
    auto agent = startPeer("agent", "b", {"--password", kPassword});
    auto ctl = startPeer("ctl", "a");
    QVERIFY(agent && ctl);
    QVERIFY(connectPeers(*ctl, *agent));
    QVERIFY(ctl->logged(QStringLiteral("🛰 UDP 中继 %1:%2")
                            .arg(QLatin1String(NetnsFixture::kHubAddress))
                            .arg(server_.relayPort())));
    auto viaRelay = [](const QJsonObject& s) {
        return window(s).value("p2p").toInt() == int(P2PState::Connected) &&
               window(s).value("relay").toBool();
    };
    QVERIFY(viaRelay(ctl->waitState(viaRelay, kWaitMs)));
    QVERIFY(viaRelay(agent->waitState(viaRelay, kWaitMs)));
}

void TestSessionPeers::serverRestartMidSession() {
    auto agent = startPeer("agent", "b", {"--password", kPassword});
    auto ctl = startPeer("ctl", "a");
    QVERIFY(agent && ctl);
    QVERIFY(connectPeers(*ctl, *agent));
    auto direct = [](const QJsonObject& s) {
        return window(s).value("p2p").toInt() == int(P2PState::Connected) &&
               !window(s).value("relay").toBool();
    };
    QVERIFY(direct(ctl->waitState(direct, kWaitMs)));
    QVERIFY(direct(agent->waitState(direct, kWaitMs)));
    const int a0 = ctl->eventCount(), b0 = agent->eventCount();
    QVERIFY2(server_.restart(), qPrintable(server_.error()));
    QVERIFY(relayInHub());
    for (SessionPeerProcess* p : {ctl.get(), agent.get()}) {
        const int from = p == ctl.get() ? a0 : b0;
        QVERIFY(!p->waitEvent("offline", {}, from, kWaitMs).isEmpty());
        QVERIFY(!p->waitEvent("online", {}, from, kWaitMs).isEmpty());
        QVERIFY(QTest::qWaitFor([&] { return !server_.wsClient(p->id()).isEmpty(); }, kWaitMs));
    }
    // The session and its direct path did not notice.
    QVERIFY(direct(ctl->state()));
    QVERIFY(direct(agent->state()));
    QVERIFY(window(ctl->state()).value("visible").toBool());
    QVERIFY(ctl->eventsNamed("ended").isEmpty() && agent->eventsNamed("ended").isEmpty());
    ctl->command(cmd("chat", {{"text", "还在吗"}}));
    QVERIFY(agent->waitFor(
        [&] { return agent->logged(QStringLiteral("💬 %1: 还在吗").arg(ctl->id())); }));
    agent->command(cmd("notice", {{"text", "⚠ 重连后"}}));
    QVERIFY(ctl->waitState([](const QJsonObject& s) {
                   return window(s).value("chat_lines").toArray().size() == 2;
               })
                .value("window")
                .toObject()
                .value("chat_lines")
                .toArray()
                .last()
                .toString()
                .endsWith(QStringLiteral("[屏幕共享] ⚠ 重连后")));
    ctl->command(cmd("hangup", {{"reason", "after restart"}}));
    QCOMPARE(agent->waitEvent("ended", {}, 0, kWaitMs).value("reason").toString(),
             QStringLiteral("after restart"));
    QVERIFY(QTest::qWaitFor(
        [&] { return uploadsFrom(agent->id()).size() == 1 && uploadsFrom(ctl->id()).size() == 1; },
        kWaitMs));
}

void TestSessionPeers::callKeysAndPolicy_data() {
    QTest::addColumn<QStringList>("agentArgs");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("grant");
    QTest::addColumn<int>("ticket");
    QTest::addColumn<QString>("reason");  // empty: accepted
    QTest::newRow("password, no grant, no ticket")
        << QStringList{"--password", kPassword} << kPassword << "" << 0 << "";
    QTest::newRow("grant and ticket") << QStringList{} << ""
                                      << "grant-ok" << 7 << "";
    QTest::newRow("switch off beats authorisation")
        << QStringList{"--deny", "--password", kPassword} << kPassword << "grant-ok" << 0
        << "denied_by_user";
    QTest::newRow("no fixed password refuses an empty one") << QStringList{} << ""
                                                            << "" << 0 << "wrong_password";
    QTest::newRow("wrong password") << QStringList{"--password", kPassword} << "pw-9"
                                    << "" << 0 << "wrong_password";
}

void TestSessionPeers::callKeysAndPolicy() {
    QFETCH(QStringList, agentArgs);
    QFETCH(QString, password);
    QFETCH(QString, grant);
    QFETCH(int, ticket);
    QFETCH(QString, reason);
    auto agent = startPeer("agent", "b", agentArgs);
    auto ctl = startPeer("ctl", "a");
    QVERIFY(agent && ctl);
    ctl->command(cmd("call", {{"peer", agent->id()},
                              {"mode", "view"},
                              {"password", password},
                              {"name", "op"},
                              {"grant", grant},
                              {"ticket", ticket}}));
    const QJsonObject outcome =
        ctl->waitEvent(reason.isEmpty() ? "started" : "rejected", {}, 0, kWaitMs);
    QVERIFY(!outcome.isEmpty());
    if (!reason.isEmpty())
        QCOMPARE(outcome.value("reason").toString(), reason);
    const QJsonObject call = serverReceived(server_, ctl->id(), "call").first();
    QCOMPARE(call.contains("grant"), !grant.isEmpty());
    QCOMPARE(call.contains("ticket_id"), ticket > 0);
    if (ticket > 0)
        QVERIFY(call.value("ticket_id").isDouble() && call.value("ticket_id").toInt() == ticket);
    QVERIFY(agent->logged(
        QStringLiteral("📞 来电 %1(op)mode=view authz=%2 → %3")
            .arg(ctl->id(), grant.isEmpty() ? "否" : "是", reason.isEmpty() ? "接受" : reason)));

    // Whoever calls the controller is refused, and the controller logs nothing of it.
    SignalPeer caller(QStringLiteral("Z%1").arg(serial_, 8, 10, QLatin1Char('0')));
    QVERIFY(caller.connectTo(server_));
    caller.send("call",
                {{"to", ctl->id()}, {"mode", "control"}, {"call_id", "1"}, {"grant", "grant-ok"}});
    QCOMPARE(caller.waitFor("call_response").value("reason").toString(),
             QStringLiteral("denied_by_user"));
    QVERIFY(!ctl->logged(QStringLiteral("来电")));
}

void TestSessionPeers::endings_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("closer");  // "ctl" or "agent"
    QTest::addColumn<QString>("how");     // "close" or "hangup"
    QTest::addColumn<QString>("reason");  // hang-up reason
    QTest::addColumn<QString>("byeReason");
    QTest::addColumn<QString>("ctlEnded");
    QTest::addColumn<QString>("agentEnded");
    QTest::newRow("viewer closed") << "control"
                                   << "ctl"
                                   << "close"
                                   << ""
                                   << "controller_closed"
                                   << "controller_closed"
                                   << "controller_closed";
    QTest::newRow("controller hangs up") << "view"
                                         << "ctl"
                                         << "hangup"
                                         << "x"
                                         << "x"
                                         << "controller_closed"
                                         << "x";
    QTest::newRow("host closed") << "control"
                                 << "agent"
                                 << "close"
                                 << ""
                                 << "controlled_ended"
                                 << "controlled_ended"
                                 << "controlled_ended";
    QTest::newRow("bye without reason") << "file"
                                        << "ctl"
                                        << "hangup"
                                        << ""
                                        << ""
                                        << ""
                                        << "bye";
}

void TestSessionPeers::endings() {
    QFETCH(QString, mode);
    QFETCH(QString, closer);
    QFETCH(QString, how);
    QFETCH(QString, reason);
    QFETCH(QString, byeReason);
    QFETCH(QString, ctlEnded);
    QFETCH(QString, agentEnded);
    auto agent = startPeer("agent", "b", {"--password", kPassword});
    auto ctl = startPeer("ctl", "a");
    QVERIFY(agent && ctl);
    QVERIFY(connectPeers(*ctl, *agent, mode));
    const QString callId = ctl->state().value("call").toString();
    SessionPeerProcess& c = closer == QLatin1String("ctl") ? *ctl : *agent;
    SessionPeerProcess& other = closer == QLatin1String("ctl") ? *agent : *ctl;
    c.command(how == QLatin1String("close") ? cmd("close") : cmd("hangup", {{"reason", reason}}));
    QCOMPARE(ctl->waitEvent("ended", {}, 0, kWaitMs).value("reason").toString(), ctlEnded);
    QCOMPARE(agent->waitEvent("ended", {}, 0, kWaitMs).value("reason").toString(), agentEnded);
    // A second close or hang-up sends nothing.
    c.command(how == QLatin1String("close") ? cmd("close") : cmd("hangup", {{"reason", "again"}}));
    c.waitEvent(
        "done", [](const QJsonObject&) { return true; }, c.eventCount() - 1, kWaitMs);
    QVERIFY(QTest::qWaitFor(
        [&] { return uploadsFrom(ctl->id()).size() == 1 && uploadsFrom(agent->id()).size() == 1; },
        kWaitMs));
    const QList<QJsonObject> byes = serverReceived(server_, c.id(), "bye");
    QCOMPARE(byes.size(), 1);
    QCOMPARE(byes.first().value("to").toString(), other.id());
    QCOMPARE(byes.first().value("call_id").toString(), callId);
    QCOMPARE(byes.first().value("reason").toString(), byeReason);
    QVERIFY(serverReceived(server_, other.id(), "bye").isEmpty());
    // Each side's upload: its header, only the session's lines, the end line last.
    for (SessionPeerProcess* p : {ctl.get(), agent.get()}) {
        const bool isAgent = p == agent.get();
        const QString log = uploadsFrom(p->id()).first().value("log").toString();
        const QString header =
            QStringLiteral("### Vexora session log | role=%1 | self=%2 | peer=%3 | call=%4\n")
                .arg(isAgent ? "controlled" : "controller", p->id(),
                     isAgent ? ctl->id() : agent->id(), callId);
        QVERIFY2(log.startsWith(header), qPrintable(log.left(300)));
        QVERIFY(!log.contains(QStringLiteral("websocket open")));
        const QStringList lines = log.mid(header.size()).split('\n', Qt::SkipEmptyParts);
        QVERIFY2(lines.last().endsWith(QStringLiteral("⌛ 会话结束: ") +
                                       (isAgent ? agentEnded : ctlEnded)),
                 qPrintable(lines.last()));
        if (mode != QLatin1String("file"))
            QVERIFY(log.contains(QStringLiteral("[P2P] UDP bound on port")));
    }
}

void TestSessionPeers::severalControllers() {
    auto agent = startPeer("agent", "b", {"--password", kPassword});
    QVERIFY(agent);
    std::vector<std::unique_ptr<SessionPeerProcess>> c;
    for (int i = 0; i < 5; ++i) {
        c.push_back(startPeer("ctl", "a"));
        QVERIFY(c.back());
    }
    QVERIFY(connectPeers(*c[0], *agent));
    for (int i = 1; i < 4; ++i) {
        const int from = c[i]->eventCount();
        c[i]->command(cmd("call", {{"peer", agent->id()},
                                   {"mode", i == 2 ? "view" : "control"},
                                   {"password", kPassword}}));
        QVERIFY(!c[i]->waitEvent("started", {}, from, kWaitMs).isEmpty());
        QVERIFY(agent->waitFor([&] {
            return agent->logged(
                QStringLiteral("👥 %1 附加为第 %2 个控制端").arg(c[i]->id()).arg(i + 1));
        }));
    }
    QCOMPARE(agent->eventsNamed("started").size(), 1);
    c[4]->command(
        cmd("call", {{"peer", agent->id()}, {"mode", "control"}, {"password", kPassword}}));
    QCOMPARE(c[4]->waitEvent("rejected", {}, 0, kWaitMs).value("reason").toString(),
             QStringLiteral("too_many_controllers"));
    // An extra that calls again keeps one place: its session is replaced on its side.
    const int again = c[2]->eventCount();
    c[2]->command(
        cmd("call", {{"peer", agent->id()}, {"mode", "control"}, {"password", kPassword}}));
    QCOMPARE(c[2]->waitEvent("ended", {}, again, kWaitMs).value("reason").toString(),
             QStringLiteral("replaced"));
    QVERIFY(!c[2]->waitEvent("started", {}, again, kWaitMs).isEmpty());
    QCOMPARE(window(agent->state()).value("controllers").toInt(), 3);
    // A file call adds a channel beside the session.
    c[4]->command(cmd("call", {{"peer", agent->id()}, {"mode", "file"}, {"password", kPassword}}));
    QVERIFY(!c[4]->waitEvent("started", {}, 0, kWaitMs).isEmpty());
    QCOMPARE(agent->waitState([](const QJsonObject& s) { return s.value("files").toInt() == 1; })
                 .value("files")
                 .toInt(),
             1);
    // An extra's bye keeps the session; the primary's promotes the first extra.
    c[1]->command(cmd("hangup", {{"reason", "done"}}));
    QCOMPARE(agent
                 ->waitState([](const QJsonObject& s) {
                     return window(s).value("controllers").toInt() == 2;
                 })
                 .value("peer")
                 .toString(),
             c[0]->id());
    c[0]->command(cmd("hangup", {{"reason", "done"}}));
    const QJsonObject promoted = agent->waitState(
        [&](const QJsonObject& s) { return s.value("peer").toString() == c[2]->id(); });
    QCOMPARE(promoted.value("peer").toString(), c[2]->id());
    QCOMPARE(window(promoted).value("title").toString(),
             QStringLiteral("远程会话 — ") + c[2]->id());
    QVERIFY(agent->eventsNamed("ended").isEmpty());
    // Closing the host now: one bye to the remaining extra, then the primary.
    agent->command(cmd("close"));
    QVERIFY(!agent->waitEvent("ended", {}, 0, kWaitMs).isEmpty());
    QVERIFY(QTest::qWaitFor([&] { return uploadsFrom(agent->id()).size() == 1; }, kWaitMs));
    QStringList byes;
    for (const QJsonObject& b : serverReceived(server_, agent->id(), "bye"))
        byes << b.value("to").toString();
    QCOMPARE(byes, (QStringList{c[3]->id(), c[2]->id()}));
    for (int i : {2, 3})
        QCOMPARE(c[i]->waitEvent("ended",
                                 [](const QJsonObject& e) {
                                     return e.value("reason").toString() == "controlled_ended";
                                 })
                     .value("reason")
                     .toString(),
                 QStringLiteral("controlled_ended"));
    for (auto& p : c)
        peers_.push_back(std::move(p));
}

void TestSessionPeers::primaryCallingAgainReplacesTheSession() {
    auto agent = startPeer("agent", "b", {"--password", kPassword});
    auto p = startPeer("ctl", "a");
    auto q = startPeer("ctl", "a");
    QVERIFY(agent && p && q);
    QVERIFY(connectPeers(*p, *agent));
    QVERIFY(joinPeers(*q, *agent));
    const int from = p->eventCount();
    p->command(cmd("call", {{"peer", agent->id()}, {"mode", "view"}, {"password", kPassword}}));
    QCOMPARE(agent->waitEvent("ended", {}, 0, kWaitMs).value("reason").toString(),
             QStringLiteral("replaced"));
    QVERIFY(!p->waitEvent("started", {}, from, kWaitMs).isEmpty());
    // The extra was told; the primary was not.
    QCOMPARE(q->waitEvent("ended", {}, 0, kWaitMs).value("reason").toString(),
             QStringLiteral("controlled_ended"));
    QStringList byes;
    for (const QJsonObject& b : serverReceived(server_, agent->id(), "bye"))
        byes << b.value("to").toString();
    QCOMPARE(byes, QStringList{q->id()});
    QCOMPARE(agent->eventsNamed("started").size(), 2);
    QCOMPARE(agent->state().value("mode").toString(), QStringLiteral("view"));
    peers_.push_back(std::move(q));
}

void TestSessionPeers::chatBothWays() {
    auto agent = startPeer("agent", "b", {"--password", kPassword});
    auto ctl = startPeer("ctl", "a");
    auto extra = startPeer("ctl", "a");
    QVERIFY(agent && ctl && extra);
    QVERIFY(connectPeers(*ctl, *agent));
    QVERIFY(joinPeers(*extra, *agent));
    // The host's warning opens the operator's chat; plain lines stay on the host.
    agent->command(cmd("notice", {{"text", "ℹ 仅本地"}}));
    agent->command(cmd("notice", {{"text", "⚠ <b>音频</b> 不可用"}}));
    const QJsonObject shown = ctl->waitState(
        [](const QJsonObject& s) { return window(s).value("chat_visible").toBool(); });
    const QJsonArray lines = window(shown).value("chat_lines").toArray();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().toString().endsWith(agent->id() +
                                               QStringLiteral(": [屏幕共享] ⚠ <b>音频</b> 不可用")),
             qPrintable(lines.first().toString()));
    shot(*ctl, "chat-opened");
    QVERIFY(!window(extra->state()).contains("chat_visible"));
    // The operator's message reaches the agent's log; blanks are not sent.
    ctl->command(cmd("chat", {{"text", "   "}}));
    ctl->command(cmd("chat", {{"text", "  重启一下 <i>好吗</i>  "}}));
    QVERIFY(agent->waitFor([&] {
        return agent->logged(QStringLiteral("💬 %1: 重启一下 <i>好吗</i>").arg(ctl->id()));
    }));
    QStringList texts;
    for (const QJsonObject& m : serverReceived(server_, ctl->id(), "push_msg"))
        texts << m.value("text").toString();
    QCOMPARE(texts, QStringList{"重启一下 <i>好吗</i>"});
    // Typed while signalling is down: kept in the input, with a reason.
    server_.controlPost("/test/ws/drop", {{"device_id", ctl->id()}, {"mode", "abort"}});
    QVERIFY(!ctl->waitEvent("offline", {}, 0, kWaitMs).isEmpty());
    ctl->command(cmd("chat", {{"text", "稍后"}}));
    const QJsonObject kept = window(ctl->state());
    QCOMPARE(kept.value("chat_input").toString(), QStringLiteral("稍后"));
    QCOMPARE(kept.value("status").toString(), QStringLiteral("信令未连接，消息未发送"));
    QCOMPARE(kept.value("chat_lines").toArray().size(), 2);
    shot(*ctl, "chat-kept");
    peers_.push_back(std::move(extra));
}

void TestSessionPeers::killedPeer() {
    auto agent = startPeer("agent", "b", {"--password", kPassword});
    auto ctl = startPeer("ctl", "a");
    QVERIFY(agent && ctl);
    QVERIFY(connectPeers(*ctl, *agent));
    const QString agentId = agent->id();
    agent->kill();
    // The survivor stays in its session until it hangs up, then says bye and uploads.
    QVERIFY(QTest::qWaitFor([&] { return server_.wsClient(agentId).isEmpty(); }, kWaitMs));
    QVERIFY(ctl->state().value("in_session").toBool());
    QVERIFY(window(ctl->state()).value("visible").toBool());
    ctl->command(cmd("hangup", {{"reason", "peer_gone"}}));
    QCOMPARE(ctl->waitEvent("ended", {}, 0, kWaitMs).value("reason").toString(),
             QStringLiteral("controller_closed"));
    QVERIFY(QTest::qWaitFor([&] { return uploadsFrom(ctl->id()).size() == 1; }, kWaitMs));
    QCOMPARE(serverReceived(server_, ctl->id(), "bye").size(), 1);
    // The agent comes back under its id and takes a new call.
    auto again = std::make_unique<SessionPeerProcess>();
    again->start(agentId, {"--role", "agent", "--url", url(), "--password", kPassword}, net_.b());
    QVERIFY(again->waitOnline(kWaitMs));
    QVERIFY(connectPeers(*ctl, *again));
    peers_.push_back(std::move(again));
}

VEXORA_TEST_DESKTOP_MAIN(TestSessionPeers)
#include "tst_SessionPeers.moc"
