// Session peer processes in network namespaces a and b on one X desktop (Xvfb
// with openbox), talking through the test server in the hub namespace: calls
// and the access policy, the ends of sessions with their log uploads, several
// controllers and chat.
#include "core/p2p/P2PState.h"
#include "tests/session/fixtures/PeersFixture.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/support/DesktopFixture.h"

#include <QJsonArray>
#include <QtTest>

#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

// Why a controller did not end: its events, what its own log says of byes
// (the signalling client logs each one it receives, with its call id), whether
// it still answers and what session it holds, and the host's byes as sent.
QString endDiagnostics(SessionPeerProcess& p, TestServerFixture& server, const QString& host) {
    // Everything goes into one space-joined string so that a single QFAIL message carries all of
    // it.
    QStringList seen;
    // Only events other than log, state and done are kept, each as name:reason; an ended event
    // with reason replaced becomes "ended:replaced", and an event with no reason leaves a trailing
    // colon.
    for (const QJsonObject& e : p.events()) {
        const QString name = e.value("ev").toString();
        if (name != "log" && name != "state" && name != "done")
            seen << name + ':' + e.value("reason").toString();
    }
    // If the log cannot be opened, nothing from it is added and the rest is still gathered.
    QFile log(p.logPath());
    if (log.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : log.readAll().split('\n')) {
            // The match is a case-sensitive substring test on raw bytes, so any line containing
            // "bye" anywhere is quoted whole.
            if (line.contains("bye"))
                seen << "log[" + QString::fromUtf8(line) + ']';
        }
    }
    // An empty state object is reported as no answer rather than as a session that is not running.
    const QJsonObject now = p.state();
    seen << (now.isEmpty() ? QStringLiteral("state: no answer")
                           : QStringLiteral("state: in_session=%1 peer=%2 call=%3")
                                 .arg(now.value("in_session").toBool())
                                 .arg(now.value("peer").toString(), now.value("call").toString()));
    // These are the host's byes as the server recorded them, each printed as compact JSON, so a
    // bye that was sent can be told from one that never left the host.
    for (const QJsonObject& b : serverReceived(server, host, "bye"))
        seen << QString::fromUtf8(QJsonDocument(b).toJson(QJsonDocument::Compact));
    return seen.join(' ');
}

}  // namespace

// Every case shares the one fixture f_; the peers each case starts are its own locals unless
// handed to f_.keep.
class TestSessionPeers : public QObject {
    Q_OBJECT
private slots:
    // The fixture is set up once for the whole class and torn down once in cleanupTestCase.
    void initTestCase() { VEXORA_SET_UP_OR_SKIP(f_); }
    void cleanupTestCase() { f_.tearDown(); }
    // A case fails at once if beforeCase does not succeed; afterCase runs after every case,
    // including a failed one.
    void init() { QVERIFY(f_.beforeCase()); }
    void cleanup() { f_.afterCase(); }
    void acceptedCallConnectsDirectly();
    void callKeysAndPolicy_data();
    void callKeysAndPolicy();
    void endings_data();
    void endings();
    void severalControllers();
    void primaryCallingAgainReplacesTheSession();
    void chatBothWays();

private:
    PeersFixture f_;
};

