// Calls through the real test server: the "call" a controller's hub sends, the
// agent's access policy, the controller's handling of answers, and "ice" that
// arrives before the session window.
#include "core/Logger.h"
#include "session/RemoteSessionWindow.h"
#include "session/SessionHub.h"
#include "tests/session/fixtures/HubRecorder.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/session/fixtures/UdpSink.h"
#include "tests/support/TestMain.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QStatusBar>
#include <QtTest>

using namespace vexora;
using namespace vexora::test;

namespace {

// Upper bound in milliseconds for each qWaitFor on a server round trip; the waits return as soon
// as their condition holds, so the bound only matters when a check fails.
constexpr int kWaitMs = 20000;

// Sorts the keys so that comparing them with an expected list, sorted the same way, checks the
// exact key set whatever order the object yields them in.
QStringList sortedKeys(const QJsonObject& o) {
    QStringList keys = o.keys();
    keys.sort();
    return keys;
}

// Reads the whole file at path; a file that cannot be opened gives an empty array.
QByteArray logFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

// Each slot builds its own controller, agent or bare peers from env_ with fresh ids from nextId,
// so one row never sees another row's calls; initTestCase must run first because every slot needs
// the started server.
class TestSessionHubCall : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void callKeys_data();
    void callKeys();
    void callWhileSignallingDownSendsNothing();
    void policy_data();
    void policy();
    void acceptedCallOpensTheViewer();
    void answers_data();
    void answers();
    void byeWhileCalling_data();
    void byeWhileCalling();
    void relayPortOutsideItsRangeSetsNoRelay_data();
    void relayPortOutsideItsRangeSetsNoRelay();
    void iceBeforeTheWindowKeepsTheLast16();
    void iceBeforeTheWindowReplaysOnlyTheNewPeersCall();
    void iceBeforeTheWindowAfterAStrangersFlood();
    void iceBeforeTheWindowExpires();

private:
    // Controller `ctl` has called the bare device `dev`; returns the call id.
    QString placeCall(CtlWindow& ctl, SignalPeer& dev, const QString& mode = {});
    // Shared environment, started once in initTestCase; every slot gets its windows, peers and the
    // test server through it.
    HubTestEnv env_;
};

// A start failure stops the whole test case and prints the environment's error text.
void TestSessionHubCall::initTestCase() {
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
}

// Calls with password "pw", display name "operator", no grant and ticket 0; an empty mode becomes
// "control". Blocks until the device's peer receives the call and returns its call_id, which is
// empty if the wait yields no message.
QString TestSessionHubCall::placeCall(CtlWindow& ctl, SignalPeer& dev, const QString& mode) {
    hubOf(&ctl)->callDevice(dev.id(), mode.isEmpty() ? QStringLiteral("control") : mode,
                            QStringLiteral("pw"), QStringLiteral("operator"), QString(), 0);
    return dev.waitFor(QStringLiteral("call")).value(QLatin1String("call_id")).toString();
}

// Each row gives the callDevice arguments and the tail expected on the first log line after the
// device id; the grant row's tail carries a marker and the ticket number, never the grant or
// password text.
void TestSessionHubCall::callKeys_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("grant");
    QTest::addColumn<qint64>("ticket");
    QTest::addColumn<QString>("logged");

    // With no password, grant or ticket the message still carries a password key holding an empty
    // string, but no grant or ticket_id key.
    QTest::newRow("plain") << "control"
                           << ""
                           << "" << qint64(0) << "mode=control";
    QTest::newRow("grant and ticket")
        << "view"
        << "pw-secret"
        << "grant-secret" << qint64(42) << "mode=view (带授权) 工单#42";
    // A negative ticket is handled like 0: no ticket_id key is sent and the log shows nothing
    // about a ticket.
    QTest::newRow("ticket below 1") << "file"
                                    << ""
                                    << "" << qint64(-5) << "mode=file";
    // The empty mode is passed through as is, unlike placeCall which substitutes "control", so the
    // log shows "mode=" with nothing after it.
    QTest::newRow("empty mode unchanged") << ""
                                          << ""
                                          << "" << qint64(0) << "mode=";
}

