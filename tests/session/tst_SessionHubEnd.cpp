// How sessions end, through the real test server: the byes each way of ending
// sends and the reason it reports, the session-log upload, and a hosted
// session with several controllers.
#include "core/Logger.h"
#include "core/Signaling.h"
#include "session/RemoteSessionWindow.h"
#include "session/SessionHub.h"
#include "tests/session/fixtures/HubRecorder.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/support/TestMain.h"

#include <QtTest>

using namespace vexora;
using namespace vexora::test;

namespace {

// Upper bound in milliseconds for each wait on a server round trip.
constexpr int kWaitMs = 20000;

// "to/reason" of each bye, in order.
QStringList byes(const QList<QJsonObject>& sent) {
    QStringList out;
    for (const QJsonObject& b : sent)
        out << b.value("to").toString() + QLatin1Char('/') + b.value("reason").toString();
    return out;
}

}  // namespace

// As in the call tests, each slot builds fresh windows and peers from env_, which initTestCase
// starts.
class TestSessionHubEnd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void endings_data();
    void endings();
    void secondCloseSendsNothing();
    void byeAnswersThePendingCall_data();
    void byeAnswersThePendingCall();
    void sessionLogHoldsOnlyTheSession_data();
    void sessionLogHoldsOnlyTheSession();
    void signallingDownAtTheEndUploadsNothing();
    void severalControllers();
    void closingWithTwoExtras_data();
    void closingWithTwoExtras();
    void extraByeKeepsTheSessionPrimaryByePromotes();

private:
    // `caller` calls the agent; returns the call id once it was accepted.
    QString callAgent(SignalPeer& caller, AgentWindow& agent, const QString& mode,
                      const QString& callId);
    // The controller's call to `dev` accepted by it; returns the call id.
    QString openViewer(CtlWindow& ctl, SignalPeer& dev, const QString& mode);
    // Waits until the server holds the hub's log upload (its last message of a session).
    bool waitUpload(const QString& from, int count);

    HubTestEnv env_;
};

void TestSessionHubEnd::initTestCase() {
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
}

// Clears the peer's received messages first, so waitFor returns this call's answer and not an
// earlier one; the call carries the environment's valid grant, and the result is the call id only
// if accepted, else empty.
QString TestSessionHubEnd::callAgent(SignalPeer& caller, AgentWindow& agent, const QString& mode,
                                     const QString& callId) {
    caller.clear();
    caller.send(QStringLiteral("call"), {{"to", signalingOf(&agent)->deviceId()},
                                         {"mode", mode},
                                         {"grant", QString::fromLatin1(HubTestEnv::kGrant)},
                                         {"from_name", caller.id()},
                                         {"call_id", callId}});
    const QJsonObject reply = caller.waitFor(QStringLiteral("call_response"));
    return reply.value("accepted").toBool() ? reply.value("call_id").toString() : QString();
}

// The spy is created before the answer is sent, so sessionStarted cannot fire unseen; returns
// empty if the session does not start in time.
QString TestSessionHubEnd::openViewer(CtlWindow& ctl, SignalPeer& dev, const QString& mode) {
    dev.clear();
    hubOf(&ctl)->callDevice(dev.id(), mode, {}, QStringLiteral("operator"), {}, 0);
    const QString callId =
        dev.waitFor(QStringLiteral("call")).value(QLatin1String("call_id")).toString();
    QSignalSpy started(hubOf(&ctl), &SessionHub::sessionStarted);
    dev.send(QStringLiteral("call_response"),
             {{"to", signalingOf(&ctl)->deviceId()}, {"call_id", callId}, {"accepted", true}});
    return QTest::qWaitFor([&] { return !started.isEmpty(); }, kWaitMs) ? callId : QString();
}

// serverLogUploads lists the session-log uploads the server got from that id; returns false if
// fewer than count arrive in time.
bool TestSessionHubEnd::waitUpload(const QString& from, int count) {
    return QTest::qWaitFor([&] { return serverLogUploads(env_.server(), from).size() >= count; },
                           kWaitMs);
}