void TestSessionPeers::acceptedCallConnectsDirectly() {
    // The host gets a fixed password on namespace b, and the controller runs on namespace a.
    auto agent = f_.startPeer("agent", "b", {"--password", kPeerPassword});
    auto ctl = f_.startPeer("ctl", "a");
    QVERIFY(agent && ctl);
    QVERIFY(f_.connectPeers(*ctl, *agent));
    // The controller's started event names the agent and has an empty name, while the host's names
    // the controller; this case passes no name, so 值班员 comes from connectPeers or the peer's
    // defaults.
    QCOMPARE(ctl->eventsNamed("started").first().value("peer").toString(), agent->id());
    QCOMPARE(ctl->eventsNamed("started").first().value("name").toString(), QString());
    const QJsonObject hostStart = agent->eventsNamed("started").first();
    QCOMPARE(hostStart.value("peer").toString(), ctl->id());
    QCOMPARE(hostStart.value("name").toString(), QStringLiteral("值班员"));
    // No mode is passed to connectPeers here, and the host reports control.
    QCOMPARE(hostStart.value("mode").toString(), QStringLiteral("control"));

    // As shown when the session started: the first picture refits the window.
    const QJsonObject viewer = ctl->eventsNamed("started").first().value("window").toObject();
    // The controller's window reports role 0 at 1280x720 and is visible; the host's window reports
    // role 1 and stays hidden.
    QCOMPARE(viewer.value("role").toInt(), 0);
    QVERIFY(viewer.value("visible").toBool());
    // The host's "monitors" notice may already have added its screen's name.
    QVERIFY2(
        viewer.value("title").toString().startsWith(QStringLiteral("远程会话 — ") + agent->id()),
        qPrintable(viewer.value("title").toString()));
    QCOMPARE(viewer.value("w").toInt(), 1280);
    QCOMPARE(viewer.value("h").toInt(), 720);
    const QJsonObject host = peerWindow(agent->state());
    QCOMPARE(host.value("role").toInt(), 1);
    QVERIFY(!host.value("visible").toBool());
    f_.shot(*ctl, "viewer-shown");

    // Candidates went both ways through the server, and the link is direct.
    auto connected = [](const QJsonObject& s) {
        return peerWindow(s).value("p2p").toInt() == int(P2PState::Connected);
    };
    // Re-applying the predicate to what waitState returns makes a timeout fail here rather than
    // pass on a stale state.
    QVERIFY(connected(ctl->waitState(connected, kPeerWaitMs)));
    QVERIFY(connected(agent->waitState(connected, kPeerWaitMs)));
    // A relay flag of false on both sides is what makes the link direct and not relayed.
    QVERIFY(!peerWindow(ctl->state()).value("relay").toBool());
    QVERIFY(!peerWindow(agent->state()).value("relay").toBool());
    // Both directions are checked, controller to agent and agent to controller.
    for (const auto& [from, to] : {std::pair{ctl.get(), agent.get()}, {agent.get(), ctl.get()}}) {
        bool ice = false;
        // The |= keeps any earlier match, so one ice signal addressed to the other side is enough;
        // on failure the message names the sender.
        for (const QJsonObject& s : serverReceived(f_.server(), from->id(), "signal"))
            ice |= s.value("kind").toString() == "ice" && s.value("to").toString() == to->id();
        QVERIFY2(ice, qPrintable(from->id()));
    }
}

void TestSessionPeers::callKeysAndPolicy_data() {
    // A ticket of 0 means none is sent.
    QTest::addColumn<QStringList>("agentArgs");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("grant");
    QTest::addColumn<int>("ticket");
    QTest::addColumn<QString>("reason");  // empty: accepted
    // The second row's agent has no password, yet the call is accepted on grant and ticket alone.
    QTest::newRow("password, no grant, no ticket")
        << QStringList{"--password", kPeerPassword} << kPeerPassword << "" << 0 << "";
    QTest::newRow("grant and ticket") << QStringList{} << ""
                                      << "grant-ok" << 7 << "";
    // The --deny switch rejects the call even with the right password and a grant.
    QTest::newRow("switch off beats authorisation")
        << QStringList{"--deny", "--password", kPeerPassword} << kPeerPassword << "grant-ok" << 0
        << "denied_by_user";
    // With no --password and no grant, an empty password is refused as wrong, not accepted.
    QTest::newRow("no fixed password refuses an empty one") << QStringList{} << ""
                                                            << "" << 0 << "wrong_password";
    QTest::newRow("wrong password") << QStringList{"--password", kPeerPassword} << "pw-9"
                                    << "" << 0 << "wrong_password";
}

