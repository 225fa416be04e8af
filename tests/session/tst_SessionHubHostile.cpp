// Hostile and malformed signalling against a running session, one table: a
// third client or the server itself (no "from") sends what a peer must not,
// and the hub's state stays as it was (or as its rules say), under ASan/UBSan.
#include "session/ChatPanel.h"
#include "session/RemoteSessionWindow.h"
#include "session/SessionHub.h"
#include "tests/session/fixtures/HubRecorder.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/session/fixtures/UdpSink.h"
#include "tests/support/TestMain.h"

#include <QJsonDocument>
#include <QtTest>

using namespace vexora;
using namespace vexora::test;

namespace {

// Every wait in a row is bounded by this: the session starting on the controller, the real
// candidate's probes reaching the sink, and the ping's answer reaching the server.
constexpr int kWaitMs = 20000;
// On the agent this is the id that P calls with and the value of %CALL%. On the controller it is
// replaced by the id the hub itself put in its call to D.
const QString kSessionCall = QStringLiteral("1700000000800");
// Q's call id, one above the session's, so a bye or ice carrying it must be matched against the
// extra's call and not the session's.
const QString kExtraCall = QStringLiteral("1700000000801");

// What a hub shows of its session.
struct Snapshot {
    // Every field is read before and after the injection. A row passes only if the two reads are
    // equal field by field.
    bool inSession = false;
    QString peerId, callId, pendingPeer, pendingCallId;
    RemoteSessionWindow* window = nullptr;
    // controllers is -1 when there is no window, so a window that disappeared does not read the
    // same as a window with no controllers.
    int controllers = 0, fileChannels = 0, started = 0, ended = 0, rejected = 0;
    bool tokenMode = false, ownsControl = false;
    bool operator==(const Snapshot& o) const {
        return inSession == o.inSession && peerId == o.peerId && callId == o.callId &&
               tokenMode == o.tokenMode && ownsControl == o.ownsControl &&
               pendingPeer == o.pendingPeer && pendingCallId == o.pendingCallId &&
               window == o.window && controllers == o.controllers &&
               fileChannels == o.fileChannels && started == o.started && ended == o.ended &&
               rejected == o.rejected;
    }
};

// Hub state comes from the hub's accessors. started, ended and rejected count what the recorder
// has collected since it was created, which is just before the first snapshot.
Snapshot snapshot(SessionHub* hub, const HubRecorder& rec) {
    Snapshot s;
    s.inSession = hub->inSession();
    s.peerId = hub->peerId();
    s.callId = hub->callId();
    s.pendingPeer = hub->pendingPeer;
    s.pendingCallId = hub->pendingCallId();
    s.window = hub->window();
    s.controllers = s.window ? s.window->controllerCount() : -1;
    // tokenMode and ownsControl read false when there is no window, so the check against null
    // comes before either call.
    s.tokenMode = s.window && s.window->tokenMode();
    s.ownsControl = s.window && s.window->ownsControl();
    s.fileChannels = hub->fileChannelCount();
    s.started = int(rec.started.size());
    s.ended = int(rec.ended.size());
    s.rejected = int(rec.rejected.size());
    return s;
}

// A message that the window sends on its own clock whatever it receives; the
// host also asks its controllers every few seconds whether they are still there.
bool ownClock(const QJsonObject& m, bool host, const QString& holder) {
    // Only kind and payload decide the result; the message's type is not looked at.
    const QString kind = m.value("kind").toString();
    const QJsonObject payload = m.value("payload").toObject();
    // The host's own messages are a control_state naming the holder read before the ping, and its
    // lat_ping probes of its controllers. A control_state naming anyone else still counts as sent.
    if (host)
        return (kind == QLatin1String("control_state") &&
                payload.value("holder").toString() == holder) ||
               kind == QLatin1String("lat_ping");
    // The viewer's request for a first picture has an empty payload; a nack that carries an id
    // counts as sent.
    return kind == QLatin1String("nack") && payload.isEmpty();
}

}  // namespace