// side picks which hub holds the session and whether it is file-only; byes lists the expected
// "to/reason" of each bye that hub sends, with P for the peer's id; ended is the reason
// sessionEnded reports.
void TestSessionHubEnd::endings_data() {
    QTest::addColumn<QString>("side");  // "viewer", "host", "ctl-file", "agent-file"
    QTest::addColumn<QString>(
        "cause");  // "close", "hangup", "peer-bye", "peer-bye-no-call", "replace"
    QTest::addColumn<QString>("reason");  // hang-up reason or the peer's bye reason
    QTest::addColumn<QStringList>("byes");
    QTest::addColumn<QString>("ended");

    // Closing the Viewer sends controller_closed; a hangup sends its own reason but still ends
    // with controller_closed.
    QTest::newRow("viewer closed")
        << "viewer"
        << "close"
        << "" << QStringList{"P/controller_closed"} << "controller_closed";
    QTest::newRow("viewer hangup") << "viewer"
                                   << "hangup"
                                   << "x" << QStringList{"P/x"} << "controller_closed";
    // On the Host side the same pair gives controlled_ended.
    QTest::newRow("host closed") << "host"
                                 << "close"
                                 << "" << QStringList{"P/controlled_ended"} << "controlled_ended";
    QTest::newRow("host hangup") << "host"
                                 << "hangup"
                                 << "x" << QStringList{"P/x"} << "controlled_ended";
    // A peer's bye ends the session with no bye sent back; without a reason the end reason is
    // "bye", otherwise the bye's own reason.
    QTest::newRow("bye without reason to the viewer") << "viewer"
                                                      << "peer-bye"
                                                      << "" << QStringList{} << "bye";
    QTest::newRow("bye with reason to the host") << "host"
                                                 << "peer-bye"
                                                 << "r1" << QStringList{} << "r1";
    // A bye with no call id is matched by its sender.
    QTest::newRow("bye by sender alone") << "host"
                                         << "peer-bye-no-call"
                                         << "" << QStringList{} << "bye";
    // A file-only session has no window; its hangup uses its own reason both in the bye and as the
    // end reason.
    QTest::newRow("controller file-only hangup") << "ctl-file"
                                                 << "hangup"
                                                 << "y" << QStringList{"P/y"} << "y";
    QTest::newRow("agent file-only hangup") << "agent-file"
                                            << "hangup"
                                            << "z" << QStringList{"P/z"} << "z";
    // A new call from the same peer replaces the agent's session with no bye sent, while the
    // controller opening a second device sends controller_closed to the first; both report
    // replaced and leave the hub in the new session.
    QTest::newRow("replaced on the agent") << "host"
                                           << "replace"
                                           << "" << QStringList{} << "replaced";
    QTest::newRow("replaced on the controller")
        << "viewer"
        << "replace"
        << "" << QStringList{"P/controller_closed"} << "replaced";
}