void TestSessionPeers::callKeysAndPolicy() {
    QFETCH(QStringList, agentArgs);
    QFETCH(QString, password);
    QFETCH(QString, grant);
    QFETCH(int, ticket);
    QFETCH(QString, reason);
    auto agent = f_.startPeer("agent", "b", agentArgs);
    auto ctl = f_.startPeer("ctl", "a");
    QVERIFY(agent && ctl);
    // Every field is always put in the command; the checks below show that an empty grant and a
    // zero ticket are dropped before the call reaches the server.
    ctl->command(peerCommand("call", {{"peer", agent->id()},
                                      {"mode", "view"},
                                      {"password", password},
                                      {"name", "op"},
                                      {"grant", grant},
                                      {"ticket", ticket}}));
    // With an empty reason the case waits for started, otherwise for rejected; offset 0 searches
    // all events since the process started.
    const QJsonObject outcome =
        ctl->waitEvent(reason.isEmpty() ? "started" : "rejected", {}, 0, kPeerWaitMs);
    QVERIFY(!outcome.isEmpty());
    if (!reason.isEmpty())
        QCOMPARE(outcome.value("reason").toString(), reason);
    // Only one call is made per case, so the first one the server recorded is this one.
    const QJsonObject call = serverReceived(f_.server(), ctl->id(), "call").first();
    QCOMPARE(call.contains("grant"), !grant.isEmpty());
    QCOMPARE(call.contains("ticket_id"), ticket > 0);
    // In the "grant and ticket" row the call carries ticket_id 7 as a JSON number, not a string.
    if (ticket > 0)
        QVERIFY(call.value("ticket_id").isDouble() && call.value("ticket_id").toInt() == ticket);
    // The flag reads 是 only when a grant was passed, and the outcome is 接受 or the reject reason;
    // the wrong-password row expects "… mode=view authz=否 → wrong_password".
    QVERIFY(agent->logged(
        QStringLiteral("📞 来电 %1(op)mode=view authz=%2 → %3")
            .arg(ctl->id(), grant.isEmpty() ? "否" : "是", reason.isEmpty() ? "接受" : reason)));

    // Whoever calls the controller is refused, and the controller logs nothing of it.
    SignalPeer caller(QStringLiteral("Z") + ctl->id().mid(1));
    QVERIFY(caller.connectTo(f_.server()));
    caller.send("call",
                {{"to", ctl->id()}, {"mode", "control"}, {"call_id", "1"}, {"grant", "grant-ok"}});
    // Even with grant-ok the controller answers denied_by_user.
    QCOMPARE(caller.waitFor("call_response").value("reason").toString(),
             QStringLiteral("denied_by_user"));
    // The incoming-call marker the host logged above must never appear in the controller's log.
    QVERIFY(!ctl->logged(QStringLiteral("来电")));
}

void TestSessionPeers::endings_data() {
    QTest::addColumn<QString>("mode");
    // closer is the side that ends the session, and how is the way it does so.
    QTest::addColumn<QString>("closer");  // "ctl" or "agent"
    QTest::addColumn<QString>("how");     // "close" or "hangup"
    QTest::addColumn<QString>("reason");  // hang-up reason
    // byeReason is the reason in the closer's single bye; ctlEnded and agentEnded are each side's
    // ended reason.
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
    // A hang-up reason travels in the bye and becomes the host's ended reason, while the
    // controller still ends with controller_closed.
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
    // In file mode a hang-up with no reason sends a bye with an empty reason; the controller ends
    // with an empty reason and the host with "bye".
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
    auto agent = f_.startPeer("agent", "b", {"--password", kPeerPassword});
    auto ctl = f_.startPeer("ctl", "a");
    QVERIFY(agent && ctl);
    QVERIFY(f_.connectPeers(*ctl, *agent, mode));
    // The call id is read while the session is live; it is checked below against the bye and the
    // log header.
    const QString callId = ctl->state().value("call").toString();
    // c is the closing side and other is the far side, which must send no bye of its own.
    SessionPeerProcess& c = closer == QLatin1String("ctl") ? *ctl : *agent;
    SessionPeerProcess& other = closer == QLatin1String("ctl") ? *agent : *ctl;
    c.command(how == QLatin1String("close") ? peerCommand("close")
                                            : peerCommand("hangup", {{"reason", reason}}));
    QCOMPARE(ctl->waitEvent("ended", {}, 0, kPeerWaitMs).value("reason").toString(), ctlEnded);
    QCOMPARE(agent->waitEvent("ended", {}, 0, kPeerWaitMs).value("reason").toString(), agentEnded);
    // A second close or hang-up sends nothing.
    c.command(how == QLatin1String("close") ? peerCommand("close")
                                            : peerCommand("hangup", {{"reason", "again"}}));
    // Starting from the last event already seen, this waits for done so the repeat has been
    // handled before the byes are counted.
    c.waitEvent(
        "done", [](const QJsonObject&) { return true; }, c.eventCount() - 1, kPeerWaitMs);
    // Exactly one log upload per side is awaited, which also shows the repeat did not upload
    // again.
    QVERIFY(QTest::qWaitFor(
        [&] {
            return f_.uploadsFrom(ctl->id()).size() == 1 && f_.uploadsFrom(agent->id()).size() == 1;
        },
        kPeerWaitMs));
    // Exactly one bye, to the far side, carrying the session's call id and the table's reason.
    const QList<QJsonObject> byes = serverReceived(f_.server(), c.id(), "bye");
    QCOMPARE(byes.size(), 1);
    QCOMPARE(byes.first().value("to").toString(), other.id());
    QCOMPARE(byes.first().value("call_id").toString(), callId);
    QCOMPARE(byes.first().value("reason").toString(), byeReason);
    QVERIFY(serverReceived(f_.server(), other.id(), "bye").isEmpty());
    // Each side's upload: its header, only the session's lines, the end line last.
    for (SessionPeerProcess* p : {ctl.get(), agent.get()}) {
        const bool isAgent = p == agent.get();
        const QString log = f_.uploadsFrom(p->id()).first().value("log").toString();
        // For the agent this reads "### Vexora session log | role=controlled | self=<agent id> |
        // peer=<ctl id> | call=<call id>".
        const QString header =
            QStringLiteral("### Vexora session log | role=%1 | self=%2 | peer=%3 | call=%4\n")
                .arg(isAgent ? "controlled" : "controller", p->id(),
                     isAgent ? ctl->id() : agent->id(), callId);
        QVERIFY2(log.startsWith(header), qPrintable(log.left(300)));
        // The line for the signalling connection opening comes before the session, so its absence
        // shows that earlier lines were cut.
        QVERIFY(!log.contains(QStringLiteral("websocket open")));
        // SkipEmptyParts keeps a trailing newline from leaving an empty last line.
        const QStringList lines = log.mid(header.size()).split('\n', Qt::SkipEmptyParts);
        // In the reasonless file row the controller's last line ends with "⌛ 会话结束: " followed by
        // nothing.
        QVERIFY2(lines.last().endsWith(QStringLiteral("⌛ 会话结束: ") +
                                       (isAgent ? agentEnded : ctlEnded)),
                 qPrintable(lines.last()));
        // Only call modes other than file are expected to bind a P2P port, so file mode skips this
        // check.
        if (mode != QLatin1String("file"))
            QVERIFY(log.contains(QStringLiteral("[P2P] UDP bound on port")));
    }
}