// Each row sets up a new agent or controller hub with a live session and five new peers. It
// injects one message, then checks that the hub's state is unchanged and that the hub sent nothing
// except what the row expects.
class TestSessionHubHostile : public QObject {
    Q_OBJECT
private slots:
    // The test server is started once for all rows; every row takes fresh ids from the same env_.
    void initTestCase();
    // Each row gives a target, a sender, a message template and an expected outcome.
    void hostile_data();
    // Runs once per row of hostile_data.
    void hostile();

private:
    HubTestEnv env_;
};

void TestSessionHubHostile::initTestCase() {
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
}

void TestSessionHubHostile::hostile_data() {
    // target: "agent" (hosting P with extra Q) or "controller" (viewing D, calling E).
    // sender: P, Q, D, E, X (a stranger), "server" (no "from") or "raw" (text as is).
    // message: JSON with %SELF%, %CALL% (session), %EXTRA% (Q's call), %PENDING%
    // (the controller's call in flight) and %ICE% (a candidate payload).
    // expect: "unchanged" or "pong" (answered, nothing else changed).
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expect");

    // expect defaults to "unchanged", so only the ping row needs to name "pong".
    auto row = [](const char* name, const char* target, const char* sender, const char* message,
                  const char* expect = "unchanged") {
        QTest::newRow(name) << target << sender << message << expect;
    };
    row("bye, session's call id, stranger", "agent", "X",
        R"({"type":"bye","to":"%SELF%","call_id":"%CALL%"})");
    row("bye, extra's call id, stranger", "agent", "X",
        R"({"type":"bye","to":"%SELF%","call_id":"%EXTRA%"})");
    row("bye, extra's call id, primary", "agent", "P",
        R"({"type":"bye","to":"%SELF%","call_id":"%EXTRA%"})");
    row("bye, session's call id, extra", "agent", "Q",
        R"({"type":"bye","to":"%SELF%","call_id":"%CALL%"})");
    row("bye without from", "agent", "server", R"({"type":"bye","call_id":"%CALL%"})");
    // The number has the same digits as kSessionCall, so it checks that a numeric call_id is not
    // matched against the string id.
    row("bye, call_id a number, stranger", "agent", "X",
        R"({"type":"bye","to":"%SELF%","call_id":1700000000800})");
    row("ice from an extra", "agent", "Q",
        R"({"type":"signal","to":"%SELF%","kind":"ice","payload":%ICE%})");
    row("ice from a stranger", "agent", "X",
        R"({"type":"signal","to":"%SELF%","call_id":"%CALL%","kind":"ice","payload":%ICE%})");
    row("ice without from", "agent", "server",
        R"({"type":"signal","call_id":"%CALL%","kind":"ice","payload":%ICE%})");
    row("lat_ping from a stranger", "agent", "X",
        R"({"type":"signal","to":"%SELF%","kind":"lat_ping","payload":{"t":5}})");
    // This is the only row expecting an answer: the pong must echo t=5 and carry the session's
    // call id.
    row("lat_ping from the primary", "agent", "P",
        R"({"type":"signal","to":"%SELF%","call_id":"%CALL%","kind":"lat_ping","payload":{"t":5}})",
        "pong");
    row("empty kind", "agent", "P", R"({"type":"signal","to":"%SELF%","kind":"","payload":%ICE%})");
    row("payload not an object", "agent", "P",
        R"({"type":"signal","to":"%SELF%","kind":"ice","payload":"x"})");
    // 1e300 is far outside any integer range; the row passes if the hub's state and output stay as
    // they were.
    row("nack id 1e300", "agent", "P",
        R"({"type":"signal","to":"%SELF%","kind":"nack","payload":{"id":1e300}})");
    row("nack id -1", "agent", "P",
        R"({"type":"signal","to":"%SELF%","kind":"nack","payload":{"id":-1}})");
    row("quality 1e300", "agent", "Q",
        R"({"type":"signal","to":"%SELF%","kind":"quality","payload":{"mode":1e300}})");
    row("view_size -1e300", "agent", "P",
        R"({"type":"signal","to":"%SELF%","kind":"view_size","payload":{"w":-1e300,"h":"x"}})");
    row("cursor id 1e300", "agent", "P",
        R"({"type":"signal","to":"%SELF%","kind":"cursor","payload":{"id":1e300,"hidden":"x"}})");
    // Sent by the server with authz_verified set, to check that a call with no "from" does not
    // start or queue a session.
    row("call without from", "agent", "server",
        R"({"type":"call","mode":"control","call_id":"1700000000899","authz_verified":true})");
    row("input from a stranger", "agent", "X", R"({"type":"input","to":"%SELF%","t":1e300})");
    // The text is cut off, so msg parses to an empty object; only the raw text is sent.
    row("text that is not JSON", "agent", "raw", "{\"type\":\"bye\",");
    row("answer, pending call id, non-callee", "controller", "X",
        R"({"type":"call_response","to":"%SELF%","call_id":"%PENDING%","accepted":true})");
    // D is the session's peer, not E, the callee of the pending call, so D's answer to the pending
    // call must not be taken.
    row("answer, pending call id, session peer", "controller", "D",
        R"({"type":"call_response","to":"%SELF%","call_id":"%PENDING%","accepted":true})");
    row("answer, call_id a number, stranger", "controller", "X",
        R"({"type":"call_response","to":"%SELF%","call_id":5,"accepted":true})");
    row("answer without from", "controller", "server",
        R"({"type":"call_response","call_id":"%PENDING%","accepted":true})");
    row("bye, session's call id, pending callee", "controller", "E",
        R"({"type":"bye","to":"%SELF%","call_id":"%CALL%"})");
    row("bye, pending call id, session peer", "controller", "D",
        R"({"type":"bye","to":"%SELF%","call_id":"%PENDING%"})");
    row("ice to the viewer from a stranger", "controller", "X",
        R"({"type":"signal","to":"%SELF%","call_id":"%CALL%","kind":"ice","payload":%ICE%})");
    row("ice to the viewer from the pending callee", "controller", "E",
        R"({"type":"signal","to":"%SELF%","call_id":"%PENDING%","kind":"ice","payload":%ICE%})");
    row("lat_ping to the viewer from a stranger", "controller", "X",
        R"({"type":"signal","to":"%SELF%","kind":"lat_ping","payload":{"t":5}})");
    row("control_state to the viewer from a stranger", "controller", "X",
        R"({"type":"signal","to":"%SELF%","call_id":"%CALL%","kind":"control_state",)"
        R"("payload":{"holder":"none"}})");
    // Input goes from a controller to a host; here the host sends it to its viewer.
    row("input to the viewer from its host", "controller", "D",
        R"({"type":"input","to":"%SELF%","call_id":"%CALL%","kind":"key","vk":16,"down":true})");
    row("chat from a stranger", "controller", "X",
        R"({"type":"push_msg","to":"%SELF%","text":"<b>hi</b>"})");
    row("call to the controller without from", "controller", "server",
        R"({"type":"call","mode":"control","call_id":"1700000000899"})");
}