// Opens a session on the row's side, ends it by the row's cause, then checks the end reason, the
// byes the hub sent with their call ids, and that the log upload arrived.
void TestSessionHubEnd::endings() {
    QFETCH(QString, side);
    QFETCH(QString, cause);
    QFETCH(QString, reason);
    QFETCH(QStringList, byes);
    QFETCH(QString, ended);
    const bool onAgent = side == QLatin1String("host") || side == QLatin1String("agent-file");
    auto peer = env_.peer(env_.nextId('P'));
    QVERIFY(peer);
    ProgramWindow<AgentWindow> agent;
    ProgramWindow<CtlWindow> ctl;
    SessionHub* hub = nullptr;
    QString callId;
    const QString mode =
        side.endsWith(QLatin1String("file")) ? QStringLiteral("file") : QStringLiteral("control");
    if (onAgent) {
        agent = env_.agent(env_.nextId('A'));
        QVERIFY(agent);
        hub = hubOf(agent);
        callId = callAgent(*peer, *agent, mode, QStringLiteral("1700000000100"));
    } else {
        ctl = env_.controller(env_.nextId('C'));
        QVERIFY(ctl);
        hub = hubOf(ctl);
        callId = openViewer(*ctl, *peer, mode);
    }
    QVERIFY(!callId.isEmpty());
    // File sessions open no window, which is why the close rows use only the window sides.
    QCOMPARE(hub->window() != nullptr, mode != QLatin1String("file"));
    const QString self =
        hub == nullptr ? QString()
                       : (onAgent ? signalingOf(agent)->deviceId() : signalingOf(ctl)->deviceId());
    // The recorder is attached after the session opened, so rec.ended only sees this ending.
    HubRecorder rec(hub);

    if (cause == QLatin1String("close")) {
        hub->window()->close();
    } else if (cause == QLatin1String("hangup")) {
        hub->hangup(reason);
    } else if (cause.startsWith(QLatin1String("peer-bye"))) {
        QJsonObject bye{{"to", self}};
        if (cause == QLatin1String("peer-bye"))
            bye.insert("call_id", callId);
        if (!reason.isEmpty())
            bye.insert("reason", reason);
        peer->send(QStringLiteral("bye"), bye);
    } else if (onAgent) {
        QVERIFY(!callAgent(*peer, *agent, mode, QStringLiteral("1700000000200")).isEmpty());
    } else {
        auto other = env_.peer(env_.nextId('D'));
        QVERIFY(other);
        QVERIFY(!openViewer(*ctl, *other, mode).isEmpty());
    }
    QVERIFY(QTest::qWaitFor([&] { return !rec.ended.isEmpty(); }, kWaitMs));
    QCOMPARE(rec.ended, QStringList{ended});
    // The upload is the hub's last message of a session, so once it is held every bye has been
    // received as well.
    QVERIFY(waitUpload(self, 1));
    QStringList expected;
    for (const QString& b : byes)
        expected << QString(b).replace(QLatin1String("P/"), peer->id() + QLatin1Char('/'));
    QCOMPARE(::byes(serverReceived(env_.server(), self, QStringLiteral("bye"))), expected);
    // Every bye names the call being ended; for replace that is the first call, not the new one.
    for (const QJsonObject& b : serverReceived(env_.server(), self, QStringLiteral("bye")))
        QCOMPARE(b.value("call_id").toString(), callId);
    if (cause == QLatin1String("replace"))
        QVERIFY(hub->inSession());
    else
        QVERIFY(!hub->inSession());
    HubTestEnv::finish(hub);
}

// After a hangup, closing the window and hanging up again give no second sessionClosed, end report
// or bye.
void TestSessionHubEnd::secondCloseSendsNothing() {
    auto ctl = env_.controller(env_.nextId('C'));
    auto dev = env_.peer(env_.nextId('D'));
    QVERIFY(ctl && dev);
    QVERIFY(!openViewer(*ctl, *dev, QStringLiteral("view")).isEmpty());
    HubRecorder rec(hubOf(ctl));
    // QPointer turns null when the window is deleted, which the last check waits for.
    QPointer<RemoteSessionWindow> w = hubOf(ctl)->window();
    QSignalSpy closed(w.data(), &RemoteSessionWindow::sessionClosed);
    hubOf(ctl)->hangup(QStringLiteral("x"));
    QVERIFY(w);  // deleted on the next turn of the event loop
    w->close();
    hubOf(ctl)->hangup(QStringLiteral("again"));
    QCOMPARE(closed.size(), 1);
    QCOMPARE(rec.ended, QStringList{"controller_closed"});
    const QString self = signalingOf(ctl)->deviceId();
    QVERIFY(waitUpload(self, 1));
    QCOMPARE(::byes(serverReceived(env_.server(), self, QStringLiteral("bye"))),
             QStringList{dev->id() + QStringLiteral("/x")});
    // Waits for the deferred deletion to run.
    QTRY_VERIFY(!w);
}