// Places one call with the row's values, then checks the exact JSON the server got from the
// controller, the hub's pending state and the first log line.
void TestSessionHubCall::callKeys() {
    QFETCH(QString, mode);
    QFETCH(QString, password);
    QFETCH(QString, grant);
    QFETCH(qint64, ticket);
    QFETCH(QString, logged);
    auto ctl = env_.controller(env_.nextId('C'));
    auto dev = env_.peer(env_.nextId('D'));
    QVERIFY(ctl && dev);
    // The recorder is attached before callDevice so that rec.lines.first() is the call line
    // itself.
    HubRecorder rec(hubOf(ctl));

    // These timestamps bracket callDevice; the call id is checked below to be a number between
    // them.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // The display name mixes non-ASCII text with markup characters; the check on from_name shows
    // it is sent unchanged.
    hubOf(ctl)->callDevice(dev->id(), mode, password, QStringLiteral("运维 <b>"), grant, ticket);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    // Waiting until the device has the call means the server has already taken the controller's
    // message before serverReceived is read.
    QVERIFY(!dev->waitFor(QStringLiteral("call")).isEmpty());

    // serverReceived lists the messages of one type the server got from one device id, so a size
    // of exactly 1 means a single call was sent.
    const QList<QJsonObject> sent =
        serverReceived(env_.server(), signalingOf(ctl)->deviceId(), QStringLiteral("call"));
    QCOMPARE(sent.size(), 1);
    const QJsonObject call = sent.first();
    // Keys present in every call; grant and ticket_id are added only when the row sets them.
    QStringList expected{"call_id", "from_name", "mode", "password", "seq", "to", "type"};
    if (!grant.isEmpty())
        expected << "grant";
    if (ticket > 0)
        expected << "ticket_id";
    expected.sort();
    QCOMPARE(sortedKeys(call), expected);
    QCOMPARE(call.value("to").toString(), dev->id());
    QCOMPARE(call.value("mode").toString(), mode);
    QCOMPARE(call.value("password").toString(), password);
    QCOMPARE(call.value("from_name").toString(), QStringLiteral("运维 <b>"));
    if (!grant.isEmpty())
        QCOMPARE(call.value("grant").toString(), grant);
    if (ticket > 0) {
        // ticket_id must arrive as a JSON number, not a string, and equal the row's ticket, 42 in
        // the grant row.
        QVERIFY(call.value("ticket_id").isDouble());
        QCOMPARE(call.value("ticket_id").toInteger(), ticket);
    }
    const QString callId = call.value("call_id").toString();
    // If before is 1000 and after is 1003, only ids 1000 to 1003 pass; an id that is not a number
    // converts to 0 and fails.
    QVERIFY(callId.toLongLong() >= before && callId.toLongLong() <= after);
    // Until an answer arrives, pendingPeer and pendingCallId hold the callee and this call's id.
    QCOMPARE(hubOf(ctl)->pendingPeer, dev->id());
    QCOMPARE(hubOf(ctl)->pendingCallId(), callId);
    QCOMPARE(rec.lines.first(), QStringLiteral("📞 呼叫 %1 %2").arg(dev->id(), logged));
    // Secrets never reach the log.
    const QByteArray log = logFile(env_.logPath());
    // Only non-empty secrets are searched for, because an empty byte array is contained in any
    // log.
    if (!password.isEmpty())
        QVERIFY(!log.contains(password.toUtf8()));
    if (!grant.isEmpty())
        QVERIFY(!log.contains(grant.toUtf8()));
}

// Both halves check that callDevice without a signalling connection is rejected with reason 信令未连接,
// leaves no pending peer and sends nothing.
void TestSessionHubCall::callWhileSignallingDownSendsNothing() {
    // Never logged in, so never connected.
    CtlWindow offline;
    ProgramWindows::dismissMessageBoxes(&offline);
    HubRecorder rec(hubOf(&offline));
    hubOf(&offline)->callDevice(QStringLiteral("D00000000"), QStringLiteral("control"), {}, {}, {},
                                0);
    // The rejection is checked right after callDevice returns, with no wait, so it is reported
    // synchronously.
    QCOMPARE(rec.rejected,
             (QList<QStringList>{{QStringLiteral("D00000000"), QStringLiteral("信令未连接")}}));
    QVERIFY(hubOf(&offline)->pendingPeer.isEmpty());

    // Connected once, then dropped by the server.
    auto ctl = env_.controller(env_.nextId('C'));
    QVERIFY(ctl);
    const QString id = signalingOf(ctl)->deviceId();
    HubRecorder rec2(hubOf(ctl));
    QSignalSpy down(signalingOf(ctl), &Signaling::disconnected);
    // Asks the test server, through its control endpoint, to drop this controller's websocket
    // connection in "abort" mode.
    env_.server().controlPost(QStringLiteral("/test/ws/drop"), {{QStringLiteral("device_id"), id},
                                                                {QStringLiteral("mode"), "abort"}});
    // The call is made only after the disconnected signal has been seen, so the hub already knows
    // the connection is gone.
    QVERIFY(QTest::qWaitFor([&] { return !down.isEmpty(); }, kWaitMs));
    hubOf(ctl)->callDevice(QStringLiteral("D00000001"), QStringLiteral("view"), {}, {}, {}, 0);
    QCOMPARE(rec2.rejected.size(), 1);
    QCOMPARE(rec2.rejected.first().at(1), QStringLiteral("信令未连接"));
    QVERIFY(hubOf(ctl)->pendingPeer.isEmpty());
    // The server received no call from this controller after the drop.
    QVERIFY(serverReceived(env_.server(), id, QStringLiteral("call")).isEmpty());
}