void TestSessionHubHostile::hostile() {
    QFETCH(QString, target);
    QFETCH(QString, sender);
    QFETCH(QString, message);
    QFETCH(QString, expect);
    const bool onAgent = target == QLatin1String("agent");
    QHash<QString, std::shared_ptr<SignalPeer>> peers;
    // All five peers exist in every row, whoever the sender is, and new ids keep one row's peers
    // out of the next row.
    for (const char* name : {"P", "Q", "D", "E", "X"}) {
        std::shared_ptr<SignalPeer> p = env_.peer(env_.nextId(name[0]));
        QVERIFY(p);
        peers.insert(QString::fromLatin1(name), p);
    }
    ProgramWindow<AgentWindow> agent;
    ProgramWindow<CtlWindow> ctl;
    SessionHub* hub = nullptr;
    QString self, pending;
    QString callId = kSessionCall;
    // Calls the hub with the test grant and returns whether the first call_response said accepted.
    auto accept = [&](SignalPeer& caller, const QString& id) {
        caller.send("call", {{"to", self},
                             {"mode", "control"},
                             {"grant", QString::fromLatin1(HubTestEnv::kGrant)},
                             {"call_id", id}});
        return caller.waitFor("call_response").value("accepted").toBool();
    };
    // P's call becomes the session and Q joins it as an extra, so both the primary and the extra
    // cases are live.
    if (onAgent) {
        agent = env_.agent(env_.nextId('A'));
        QVERIFY(agent);
        hub = hubOf(agent);
        self = signalingOf(agent)->deviceId();
        QVERIFY(accept(*peers["P"], kSessionCall));
        QVERIFY(accept(*peers["Q"], kExtraCall));
    } else {
        ctl = env_.controller(env_.nextId('C'));
        QVERIFY(ctl);
        hub = hubOf(ctl);
        self = signalingOf(ctl)->deviceId();
        SignalPeer& d = *peers["D"];
        hub->callDevice(d.id(), "control", {}, {}, {}, 0);
        callId = d.waitFor("call").value("call_id").toString();
        QSignalSpy started(hub, &SessionHub::sessionStarted);
        d.send("call_response", {{"to", self}, {"call_id", callId}, {"accepted", true}});
        QVERIFY(QTest::qWaitFor([&] { return !started.isEmpty(); }, kWaitMs));
        // Call ids are milliseconds: let the next one differ.
        QTest::qWait(2);
        hub->callDevice(peers["E"]->id(), "view", {}, {}, {}, 0);
        pending = peers["E"]->waitFor("call").value("call_id").toString();
        QVERIFY(!pending.isEmpty());
    }
    // The recorder is created only after setup, so the setup's own start is not counted as a
    // change.
    QVERIFY(hub->window());
    HubRecorder rec(hub);
    const Snapshot before = snapshot(hub, rec);
    // Only server-log entries after this index are the hub's reaction to the injection and the
    // ping.
    const int sentBefore = int(env_.server().wsMessages().size());
    // Two candidate sockets: candidate 0 goes into hostile messages and candidate 1 belongs to the
    // real peer, so traffic to 0 would mean a hostile candidate was used.
    UdpSink sink(2);
    // On the agent %PENDING% becomes empty. On the controller %EXTRA% still becomes kExtraCall,
    // which is not a call of that hub.
    const QString text =
        QString(message)
            .replace("%SELF%", self)
            .replace("%CALL%", callId)
            .replace("%EXTRA%", kExtraCall)
            .replace("%PENDING%", pending)
            .replace("%ICE%", QString::fromUtf8(
                                  QJsonDocument(sink.candidate(0)).toJson(QJsonDocument::Compact)));
    const QJsonObject msg = QJsonDocument::fromJson(text.toUtf8()).object();
    // A push message after the injection shows when the hub has handled it.
    QString markFrom;
    // These are injected through the test server's control endpoint, so the hub sees them with no
    // "from".
    if (sender == QLatin1String("server") || sender == QLatin1String("raw")) {
        if (sender == QLatin1String("raw"))
            QVERIFY(env_.server()
                        .controlPost("/test/ws/send", {{"to", self}, {"raw", text}})
                        .value("ok")
                        .toBool());
        else
            QVERIFY(pushFromServer(env_.server(), self, msg));
        // The mark also comes from the server, so waiting for it with an empty sender matches.
        QVERIFY(pushFromServer(env_.server(), self, {{"type", "push_msg"}, {"text", "mark"}}));
    } else {
        SignalPeer& p = *peers[sender];
        // type is split off as send's first argument; every other field, including "to" and
        // call_id, goes out as written in the row.
        QJsonObject payload = msg;
        payload.remove("type");
        p.send(msg.value("type").toString(), payload);
        p.send("push_msg", {{"to", self}, {"text", "mark"}});
        markFrom = p.id();
    }
    // The mark is logged only after the hub has taken the hostile message from the same sender's
    // stream.
    QVERIFY(rec.waitPushLogged(markFrom, QStringLiteral("mark")));

    // Both checks are needed: the raw row contains "ice" in its text but parses to no kind, and
    // the payload of other rows may mention it.
    if (text.contains(QLatin1String("\"ice\"")) && msg.value("kind").toString() == "ice") {
        // The session's real peer now sends its own candidate; once the transport
        // probes it, it would have probed a forwarded hostile one too.
        SignalPeer& real = onAgent ? *peers["P"] : *peers["D"];
        real.send(
            "signal",
            {{"to", self}, {"call_id", callId}, {"kind", "ice"}, {"payload", sink.candidate(1)}});
        // At least two probes at the real candidate, with none at the hostile one, means the
        // transport had its chance to use the forwarded candidate and did not.
        QVERIFY(QTest::qWaitFor([&] { return sink.received(1) >= 2; }, kWaitMs));
        QCOMPARE(sink.received(0), 0);
    }
    const Snapshot after = snapshot(hub, rec);
    QVERIFY(after == before);
    // Nothing from the injection may be kept back for later handling.
    QCOMPARE(hub->pendingSignalCount(), 0);
    // A chat from a stranger must not open the viewer's chat panel; only D's own mark, sent as a
    // push_msg, may open it.
    if (!onAgent && sender != QLatin1String("D"))
        QVERIFY(!hub->window()->chatPanel());

    // The real peer pings last: once its answer is at the server, so is
    // everything the hub sent before it.
    SignalPeer& real = onAgent ? *peers["P"] : *peers["D"];
    // t=77 marks this ping's pong, so it can be told apart from the pong expected for t=5.
    real.send("signal", {{"to", self},
                         {"call_id", callId},
                         {"kind", "lat_ping"},
                         {"payload", QJsonObject{{"t", 77}}}});
    // Messages on the window's own clock: the host repeats an unchanged control
    // state for a while after a join, and a viewer without a picture asks for
    // the first one now and then (an empty "nack"). Under load they fall into
    // this window.
    const QString holder = onAgent ? hub->window()->controlHolder() : QString();
    QStringList sent;
    // Rebuilds the list of the hub's messages as "type:kind" on each poll until the answer to the
    // 77 ping shows up in the server log.
    QVERIFY(QTest::qWaitFor(
        [&] {
            sent.clear();
            const QJsonArray all = env_.server().wsMessages();
            bool echoed = false;
            for (int i = sentBefore; i < all.size(); ++i) {
                const QJsonObject e = all.at(i).toObject();
                const QJsonObject m = e.value("message").toObject();
                // Only the hub's own outgoing messages count; the peers' sends are in the same
                // log.
                if (e.value("from").toString() != self)
                    continue;
                // The 77 answer ends the wait and is not listed, and messages on the window's own
                // clock are skipped.
                if (m.value("payload").toObject().value("t").toInt() == 77)
                    echoed = true;
                else if (ownClock(m, onAgent, holder))
                    continue;
                else
                    sent << m.value("type").toString() + QLatin1Char(':') +
                                m.value("kind").toString();
            }
            return echoed;
        },
        kWaitMs));
    if (expect == QLatin1String("pong")) {
        const QJsonObject pong = peers["P"]->waitFor("signal", [](const QJsonObject& m) {
            return m.value("kind").toString() == QLatin1String("lat_pong");
        });
        QCOMPARE(pong.value("payload").toObject(), (QJsonObject{{"t", 5}}));
        QCOMPARE(pong.value("call_id").toString(), callId);
        // Exactly one pong goes out for the row's ping; removeAll returns the count and removes it
        // from the list.
        QCOMPARE(sent.removeAll(QStringLiteral("signal:lat_pong")), 1);
    }
    // Candidates of the session's own transport may go out; nothing else.
    sent.removeAll(QStringLiteral("signal:ice"));
    // On failure, whatever is left, such as a forwarded bye or ice, is printed.
    QVERIFY2(sent.isEmpty(), qPrintable(sent.join(QLatin1Char(' '))));
    // Ends the session so the next row starts from a hub with no session.
    HubTestEnv::finish(hub);
}

// The test runs under a GUI application, since the hub opens windows.
VEXORA_TEST_GUI_MAIN(TestSessionHubHostile)
#include "tst_SessionHubHostile.moc"