void TestSessionHubEnd::byeAnswersThePendingCall_data() {
    QTest::addColumn<bool>("byCallId");
    QTest::addColumn<QString>("reason");
    QTest::newRow("by call id, with reason") << true << "busy";
    QTest::newRow("by sender, no reason") << false << "";
}

// A bye while calling, matched by call id or by sender alone, is reported as a rejection with the
// bye's reason, or "bye" when it has none, and not as a session end.
void TestSessionHubEnd::byeAnswersThePendingCall() {
    QFETCH(bool, byCallId);
    QFETCH(QString, reason);
    auto ctl = env_.controller(env_.nextId('C'));
    auto dev = env_.peer(env_.nextId('D'));
    QVERIFY(ctl && dev);
    HubRecorder rec(hubOf(ctl));
    hubOf(ctl)->callDevice(dev->id(), QStringLiteral("control"), {}, {}, {}, 0);
    const QString callId = dev->waitFor(QStringLiteral("call")).value("call_id").toString();
    QJsonObject bye{{"to", signalingOf(ctl)->deviceId()}};
    if (byCallId)
        bye.insert("call_id", callId);
    if (!reason.isEmpty())
        bye.insert("reason", reason);
    dev->send(QStringLiteral("bye"), bye);
    QVERIFY(QTest::qWaitFor([&] { return !rec.rejected.isEmpty(); }, kWaitMs));
    QCOMPARE(rec.rejected.first(),
             (QStringList{dev->id(), reason.isEmpty() ? QStringLiteral("bye") : reason}));
    QVERIFY(hubOf(ctl)->pendingPeer.isEmpty());
    QVERIFY(rec.ended.isEmpty());
}

void TestSessionHubEnd::sessionLogHoldsOnlyTheSession_data() {
    QTest::addColumn<bool>("onAgent");
    QTest::newRow("agent") << true;
    QTest::newRow("controller") << false;
}

// Writes one marker before and one during the session, hangs up, then checks the uploaded log: a
// header line, only lines from the session's start, each a whole stamped line, and the end line
// last.
void TestSessionHubEnd::sessionLogHoldsOnlyTheSession() {
    QFETCH(bool, onAgent);
    auto peer = env_.peer(env_.nextId('P'));
    QVERIFY(peer);
    ProgramWindow<AgentWindow> agent;
    ProgramWindow<CtlWindow> ctl;
    Logger::instance().write(QStringLiteral("marker before the session"));
    QString callId;
    SessionHub* hub = nullptr;
    if (onAgent) {
        agent = env_.agent(env_.nextId('A'));
        QVERIFY(agent);
        hub = hubOf(agent);
        callId =
            callAgent(*peer, *agent, QStringLiteral("control"), QStringLiteral("1700000000300"));
    } else {
        ctl = env_.controller(env_.nextId('C'));
        QVERIFY(ctl);
        hub = hubOf(ctl);
        callId = openViewer(*ctl, *peer, QStringLiteral("control"));
    }
    QVERIFY(!callId.isEmpty());
    Logger::instance().write(QStringLiteral("marker inside the session"));
    const QString self = onAgent ? signalingOf(agent)->deviceId() : signalingOf(ctl)->deviceId();
    hub->hangup(QStringLiteral("x"));
    QVERIFY(waitUpload(self, 1));
    const QJsonObject upload = serverLogUploads(env_.server(), self).first();
    // version and os are fixed fields sent with every upload.
    QCOMPARE(upload.value("version").toString(), QStringLiteral("1.5.15"));
    QCOMPARE(upload.value("os").toString(), QStringLiteral("linux"));
    const QString log = upload.value("log").toString();
    // role is "controlled" on the agent and "controller" on the controller.
    const QString header =
        QStringLiteral("### Vexora session log | role=%1 | self=%2 | peer=%3 | call=%4\n")
            .arg(onAgent ? "controlled" : "controller", self, peer->id(), callId);
    QVERIFY2(log.startsWith(header), qPrintable(log.left(200)));
    QVERIFY(log.contains(QStringLiteral("marker inside the session")));
    QVERIFY(!log.contains(QStringLiteral("marker before the session")));
    // The lines after the header, blank ones dropped.
    const QStringList lines = log.mid(header.size()).split('\n', Qt::SkipEmptyParts);
    QVERIFY(!lines.isEmpty());
    // The last line holds the end reason: controlled_ended for the agent's hangup,
    // controller_closed for the controller's.
    QVERIFY2(lines.last().endsWith(QStringLiteral("⌛ 会话结束: ") +
                                   (onAgent ? "controlled_ended" : "controller_closed")),
             qPrintable(lines.last()));
    for (const QString& l : lines)
        QVERIFY2(l.startsWith('['), qPrintable(l));  // whole stamped lines only
    HubTestEnv::finish(hub);
}