// Each row sets the callee's accept switch and fixed device password, then what the caller sends;
// reason is the expected refusal, empty for an accepted call, and authz is the mark the agent
// writes in its log line.
void TestSessionHubCall::policy_data() {
    QTest::addColumn<bool>("agentRole");
    QTest::addColumn<bool>("acceptCalls");
    QTest::addColumn<QString>("devicePassword");
    QTest::addColumn<QString>("grant");
    QTest::addColumn<bool>("callerWritesAuthz");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("reason");  // empty: accepted
    QTest::addColumn<QString>("authz");

    // The grant the environment's agents accept; the "grant-bad" row shows that another value is
    // not accepted.
    const QString ok = QString::fromLatin1(HubTestEnv::kGrant);
    // With calls switched off the call is refused as denied_by_user even with a valid grant and
    // the right password, while the log still shows the same authz mark as the authorised row.
    QTest::newRow("switch off beats authorisation") << true << false << "pw" << ok << false << "pw"
                                                    << "denied_by_user"
                                                    << "是";
    // A valid grant alone is enough: no device password and an empty call password.
    QTest::newRow("authorised") << true << true << "" << ok << false << ""
                                << ""
                                << "是";
    // The caller sets authz_verified itself and sends no grant; the hub does not take that flag,
    // so the call is refused and logged with the unverified mark.
    QTest::newRow("caller-written authz is overwritten") << true << true << ""
                                                         << "" << true << ""
                                                         << "wrong_password"
                                                         << "否";
    QTest::newRow("unknown grant") << true << true << "pw"
                                   << "grant-bad" << false << ""
                                   << "wrong_password"
                                   << "否";
    // An empty device password does not open the device: an empty call password without a grant is
    // refused.
    QTest::newRow("no fixed password refuses an empty one") << true << true << ""
                                                            << "" << false << ""
                                                            << "wrong_password"
                                                            << "否";
    // A matching fixed password is accepted without a grant, while the authz mark stays the
    // unverified one.
    QTest::newRow("fixed password") << true << true << "Pw-1"
                                    << "" << false << "Pw-1"
                                    << ""
                                    << "否";
    // The password differs only in letter case and is refused.
    QTest::newRow("password compared exactly") << true << true << "Pw-1"
                                               << "" << false << "pw-1"
                                               << "wrong_password"
                                               << "否";
    // A controller's hub refuses every incoming call as denied_by_user, even with a valid grant,
    // and logs nothing for it.
    QTest::newRow("controller refuses every call") << false << true << "" << ok << false << ""
                                                   << "denied_by_user"
                                                   << "";
}

// Sends a raw call from a bare peer to an agent's or a controller's hub and checks the
// call_response, the window an accepted call creates and the log line.
void TestSessionHubCall::policy() {
    QFETCH(bool, agentRole);
    QFETCH(bool, acceptCalls);
    QFETCH(QString, devicePassword);
    QFETCH(QString, grant);
    QFETCH(bool, callerWritesAuthz);
    QFETCH(QString, password);
    QFETCH(QString, reason);
    QFETCH(QString, authz);

    // Only one of the two windows is filled per row; the other stays empty.
    ProgramWindow<AgentWindow> agent;
    ProgramWindow<CtlWindow> ctl;
    SessionHub* hub = nullptr;
    if (agentRole) {
        agent = env_.agent(env_.nextId('A'));
        QVERIFY(agent);
        hub = hubOf(agent);
    } else {
        ctl = env_.controller(env_.nextId('C'));
        QVERIFY(ctl);
        hub = hubOf(ctl);
    }
    // The policy is set before the call is sent, so it decides this call.
    hub->setAccessPolicy(acceptCalls, devicePassword);
    HubRecorder rec(hub);
    auto caller = env_.peer(env_.nextId('C'));
    QVERIFY(caller);
    const QString self = agentRole ? signalingOf(agent)->deviceId() : signalingOf(ctl)->deviceId();

    // The call id is chosen by the caller, and the reply must echo it unchanged.
    QJsonObject call{{"to", self},
                     {"mode", "control"},
                     {"password", password},
                     {"from_name", "值班"},
                     {"call_id", "1700000000001"}};
    if (!grant.isEmpty())
        call.insert("grant", grant);
    if (callerWritesAuthz)
        call.insert("authz_verified", true);
    caller->send(QStringLiteral("call"), call);
    const QJsonObject reply = caller->waitFor(QStringLiteral("call_response"));
    QVERIFY(!reply.isEmpty());
    QCOMPARE(reply.value("call_id").toString(), QStringLiteral("1700000000001"));
    QCOMPARE(reply.value("accepted").toBool(), reason.isEmpty());
    if (reason.isEmpty()) {
        QVERIFY(!reply.contains("reason"));
        // An accepted control call grants control, file and clipboard with trust_hours 0.
        QCOMPARE(reply.value("permissions").toObject(),
                 (QJsonObject{
                     {"control", true}, {"file", true}, {"clipboard", true}, {"trust_hours", 0}}));
        // Acceptance creates a Host window but leaves it hidden.
        QVERIFY(hub->window());
        QCOMPARE(hub->window()->role(), WindowRole::Host);
        QVERIFY(!hub->window()->isVisible());
        // The started record is peer id, from_name and mode.
        QCOMPARE(rec.started, (QList<QStringList>{{caller->id(), "值班", "control"}}));
    } else {
        QCOMPARE(reply.value("reason").toString(), reason);
        QVERIFY(!reply.contains("permissions"));
        QVERIFY(!hub->inSession());
        QVERIFY(rec.started.isEmpty());
    }
    if (agentRole) {
        // The agent logs each incoming call with caller, name, mode and authz mark, then either
        // the accept word or the refusal reason.
        QCOMPARE(rec.lines.first(),
                 QStringLiteral("📞 来电 %1(值班)mode=control authz=%2 → %3")
                     .arg(caller->id(), authz, reason.isEmpty() ? "接受" : reason));
    } else {
        QVERIFY(rec.lines.isEmpty());
    }
    HubTestEnv::finish(hub);
}