void TestSessionPeers::severalControllers() {
    auto agent = f_.startPeer("agent", "b", {"--password", kPeerPassword});
    QVERIFY(agent);
    std::vector<std::unique_ptr<SessionPeerProcess>> c;
    for (int i = 0; i < 5; ++i) {
        // c[0] becomes the primary, c[1] to c[3] become extras and c[4] is the one turned away.
        c.push_back(f_.startPeer("ctl", "a"));
        QVERIFY(c.back());
    }
    QVERIFY(f_.connectPeers(*c[0], *agent));
    for (int i = 1; i < 4; ++i) {
        // Events already present are skipped, so an earlier started event cannot satisfy the wait.
        const int from = c[i]->eventCount();
        c[i]->command(peerCommand("call", {{"peer", agent->id()},
                                           {"mode", i == 2 ? "view" : "control"},
                                           {"password", kPeerPassword}}));
        QVERIFY(!c[i]->waitEvent("started", {}, from, kPeerWaitMs).isEmpty());
        QVERIFY(agent->waitFor([&] {
            // The host counts controllers from 1 with the primary first, so c[1] is logged as the
            // 2nd and c[3] as the 4th.
            return agent->logged(
                QStringLiteral("👥 %1 附加为第 %2 个控制端").arg(c[i]->id()).arg(i + 1));
        }));
    }
    // Extras attach without a new started event on the host.
    QCOMPARE(agent->eventsNamed("started").size(), 1);
    c[4]->command(peerCommand(
        "call", {{"peer", agent->id()}, {"mode", "control"}, {"password", kPeerPassword}}));
    // With the primary and three extras attached, a fifth control call is refused.
    QCOMPARE(c[4]->waitEvent("rejected", {}, 0, kPeerWaitMs).value("reason").toString(),
             QStringLiteral("too_many_controllers"));
    // An extra that calls again keeps one place: its session is replaced on its side.
    const int again = c[2]->eventCount();
    c[2]->command(peerCommand(
        "call", {{"peer", agent->id()}, {"mode", "control"}, {"password", kPeerPassword}}));
    // c[2]'s own session ends as replaced and starts again, both after the index taken before its
    // call.
    QCOMPARE(c[2]->waitEvent("ended", {}, again, kPeerWaitMs).value("reason").toString(),
             QStringLiteral("replaced"));
    QVERIFY(!c[2]->waitEvent("started", {}, again, kPeerWaitMs).isEmpty());
    // The host's count reads 3 here, so c[2] calling again did not raise it.
    QCOMPARE(peerWindow(agent->state()).value("controllers").toInt(), 3);
    // A file call adds a channel beside the session.
    c[4]->command(peerCommand(
        "call", {{"peer", agent->id()}, {"mode", "file"}, {"password", kPeerPassword}}));
    QVERIFY(!c[4]->waitEvent("started", {}, 0, kPeerWaitMs).isEmpty());
    QCOMPARE(agent->waitState([](const QJsonObject& s) { return s.value("files").toInt() == 1; })
                 .value("files")
                 .toInt(),
             1);
    // An extra's bye keeps the session; the primary's promotes the first extra.
    c[1]->command(peerCommand("hangup", {{"reason", "done"}}));
    QCOMPARE(agent
                 ->waitState([](const QJsonObject& s) {
                     return peerWindow(s).value("controllers").toInt() == 2;
                 })
                 .value("peer")
                 .toString(),
             c[0]->id());
    // Once the primary leaves, c[2] is promoted ahead of c[3] and the window title follows it, but
    // the host emits no ended event.
    c[0]->command(peerCommand("hangup", {{"reason", "done"}}));
    const QJsonObject promoted = agent->waitState(
        [&](const QJsonObject& s) { return s.value("peer").toString() == c[2]->id(); });
    QCOMPARE(promoted.value("peer").toString(), c[2]->id());
    QCOMPARE(peerWindow(promoted).value("title").toString(),
             QStringLiteral("远程会话 — ") + c[2]->id());
    QVERIFY(agent->eventsNamed("ended").isEmpty());
    // Closing the host now: one bye to the remaining extra, then the primary,
    // then the file channel.
    agent->command(peerCommand("close"));
    QVERIFY(!agent->waitEvent("ended", {}, 0, kPeerWaitMs).isEmpty());
    // The host's upload is awaited before the byes are read.
    QVERIFY(QTest::qWaitFor([&] { return f_.uploadsFrom(agent->id()).size() == 1; }, kPeerWaitMs));
    QStringList byes;
    for (const QJsonObject& b : serverReceived(f_.server(), agent->id(), "bye"))
        byes << b.value("to").toString();
    QCOMPARE(byes, (QStringList{c[3]->id(), c[2]->id(), c[4]->id()}));
    // On a loaded machine the extras' ends came up to 25 s after the host's;
    // traced, the time went to processes waiting for a CPU, not to one step.
    // Waited for as long as any other step; when one never comes, what tells
    // a lost or ignored bye from a stuck controller is printed.
    QElapsedTimer sinceClose;
    sinceClose.start();
    // The waits run one after another, so the time logged for c[3] and c[4] includes the earlier
    // waits; each searches all of that peer's events from index 0.
    for (int i : {2, 3, 4}) {
        const QJsonObject ended = c[i]->waitEvent(
            "ended",
            [](const QJsonObject& e) { return e.value("reason").toString() == "controlled_ended"; },
            0, kPeerWaitMs);
        if (ended.isEmpty())
            QFAIL(qPrintable(c[i]->id() + ": " + endDiagnostics(*c[i], f_.server(), agent->id())));
        qInfo("%s ended %lld ms after the host's end was seen", qPrintable(c[i]->id()),
              sinceClose.elapsed());
    }
    // The controllers are handed to the fixture instead of being destroyed when the case returns.
    for (auto& p : c)
        f_.keep(std::move(p));
}