// A session that ends while signalling is down still reports its end, but logs no end line and
// uploads nothing; the next session after reconnection uploads only its own lines.
void TestSessionHubEnd::signallingDownAtTheEndUploadsNothing() {
    auto agent = env_.agent(env_.nextId('A'));
    auto peer = env_.peer(env_.nextId('P'));
    QVERIFY(agent && peer);
    const QString self = signalingOf(agent)->deviceId();
    QVERIFY(!callAgent(*peer, *agent, "control", QStringLiteral("1700000000400")).isEmpty());
    Logger::instance().write(QStringLiteral("marker of the first session"));
    QSignalSpy down(signalingOf(agent), &Signaling::disconnected);
    env_.server().controlPost(QStringLiteral("/test/ws/drop"), {{QStringLiteral("device_id"), self},
                                                                {QStringLiteral("mode"), "abort"}});
    QVERIFY(QTest::qWaitFor([&] { return !down.isEmpty(); }, kWaitMs));
    HubRecorder rec(hubOf(agent));
    // Hangup runs only after the disconnect has been seen.
    hubOf(agent)->hangup(QStringLiteral("x"));
    QCOMPARE(rec.ended, QStringList{"controlled_ended"});
    // No end line is logged while signalling is down.
    QVERIFY(!rec.logged(QStringLiteral("⌛ 会话结束")));

    // Back online, the next session uploads only its own lines.
    QVERIFY(QTest::qWaitFor(
        [&] {
            // The client must report itself connected and the server must list a websocket client
            // for this id before the next call.
            return signalingOf(agent)->isConnected() && !env_.server().wsClient(self).isEmpty();
        },
        kWaitMs));
    const QString second = callAgent(*peer, *agent, "control", QStringLiteral("1700000000401"));
    QVERIFY(!second.isEmpty());
    Logger::instance().write(QStringLiteral("marker of the second session"));
    hubOf(agent)->hangup(QStringLiteral("y"));
    QVERIFY(waitUpload(self, 1));
    const QList<QJsonObject> uploads = serverLogUploads(env_.server(), self);
    // Exactly one upload: the first session left none.
    QCOMPARE(uploads.size(), 1);
    const QString log = uploads.first().value("log").toString();
    QVERIFY(log.contains(QStringLiteral("| call=1700000000401\n")));
    QVERIFY(log.contains(QStringLiteral("marker of the second session")));
    QVERIFY(!log.contains(QStringLiteral("marker of the first session")));
    HubTestEnv::finish(hubOf(agent));
}