// After the callee accepts, the controller opens a visible top-level Viewer window, hands it the
// server's relay, and the window's transport sends ICE candidates to the callee tagged with the
// call id.
void TestSessionHubCall::acceptedCallOpensTheViewer() {
    auto ctl = env_.controller(env_.nextId('C'));
    auto dev = env_.peer(env_.nextId('D'));
    QVERIFY(ctl && dev);
    HubRecorder rec(hubOf(ctl));
    const QString callId = placeCall(*ctl, *dev);
    // Waits for the server's acknowledgement that it forwarded the call; the call stays pending
    // until an answer arrives.
    QVERIFY(rec.waitLogged(QStringLiteral("server ack: 已转发 call")));
    QCOMPARE(hubOf(ctl)->pendingPeer, dev->id());

    dev->send(QStringLiteral("call_response"),
              {{"to", signalingOf(ctl)->deviceId()}, {"call_id", callId}, {"accepted", true}});
    QVERIFY(QTest::qWaitFor([&] { return !rec.started.isEmpty(); }, kWaitMs));
    // On the controller side the started record has an empty name, since the answer carries no
    // from_name.
    QCOMPARE(rec.started.first(), (QStringList{dev->id(), QString(), "control"}));
    QVERIFY(hubOf(ctl)->pendingPeer.isEmpty());
    QCOMPARE(hubOf(ctl)->callId(), callId);
    RemoteSessionWindow* w = hubOf(ctl)->window();
    QVERIFY(w);
    QCOMPARE(w->role(), WindowRole::Viewer);
    // Parented to the controller window, so Qt deletes it along with that window, yet it still
    // shows as its own top-level window.
    QCOMPARE(w->parentWidget(), ctl.get());
    QVERIFY(w->isWindow());
    QVERIFY(w->isVisible());
    QCOMPARE(w->windowTitle(), QStringLiteral("远程会话 — ") + dev->id());
    QCOMPARE(w->size(), QSize(1280, 720));
    QCOMPARE(w->statusBar()->currentMessage(), QStringLiteral("等待远端画面..."));
    // endReason already holds controller_closed before anything ends the session, the reason used
    // when the window is simply closed.
    QCOMPARE(w->endReason(), QStringLiteral("controller_closed"));
    QVERIFY(rec.logged(QStringLiteral("✓ %1 接受，call_id=%2").arg(dev->id(), callId)));
    // The server's relay for the call was handed to the window.
    QVERIFY(
        rec.logged(QStringLiteral("🛰 UDP 中继 127.0.0.1:%1").arg(env_.server().relayPort())));
    // The window's transport sends its candidates to the callee with the call id.
    const QJsonObject ice = dev->waitFor(QStringLiteral("signal"), [](const QJsonObject& m) {
        return m.value("kind").toString() == QLatin1String("ice");
    });
    // The ICE signal carries the same call id, so the callee can match it to this call.
    QCOMPARE(ice.value("call_id").toString(), callId);
    QVERIFY(ice.value("payload").toObject().contains("candidates"));
    HubTestEnv::finish(hubOf(ctl));
}