void TestSessionPeers::primaryCallingAgainReplacesTheSession() {
    auto agent = f_.startPeer("agent", "b", {"--password", kPeerPassword});
    auto p = f_.startPeer("ctl", "a");
    auto q = f_.startPeer("ctl", "a");
    QVERIFY(agent && p && q);
    QVERIFY(f_.connectPeers(*p, *agent));
    // p is the primary and q an extra joined beside it.
    QVERIFY(f_.joinPeers(*q, *agent));
    const int from = p->eventCount();
    // A primary calling again, here in view mode, ends the host's session as replaced and starts a
    // new one.
    p->command(peerCommand("call",
                           {{"peer", agent->id()}, {"mode", "view"}, {"password", kPeerPassword}}));
    QCOMPARE(agent->waitEvent("ended", {}, 0, kPeerWaitMs).value("reason").toString(),
             QStringLiteral("replaced"));
    QVERIFY(!p->waitEvent("started", {}, from, kPeerWaitMs).isEmpty());
    // The extra was told; the primary was not.
    QCOMPARE(q->waitEvent("ended", {}, 0, kPeerWaitMs).value("reason").toString(),
             QStringLiteral("controlled_ended"));
    QStringList byes;
    for (const QJsonObject& b : serverReceived(f_.server(), agent->id(), "bye"))
        byes << b.value("to").toString();
    // Only q gets a bye, so the replaced primary is not sent one.
    QCOMPARE(byes, QStringList{q->id()});
    QCOMPARE(agent->eventsNamed("started").size(), 2);
    // Two started events on the host, the second in view mode.
    QCOMPARE(agent->state().value("mode").toString(), QStringLiteral("view"));
    f_.keep(std::move(q));
}