// One agent hosts a primary and its extra controllers; the test checks the extras count, the
// refusal of a fifth caller, an extra calling again, and a file channel that leaves the session
// alone.
void TestSessionHubEnd::severalControllers() {
    auto agent = env_.agent(env_.nextId('A'));
    QVERIFY(agent);
    HubRecorder rec(hubOf(agent));
    std::vector<std::unique_ptr<SignalPeer>> c;
    for (int i = 0; i < 5; ++i) {
        c.push_back(env_.peer(env_.nextId('Q')));
        QVERIFY(c.back());
    }
    QCOMPARE(callAgent(*c[0], *agent, "control", "1700000000500"), QStringLiteral("1700000000500"));
    // Calls two to four join as extras; the log numbers each by its position i + 1, so c[1] is
    // logged as number 2.
    for (int i = 1; i < 4; ++i) {
        const QString id = QStringLiteral("170000000050%1").arg(i);
        QCOMPARE(callAgent(*c[i], *agent, i == 2 ? "view" : "control", id), id);
        QVERIFY(rec.logged(QStringLiteral("👥 %1 附加为第 %2 个控制端").arg(c[i]->id()).arg(i + 1)));
    }
    RemoteSessionWindow* w = hubOf(agent)->window();
    // controllerCount counts extras only: four accepted callers give 3.
    QCOMPARE(w->controllerCount(), 3);
    // The fifth is refused and changes nothing.
    QVERIFY(callAgent(*c[4], *agent, "control", "1700000000505").isEmpty());
    QCOMPARE(c[4]->receivedOf("call_response").first().value("reason").toString(),
             QStringLiteral("too_many_controllers"));
    // An extra that calls again keeps its one place, now with its new call.
    QCOMPARE(callAgent(*c[2], *agent, "control", "1700000000512"), QStringLiteral("1700000000512"));
    QCOMPARE(w->controllerCount(), 3);
    QVERIFY(w->hasController({}, "1700000000512"));
    QVERIFY(!w->hasController({}, "1700000000502"));
    QCOMPARE(w->controllers().at(2).viewOnly, false);
    // A file call adds a channel; its bye ends only the channel.
    QCOMPARE(callAgent(*c[4], *agent, "file", "1700000000515"), QStringLiteral("1700000000515"));
    QCOMPARE(hubOf(agent)->fileChannelCount(), 1);
    // The bye names only the file call's id.
    c[4]->send("bye", {{"to", signalingOf(agent)->deviceId()}, {"call_id", "1700000000515"}});
    QVERIFY(rec.waitLogged(QStringLiteral("📁 文件传输通道结束 call=1700000000515")));
    QCOMPARE(hubOf(agent)->fileChannelCount(), 0);
    // The primary's call id is unchanged, and no extra session start or any end was reported.
    QCOMPARE(hubOf(agent)->callId(), QStringLiteral("1700000000500"));
    QVERIFY(rec.ended.isEmpty() && rec.started.size() == 1);
    HubTestEnv::finish(hubOf(agent));
}

void TestSessionHubEnd::closingWithTwoExtras_data() {
    QTest::addColumn<bool>("replaced");
    QTest::newRow("closed: extras, then the primary") << false;
    QTest::newRow("replaced by the primary's new call: extras only") << true;
}

// Closing a session with two extras sends controlled_ended byes to the extras in the order they
// joined, then to the primary; when the primary calls again instead, the session is replaced and
// only the extras get byes.
void TestSessionHubEnd::closingWithTwoExtras() {
    QFETCH(bool, replaced);
    auto agent = env_.agent(env_.nextId('A'));
    auto p = env_.peer(env_.nextId('P'));
    auto q = env_.peer(env_.nextId('Q'));
    auto r = env_.peer(env_.nextId('R'));
    QVERIFY(agent && p && q && r);
    const QString self = signalingOf(agent)->deviceId();
    QVERIFY(!callAgent(*p, *agent, "control", "1700000000600").isEmpty());
    QVERIFY(!callAgent(*q, *agent, "view", "1700000000601").isEmpty());
    QVERIFY(!callAgent(*r, *agent, "control", "1700000000602").isEmpty());
    // Attached after setup, so rec.ended sees only this ending.
    HubRecorder rec(hubOf(agent));
    if (replaced)
        QVERIFY(!callAgent(*p, *agent, "control", "1700000000603").isEmpty());
    else
        hubOf(agent)->window()->close();
    QVERIFY(QTest::qWaitFor([&] { return !rec.ended.isEmpty(); }, kWaitMs));
    QVERIFY(waitUpload(self, 1));
    QStringList expected{q->id() + "/controlled_ended", r->id() + "/controlled_ended"};
    if (!replaced)
        expected << p->id() + "/controlled_ended";
    const QList<QJsonObject> sent = serverReceived(env_.server(), self, "bye");
    QCOMPARE(::byes(sent), expected);
    // Each extra's bye carries that extra's own call id.
    QCOMPARE(sent.at(0).value("call_id").toString(), QStringLiteral("1700000000601"));
    QCOMPARE(sent.at(1).value("call_id").toString(), QStringLiteral("1700000000602"));
    QCOMPARE(rec.ended, QStringList{replaced ? "replaced" : "controlled_ended"});
    HubTestEnv::finish(hubOf(agent));
}