// Rows vary who answers, which call id the answer names and the JSON type of accepted; outcome is
// what the controller does with that answer.
void TestSessionHubCall::answers_data() {
    QTest::addColumn<QString>("sender");  // "callee" or "stranger"
    QTest::addColumn<QString>("callId");  // "pending" or a literal
    QTest::addColumn<QJsonValue>("accepted");
    QTest::addColumn<QString>("outcome");  // "session", "rejected", "ignored"
    QTest::addColumn<QString>("sessionCallId");

    QTest::newRow("callee accepts") << "callee"
                                    << "pending" << QJsonValue(true) << "session"
                                    << "pending";
    // The callee may answer with another call id; the session then takes the answer's id, not the
    // pending one.
    QTest::newRow("callee accepts with another call id")
        << "callee"
        << "1700000000999" << QJsonValue(true) << "session"
        << "1700000000999";
    QTest::newRow("callee refuses") << "callee"
                                    << "pending" << QJsonValue(false) << "rejected"
                                    << "";
    // accepted must be a JSON bool: the string "true" counts as a refusal, with an empty reason
    // because the test adds a reason only to a bool false.
    QTest::newRow("accepted as a string") << "callee"
                                          << "pending" << QJsonValue("true") << "rejected"
                                          << "";
    // A stranger's answer is ignored even when it names the pending call id; only the pending peer
    // can answer.
    QTest::newRow("stranger with another call id")
        << "stranger"
        << "1700000000999" << QJsonValue(true) << "ignored"
        << "";
    QTest::newRow("stranger with the pending call id") << "stranger"
                                                       << "pending" << QJsonValue(true) << "ignored"
                                                       << "";
}

// Places a call, sends one call_response from the row's sender, then checks whether a session
// started, the call was rejected or the answer was ignored.
void TestSessionHubCall::answers() {
    QFETCH(QString, sender);
    QFETCH(QString, callId);
    QFETCH(QJsonValue, accepted);
    QFETCH(QString, outcome);
    QFETCH(QString, sessionCallId);
    auto ctl = env_.controller(env_.nextId('C'));
    auto dev = env_.peer(env_.nextId('D'));
    auto stranger = env_.peer(env_.nextId('X'));
    QVERIFY(ctl && dev && stranger);
    HubRecorder rec(hubOf(ctl));
    const QString pending = placeCall(*ctl, *dev);
    SignalPeer& from = sender == QLatin1String("callee") ? *dev : *stranger;
    const QString id = callId == QLatin1String("pending") ? pending : callId;
    QJsonObject answer{
        {"to", signalingOf(ctl)->deviceId()}, {"call_id", id}, {"accepted", accepted}};
    // Only a real bool false gets a reason; the string row sends none.
    if (accepted.isBool() && !accepted.toBool())
        answer.insert("reason", "wrong_password");
    from.send(QStringLiteral("call_response"), answer);
    // A push message from the same sender marks when the answer has been handled.
    from.send(QStringLiteral("push_msg"), {{"to", signalingOf(ctl)->deviceId()}, {"text", "mark"}});
    QVERIFY(rec.waitPushLogged(from.id(), QStringLiteral("mark")));

    if (outcome == QLatin1String("session")) {
        QCOMPARE(rec.started.size(), 1);
        QCOMPARE(hubOf(ctl)->callId(), sessionCallId == "pending" ? pending : sessionCallId);
        QVERIFY(hubOf(ctl)->pendingPeer.isEmpty());
        // Once answered, a second answer is stale.
        dev->send(QStringLiteral("call_response"),
                  {{"to", signalingOf(ctl)->deviceId()}, {"call_id", pending}, {"accepted", true}});
        // The second answer is logged as stale and starts no second session.
        QVERIFY(rec.waitLogged(QStringLiteral("忽略过期的 call_response from=") + dev->id()));
        QCOMPARE(rec.started.size(), 1);
    } else if (outcome == QLatin1String("rejected")) {
        // A string-typed accepted is reported with an empty reason.
        const QString reason = accepted.isBool() ? QStringLiteral("wrong_password") : QString();
        QCOMPARE(rec.rejected, (QList<QStringList>{{dev->id(), reason}}));
        QVERIFY(hubOf(ctl)->pendingPeer.isEmpty());
        QVERIFY(!hubOf(ctl)->inSession());
    } else {
        QVERIFY(rec.logged(QStringLiteral("忽略过期的 call_response from=") + stranger->id()));
        QVERIFY(rec.started.isEmpty() && rec.rejected.isEmpty());
        // The pending call survives the stranger's answer untouched.
        QCOMPARE(hubOf(ctl)->pendingPeer, dev->id());
        QCOMPARE(hubOf(ctl)->pendingCallId(), pending);
        QVERIFY(!hubOf(ctl)->inSession());
    }
    HubTestEnv::finish(hubOf(ctl));
}