void TestSessionPeers::chatBothWays() {
    auto agent = f_.startPeer("agent", "b", {"--password", kPeerPassword});
    auto ctl = f_.startPeer("ctl", "a");
    auto extra = f_.startPeer("ctl", "a");
    QVERIFY(agent && ctl && extra);
    QVERIFY(f_.connectPeers(*ctl, *agent));
    QVERIFY(f_.joinPeers(*extra, *agent));
    // The host's warning opens the operator's chat; plain lines stay on the host.
    agent->command(peerCommand("notice", {{"text", "ℹ 仅本地"}}));
    // The ℹ notice should stay on the host; the ⚠ notice should open the operator's chat with its
    // HTML kept.
    agent->command(peerCommand("notice", {{"text", "⚠ <b>音频</b> 不可用"}}));
    // The host's own start notices (the first frame's bytes) may open the chat first.
    const QString warning = agent->id() + QStringLiteral(": [屏幕共享] ⚠ <b>音频</b> 不可用");
    auto warned = [&](const QJsonObject& s) {
        if (!peerWindow(s).value("chat_visible").toBool())
            return false;
        for (const QJsonValue& line : peerWindow(s).value("chat_lines").toArray()) {
            if (line.toString().endsWith(warning))
                return true;
        }
        return false;
    };
    const QJsonObject shown = ctl->waitState(warned);
    QVERIFY2(warned(shown), qPrintable(QJsonDocument(peerWindow(shown)).toJson()));
    for (const QJsonValue& line : peerWindow(shown).value("chat_lines").toArray())
        QVERIFY2(!line.toString().contains(QStringLiteral("仅本地")), qPrintable(line.toString()));
    f_.shot(*ctl, "chat-opened");
    // The extra's window has no chat_visible key at all, so the warning went only to the primary's
    // controller.
    QVERIFY(!peerWindow(extra->state()).contains("chat_visible"));
    // The operator's message reaches the agent's log; blanks are not sent.
    ctl->command(peerCommand("chat", {{"text", "   "}}));
    ctl->command(peerCommand("chat", {{"text", "  重启一下 <i>好吗</i>  "}}));
    QVERIFY(agent->waitFor([&] {
        return agent->logged(QStringLiteral("💬 %1: 重启一下 <i>好吗</i>").arg(ctl->id()));
    }));
    QStringList texts;
    for (const QJsonObject& m : serverReceived(f_.server(), ctl->id(), "push_msg"))
        texts << m.value("text").toString();
    // The server saw exactly one push_msg, the trimmed text, which proves the blank one was never
    // sent.
    QCOMPARE(texts, QStringList{"重启一下 <i>好吗</i>"});
    // Typed while signalling is down: kept in the input, with a reason.
    f_.server().controlPost("/test/ws/drop", {{"device_id", ctl->id()}, {"mode", "abort"}});
    QVERIFY(!ctl->waitEvent("offline", {}, 0, kPeerWaitMs).isEmpty());
    // The line count is taken before typing, to show below that the unsent message was not added.
    const int linesBefore = peerWindow(ctl->state()).value("chat_lines").toArray().size();
    ctl->command(peerCommand("chat", {{"text", "稍后"}}));
    const QJsonObject kept = peerWindow(ctl->state());
    // The text stays in the input box and the status says that signalling is not connected.
    QCOMPARE(kept.value("chat_input").toString(), QStringLiteral("稍后"));
    QCOMPARE(kept.value("status").toString(), QStringLiteral("信令未连接，消息未发送"));
    QCOMPARE(kept.value("chat_lines").toArray().size(), linesBefore);  // not shown as sent
    f_.shot(*ctl, "chat-kept");
    // The extra is handed to the fixture instead of being destroyed when the case returns.
    f_.keep(std::move(extra));
}

// The test class runs through the desktop fixture's main.
VEXORA_TEST_DESKTOP_MAIN(TestSessionPeers)
#include "tst_SessionPeers.moc"