// A bye from an extra removes only that extra; a bye from the primary promotes the remaining extra
// with its call id and view-only mode, without ending the session or sending byes; the promoted
// primary's bye then ends the session.
void TestSessionHubEnd::extraByeKeepsTheSessionPrimaryByePromotes() {
    auto agent = env_.agent(env_.nextId('A'));
    auto p = env_.peer(env_.nextId('P'));
    auto q = env_.peer(env_.nextId('Q'));
    auto r = env_.peer(env_.nextId('R'));
    QVERIFY(agent && p && q && r);
    const QString self = signalingOf(agent)->deviceId();
    QVERIFY(!callAgent(*p, *agent, "control", "1700000000700").isEmpty());
    QVERIFY(!callAgent(*q, *agent, "view", "1700000000701").isEmpty());
    QVERIFY(!callAgent(*r, *agent, "control", "1700000000702").isEmpty());
    HubRecorder rec(hubOf(agent));
    RemoteSessionWindow* w = hubOf(agent)->window();

    r->send("bye", {{"to", self}, {"call_id", "1700000000702"}});
    QVERIFY(rec.waitLogged(QStringLiteral("⌛ bye(多控) from=%1 call=1700000000702").arg(r->id())));
    // With r gone, q is the one extra left.
    QCOMPARE(w->controllerCount(), 1);
    QCOMPARE(hubOf(agent)->peerId(), p->id());

    p->send("bye", {{"to", self}, {"call_id", "1700000000700"}, {"reason", "done"}});
    QVERIFY(rec.waitLogged(QStringLiteral("⌛ bye(多控) from=%1 call=1700000000700").arg(p->id())));
    QCOMPARE(hubOf(agent)->peerId(), q->id());
    QCOMPARE(hubOf(agent)->callId(), QStringLiteral("1700000000701"));
    QCOMPARE(w->peerId(), q->id());
    // q joined in view mode, and it keeps view-only as the new primary.
    QVERIFY(w->primaryViewOnly());
    QCOMPARE(w->windowTitle(), QStringLiteral("远程会话 — ") + q->id());
    QCOMPARE(w->controllerCount(), 0);
    QVERIFY(rec.ended.isEmpty());
    // Byes from controllers are never answered with byes.
    QVERIFY(serverReceived(env_.server(), self, "bye").isEmpty());

    // The promoted primary's bye ends the session.
    q->send("bye", {{"to", self}, {"call_id", "1700000000701"}});
    QVERIFY(QTest::qWaitFor([&] { return !rec.ended.isEmpty(); }, kWaitMs));
    // The end reason is "bye" because q's bye has no reason.
    QCOMPARE(rec.ended, QStringList{"bye"});
    QVERIFY(waitUpload(self, 1));
    QVERIFY(serverReceived(env_.server(), self, "bye").isEmpty());
}

// Runs the test class inside a GUI application, which the windows need.
VEXORA_TEST_GUI_MAIN(TestSessionHubEnd)
#include "tst_SessionHubEnd.moc"