void TestSessionHubCall::byeWhileCalling_data() {
    QTest::addColumn<QString>("callId");  // "pending", "none" or a literal
    QTest::addColumn<bool>("ends");
    // "none" leaves the call_id key out of the bye, so the bye is matched by its sender alone.
    QTest::newRow("bye of the pending call") << "pending" << true;
    QTest::newRow("bye without a call id") << "none" << true;
    // The agent ending the session that it held before, once it hears again
    // after its own reconnection, just as the operator calls anew.
    QTest::newRow("bye of an earlier call") << "1700000000998" << false;
}

// A bye from the callee while the call waits ends that call only when it
// names that call (or none); one of an earlier call used to cancel it.
void TestSessionHubCall::byeWhileCalling() {
    QFETCH(QString, callId);
    QFETCH(bool, ends);
    auto ctl = env_.controller(env_.nextId('C'));
    auto dev = env_.peer(env_.nextId('D'));
    QVERIFY(ctl && dev);
    HubRecorder rec(hubOf(ctl));
    const QString pending = placeCall(*ctl, *dev);
    // The bye's reason is what the rejection reports when the bye ends the call.
    QJsonObject bye{{"to", signalingOf(ctl)->deviceId()}, {"reason", "controller_lost"}};
    if (callId != QLatin1String("none"))
        bye.insert("call_id", callId == QLatin1String("pending") ? pending : callId);
    dev->send(QStringLiteral("bye"), bye);
    dev->send(QStringLiteral("push_msg"), {{"to", signalingOf(ctl)->deviceId()}, {"text", "mark"}});
    QVERIFY(rec.waitPushLogged(dev->id(), QStringLiteral("mark")));
    if (ends) {
        // An ending bye is reported as a rejection of the call with the bye's reason, not as the
        // end of a session.
        QCOMPARE(rec.rejected, (QList<QStringList>{{dev->id(), "controller_lost"}}));
        QVERIFY(hubOf(ctl)->pendingPeer.isEmpty());
    } else {
        QVERIFY(rec.rejected.isEmpty());
        QCOMPARE(hubOf(ctl)->pendingPeer, dev->id());
        // The call goes on: its answer opens the session.
        dev->send(QStringLiteral("call_response"),
                  {{"to", signalingOf(ctl)->deviceId()}, {"call_id", pending}, {"accepted", true}});
        // Polls while the event loop runs, with the same 20 s bound as kWaitMs.
        QTRY_COMPARE_WITH_TIMEOUT(rec.started.size(), 1, 20000);
        QCOMPARE(hubOf(ctl)->callId(), pending);
    }
    HubTestEnv::finish(hubOf(ctl));
}

// Each row gives the relay object the server sends with the acceptance; logged is the single relay
// line expected, or empty when no relay may be set. Ports run 1 to 65535, host must be non-empty
// and port and token must be present.
void TestSessionHubCall::relayPortOutsideItsRangeSetsNoRelay_data() {
    QTest::addColumn<QJsonValue>("relay");
    QTest::addColumn<QString>("logged");  // empty: no relay set
    const QJsonObject ok{{"host", "10.1.2.3"}, {"port", 4000}, {"token", "tok"}};
    // Copies the valid relay and replaces one key, or removes it when given Undefined.
    auto with = [&](const char* key, const QJsonValue& v) {
        QJsonObject o = ok;
        if (v.isUndefined())
            o.remove(QLatin1String(key));
        else
            o.insert(QLatin1String(key), v);
        return QJsonValue(o);
    };
    QTest::newRow("valid") << QJsonValue(ok) << "🛰 UDP 中继 10.1.2.3:4000";
    QTest::newRow("port 65535") << with("port", 65535) << "🛰 UDP 中继 10.1.2.3:65535";
    QTest::newRow("port 0") << with("port", 0) << "";
    QTest::newRow("port 65536") << with("port", 65536) << "";
    QTest::newRow("port -1") << with("port", -1) << "";
    QTest::newRow("port \"x\"") << with("port", "x") << "";
    // A huge double is refused, not clamped or truncated into a port.
    QTest::newRow("port 1e300") << with("port", 1e300) << "";
    QTest::newRow("no port") << with("port", QJsonValue::Undefined) << "";
    QTest::newRow("no token") << with("token", QJsonValue::Undefined) << "";
    QTest::newRow("empty host") << with("host", "") << "";
    // A relay that is a string instead of an object sets no relay.
    QTest::newRow("not an object") << QJsonValue("relay") << "";
}

void TestSessionHubCall::relayPortOutsideItsRangeSetsNoRelay() {
    QFETCH(QJsonValue, relay);
    QFETCH(QString, logged);
    auto ctl = env_.controller(env_.nextId('C'));
    auto dev = env_.peer(env_.nextId('D'));
    QVERIFY(ctl && dev);
    HubRecorder rec(hubOf(ctl));
    const QString callId = placeCall(*ctl, *dev);
    // The override is installed only after the call is placed, so it shapes what the server sends
    // with the acceptance; it is cleared once the session has started.
    QVERIFY(env_.server().setRelayOverride({{"relay", relay}}));
    dev->send(QStringLiteral("call_response"),
              {{"to", signalingOf(ctl)->deviceId()}, {"call_id", callId}, {"accepted", true}});
    QVERIFY(QTest::qWaitFor([&] { return !rec.started.isEmpty(); }, kWaitMs));
    QVERIFY(env_.server().setRelayOverride({}));
    // logCount counts lines holding the relay marker; with a valid relay the filtered lines must
    // be exactly the one expected line, so the relay is not logged twice.
    if (logged.isEmpty())
        QCOMPARE(rec.logCount(QStringLiteral("🛰")), 0);
    else
        QCOMPARE(rec.lines.filter(QStringLiteral("🛰")), QStringList{logged});
    HubTestEnv::finish(hubOf(ctl));
}

// ICE signals that arrive while the call is pending are buffered; of 17 sent, only the newest 16
// are kept and replayed to the window's transport once the callee accepts.
void TestSessionHubCall::iceBeforeTheWindowKeepsTheLast16() {
    auto ctl = env_.controller(env_.nextId('C'));
    auto dev = env_.peer(env_.nextId('D'));
    QVERIFY(ctl && dev);
    const QString callId = placeCall(*ctl, *dev);
    // One entry per candidate: candidate(i) is the payload sent for candidate i, and received(i)
    // is how much reached it, as the checks below use them.
    UdpSink sink(17);
    for (int i = 0; i < sink.count(); ++i)
        dev->send(QStringLiteral("signal"), {{"to", signalingOf(ctl)->deviceId()},
                                             {"call_id", callId},
                                             {"kind", "ice"},
                                             {"payload", sink.candidate(i)}});
    // The count settles at 16 after the seventeenth arrives, so the buffer is capped there.
    QVERIFY(QTest::qWaitFor([&] { return hubOf(ctl)->pendingSignalCount() == 16; }, kWaitMs));
    dev->send(QStringLiteral("call_response"),
              {{"to", signalingOf(ctl)->deviceId()}, {"call_id", callId}, {"accepted", true}});
    // Every kept candidate is probed, the oldest was dropped.
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (int i = 1; i < sink.count(); ++i) {
                // A candidate counts as probed once it has received at least two datagrams.
                if (sink.received(i) < 2)
                    return false;
            }
            return true;
        },
        kWaitMs));
    // Candidate 0, the first sent, was the one dropped, so nothing ever reaches it.
    QCOMPARE(sink.received(0), 0);
    // Replaying empties the buffer.
    QCOMPARE(hubOf(ctl)->pendingSignalCount(), 0);
    HubTestEnv::finish(hubOf(ctl));
}

// All four signals are buffered, but only those from the accepted peer that name this call or no
// call id are replayed; another call id or another sender's signal is dropped.
void TestSessionHubCall::iceBeforeTheWindowReplaysOnlyTheNewPeersCall() {
    auto ctl = env_.controller(env_.nextId('C'));
    auto dev = env_.peer(env_.nextId('D'));
    auto stranger = env_.peer(env_.nextId('X'));
    QVERIFY(ctl && dev && stranger);
    const QString callId = placeCall(*ctl, *dev);
    const QString self = signalingOf(ctl)->deviceId();
    enum { kThisCall, kNoCallId, kOtherCall, kStranger, kCount };
    UdpSink sink(kCount);
    auto ice = [&](SignalPeer& p, const QString& call, int i) {
        p.send(QStringLiteral("signal"),
               {{"to", self}, {"call_id", call}, {"kind", "ice"}, {"payload", sink.candidate(i)}});
    };
    ice(*dev, callId, kThisCall);
    ice(*dev, QString(), kNoCallId);
    ice(*dev, QStringLiteral("1600000000000"), kOtherCall);
    ice(*stranger, callId, kStranger);
    // All four are held before the answer, whatever their sender or call id, so the filtering
    // happens at replay.
    QVERIFY(QTest::qWaitFor([&] { return hubOf(ctl)->pendingSignalCount() == 4; }, kWaitMs));
    dev->send(QStringLiteral("call_response"),
              {{"to", self}, {"call_id", callId}, {"accepted", true}});
    QVERIFY(QTest::qWaitFor(
        [&] { return sink.received(kThisCall) >= 2 && sink.received(kNoCallId) >= 2; }, kWaitMs));
    QCOMPARE(sink.received(kOtherCall), 0);
    QCOMPARE(sink.received(kStranger), 0);
    QCOMPARE(hubOf(ctl)->pendingSignalCount(), 0);
    HubTestEnv::finish(hubOf(ctl));
}

// A stranger fills the buffer to PendingSignals::kMax with very large ICE lists; the callee's own
// candidate sent afterwards must still be replayed, and the overflow is logged once, naming the
// stranger.
void TestSessionHubCall::iceBeforeTheWindowAfterAStrangersFlood() {
    auto ctl = env_.controller(env_.nextId('C'));
    auto dev = env_.peer(env_.nextId('D'));
    auto stranger = env_.peer(env_.nextId('X'));
    QVERIFY(ctl && dev && stranger);
    HubRecorder rec(hubOf(ctl));
    const QString callId = placeCall(*ctl, *dev);
    const QString self = signalingOf(ctl)->deviceId();
    // Lists far longer than any transport reads, as many as the buffer holds.
    QJsonArray many;
    // The port is 1 + i % 60000; since i stays below 5000 the ports run 1 to 5000, e.g. i=0 gives
    // port 1.
    for (int i = 0; i < 5000; ++i)
        many.append(QJsonObject{{"ip", "192.0.2.1"}, {"port", 1 + i % 60000}, {"type", "host"}});
    for (int i = 0; i < PendingSignals::kMax; ++i)
        stranger->send("signal", {{"to", self},
                                  {"call_id", callId},
                                  {"kind", "ice"},
                                  {"payload", QJsonObject{{"candidates", many}}}});
    // Three times the usual wait, because each of the flood messages is large.
    QVERIFY(QTest::qWaitFor(
        [&] { return hubOf(ctl)->pendingSignalCount() == PendingSignals::kMax; }, 3 * kWaitMs));
    UdpSink sink(1);
    dev->send("signal",
              {{"to", self}, {"call_id", callId}, {"kind", "ice"}, {"payload", sink.candidate(0)}});
    dev->send("call_response", {{"to", self}, {"call_id", callId}, {"accepted", true}});
    // The callee's candidate arrived at a full buffer and is still probed, so the stranger's
    // entries do not crowd it out.
    QVERIFY(QTest::qWaitFor([&] { return sink.received(0) >= 2; }, kWaitMs));
    // One line for the whole flood.
    const QStringList said = rec.lines.filter(QStringLiteral("会话窗口建立前的信令超出上限"));
    QCOMPARE(said.size(), 1);
    // The single overflow line names the stranger as the sender.
    QVERIFY2(said.first().contains(stranger->id()), qPrintable(said.first()));
    HubTestEnv::finish(hubOf(ctl));
}

// The hub's steady clock is replaced by a counter, so a buffered signal can be aged past
// PendingSignals::kMaxAgeMs without real waiting; the stale candidate is dropped and the fresh one
// replayed.
void TestSessionHubCall::iceBeforeTheWindowExpires() {
    auto ctl = env_.controller(env_.nextId('C'));
    auto dev = env_.peer(env_.nextId('D'));
    QVERIFY(ctl && dev);
    // The fake clock starts at 1000000 ms; the lambda captures now by reference, so each later
    // change is what the hub reads.
    std::int64_t now = 1000000;
    hubOf(ctl)->setSteadyClock([&now] { return now; });
    const QString callId = placeCall(*ctl, *dev);
    const QString self = signalingOf(ctl)->deviceId();
    enum { kStale, kFresh, kCount };
    UdpSink sink(kCount);
    auto ice = [&](int i) {
        dev->send(
            "signal",
            {{"to", self}, {"call_id", callId}, {"kind", "ice"}, {"payload", sink.candidate(i)}});
    };
    ice(kStale);
    QVERIFY(QTest::qWaitFor([&] { return hubOf(ctl)->pendingSignalCount() == 1; }, kWaitMs));
    // The first signal is now kMaxAgeMs + 1 ms old, just over the limit.
    now += PendingSignals::kMaxAgeMs + 1;
    ice(kFresh);
    // The fresh signal must have passed through the server before the answer is sent, so it is
    // buffered, not dropped for arriving late.
    QVERIFY(serverFlushed(env_.server(), dev->signaling()));
    dev->send("call_response", {{"to", self}, {"call_id", callId}, {"accepted", true}});
    QVERIFY(QTest::qWaitFor([&] { return sink.received(kFresh) >= 2; }, kWaitMs));
    // A further half second gives any late probe of the stale candidate time to arrive before
    // checking that it got none.
    QTest::qWait(500);
    QCOMPARE(sink.received(kStale), 0);
    HubTestEnv::finish(hubOf(ctl));
}

// Runs the test class inside a GUI application, which the windows need.
VEXORA_TEST_GUI_MAIN(TestSessionHubCall)
#include "tst_SessionHubCall.moc"
