/*
 * Drives the Signaling client against a live test server fixture over TLS on loopback, with a few
 * cases over plain ws, and also checks the pure log helpers maskedLogText and clippedLogText. Most
 * network cases build one or two clients, each with a Probe that records every signal it emits.
 * They steer the server through its control endpoints: dropping or pausing connections, sending
 * raw or oversized frames, refusing calls, or distrusting its CA. The assertions then compare what
 * the server recorded with the client's signals and log lines. init() restores the shared server
 * before every row, so a case may freeze, distrust or reconfigure it. The private socket_ and
 * reconnectTimer_ are read directly to check socket state and whether a back-off is pending.
 */
#include "core/LogMask.h"
#include "core/Signaling.h"
#include "tests/support/TestMain.h"
#include "tests/support/TestServerFixture.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QScreen>
#include <QSysInfo>
#include <QTcpServer>
#include <QTest>
#include <QWebSocket>

#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

namespace vexora {
namespace {

// Default timeout in ms for QTRY waits; cases that move many megabytes use ten times this, and
// cases that must first sit out a back-off or an attempt limit add that Signaling constant to it.
constexpr int kWait = 30000;

// Everything one client reports.
struct Probe {
    // The lambdas are connected without a context object and write into this Probe, so they hold
    // its address for as long as the Signaling emits. The clock starts last, so each stamp is the
    // number of ms since the Probe was built.
    explicit Probe(Signaling* s) {
        QObject::connect(s, &Signaling::logLine, [this](const QString& l) {
            lines << l;
            // stamps grows in step with lines, index for index; backoffBetweenRefusedAttempts
            // relies on this to measure the time between two given log lines.
            stamps << clock.elapsed();
        });
        QObject::connect(s, &Signaling::messageReceived,
                         [this](const QString& t, const QJsonObject& p) {
                             // types and payloads are likewise parallel lists, and lastOfType
                             // walks both with one index.
                             types << t;
                             payloads << p;
                         });
        QObject::connect(s, &Signaling::binaryReceived,
                         [this](const QByteArray& b) { binaries << b; });
        QObject::connect(s, &Signaling::connected, [this] { ++connects; });
        QObject::connect(s, &Signaling::disconnected, [this](const QString& r) { reasons << r; });
        QObject::connect(s, &Signaling::problemChanged,
                         [this](const QString& t) { problems << t; });
        clock.start();
    }
    // Counts lines, not occurrences: a line containing the needle twice adds 1, and a short needle
    // such as the back-off word matches every back-off line, whatever its delay.
    int count(const QString& needle) const {
        int n = 0;
        for (const QString& l : lines)
            n += l.contains(needle) ? 1 : 0;
        return n;
    }
    // Searches from the newest entry backwards. An empty object means no such message has arrived
    // yet, which is what the QTRY predicates in the tests wait on.
    QJsonObject lastOfType(const QString& type) const {
        for (int i = types.size() - 1; i >= 0; --i) {
            if (types.at(i) == type)
                return payloads.at(i);
        }
        return {};
    }
    // Started in the constructor after the connections are made.
    QElapsedTimer clock;
    QStringList lines;
    QList<qint64> stamps;
    QStringList types;
    QList<QJsonObject> payloads;
    QList<QByteArray> binaries;
    // Counts connected signals over the client's whole life, so a reconnection makes it 2; reasons
    // gets one entry per disconnected signal.
    int connects = 0;
    QStringList reasons;
    // Holds every problemChanged text in order, including the empty one sent when a connection
    // succeeds.
    QStringList problems;
};

// Binds an OS-chosen loopback port and releases it on return, so a connection to that port is
// normally refused, as long as nothing else takes the port in the meantime.
quint16 refusedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();  // closed again when `probe` goes
}

}  // namespace

// The signalling client against the real test server over TLS on loopback.
class SignalingTest : public QObject {
    Q_OBJECT
private slots:
    // QtTest runs each x_data slot to build the rows for slot x, and calls init() before every
    // row.
    void initTestCase();
    void init();
    void helloAndOrigin();
    void envelopeAndDelivery();
    void seqContinuesAcrossReconnects();
    void serverErrorsLifted_data();
    void serverErrorsLifted();
    void refusedCall();
    void sendWhileDisconnectedIsDropped();
    void backoffBetweenRefusedAttempts();
    void pingEvery15s();
    void closeStopsReconnecting();
    void closeWhileWaiting();
    void reconnectNow();
    void connectToAgainReplacesSilently();
    void lastFrameBeforeDestructionArrives();
    void lastWordsWaitForTheTlsBacklog_data();
    void lastWordsWaitForTheTlsBacklog();
    void binaryRelay();
    void backlogIncludesBytesHeldByTls_data();
    void backlogIncludesBytesHeldByTls();
    void logMasksSecretsAtAnyDepth();
    void quietKindsAreNotLogged();
    void clipboardTextLoggedByLength();
    void maskedTextCut_data();
    void maskedTextCut();
    void maskedLongArrays_data();
    void maskedLongArrays();
    void maskedLargeValues_data();
    void maskedLargeValues();
    void clippedText_data();
    void clippedText();
    void typedInputLoggedByLength();
    void pointerMovesCounted();
    void oversizedMessagesDropped_data();
    void oversizedMessagesDropped();
    void oversizedAgainSoonBacksOff();
    void heldMessagesGoOutAfterTheReconnection();
    void unknownCaIsRefused();
    void socketErrorsAreLogged_data();
    void socketErrorsAreLogged();
    void problemSaysWhyNotConnected_data();
    void problemSaysWhyNotConnected();
    void silentConnectionIsDropped_data();
    void silentConnectionIsDropped();

private:
    // Builds a client and hands the Probe back through the pointer; on timeout it only logs a
    // warning, so the caller's own assertions are what fail.
    std::unique_ptr<Signaling> connected(const QString& id, std::unique_ptr<Probe>* probe);
    std::unique_ptr<Signaling> connectedTo(test::TestServerFixture& server, const QString& id,
                                           std::unique_ptr<Probe>* probe);
    // Gives direct access to the client's private web socket, for reading its state or connecting
    // to its pong signal.
    QWebSocket* socketOf(Signaling& s) { return s.socket_.get(); }
    // Whether a back-off attempt is scheduled.
    static bool retryPending(const Signaling& s) { return s.reconnectTimer_.isActive(); }

    // One server shared by every case; it is started once in initTestCase and reset by init().
    test::TestServerFixture server_;
};

void SignalingTest::initTestCase() {
    QVERIFY2(server_.start(), qPrintable(server_.error()));
}

void SignalingTest::init() {
    // Resuming comes first because a frozen server process could not answer the control posts that
    // follow.
    server_.resume();  // a failed case may have left it frozen
    server_.trustCa();
    // Clears the server's record of messages and clients from earlier cases, so checks such as
    // wsClient(id).isEmpty() and wsFrames().size() begin from nothing.
    server_.controlPost("/test/ws/clear");
    server_.controlPost("/test/ws/accepting", {{"accepting", true}});
    // An empty body switches off the call refusal that refusedCall turns on.
    server_.controlPost("/test/ws/refuse-calls", {});
}

std::unique_ptr<Signaling> SignalingTest::connected(const QString& id,
                                                    std::unique_ptr<Probe>* probe) {
    return connectedTo(server_, id, probe);
}

std::unique_ptr<Signaling> SignalingTest::connectedTo(test::TestServerFixture& server,
                                                      const QString& id,
                                                      std::unique_ptr<Probe>* probe) {
    auto s = std::make_unique<Signaling>();
    *probe = std::make_unique<Probe>(s.get());
    // Making the token "tok-" + id lets helloAndOrigin check that the raw token never appears in a
    // log line.
    s->connectTo(server.signalUrl(), id, "tok-" + id);
    Probe* p = probe->get();
    // Both conditions are needed: the client reports connected once its hello is written, and the
    // server may register the device a moment later.
    if (!QTest::qWaitFor([&] { return p->connects > 0 && !server.wsClient(id).isEmpty(); }, kWait))
        qWarning() << "not connected:" << p->lines;
    return s;
}

void SignalingTest::helloAndOrigin() {
    std::unique_ptr<Probe> p;
    auto s = connected("CTRL00001", &p);
    QVERIFY(s->isConnected());
    const QJsonObject client = server_.wsClient("CTRL00001");
    QCOMPARE(client.value("origin").toString(), QStringLiteral("vexora/1.5.15"));
    QCOMPARE(client.value("path").toString(), QStringLiteral("/ws"));
    const QJsonObject hello = client.value("hello").toObject();
    const QScreen* screen = QGuiApplication::primaryScreen();
    QVERIFY(screen);
    // The expected size is in device pixels; for example a 1280×720 screen at ratio 2 gives
    // "2560x1440".
    const QString size = QStringLiteral("%1x%2")
                             .arg(qRound(screen->size().width() * screen->devicePixelRatio()))
                             .arg(qRound(screen->size().height() * screen->devicePixelRatio()));
    // seq is 1 because the hello is the first message the client numbers.
    const QJsonObject expected{{"type", "hello"},
                               {"seq", 1},
                               {"device_id", "CTRL00001"},
                               {"token", "tok-CTRL00001"},
                               {"role", "both"},
                               {"version", "1.5.15"},
                               {"os", "linux"},
                               {"hostname", QSysInfo::machineHostName()},
                               {"screen", size}};
    QCOMPARE(hello, expected);
    QVERIFY(p->lines.contains("websocket open — sending hello"));
    QVERIFY(p->lines.first().startsWith("connecting → wss://127.0.0.1:"));
    // The hello log line shows the token masked exactly once, and the raw token appears nowhere.
    QCOMPARE(p->count("\"token\":\"***\""), 1);
    QCOMPARE(p->count("tok-CTRL00001"), 0);
}

void SignalingTest::envelopeAndDelivery() {
    std::unique_ptr<Probe> pa, pb;
    auto a = connected("CTRL00001", &pa);
    auto b = connected("AGNT00001", &pb);
    // The payload tries to forge type, seq and from. The receiver's copy below shows the client's
    // own type and seq (2, right after the hello), and the server's from.
    a->send(
        "push_msg",
        QJsonObject{
            {"to", "AGNT00001"}, {"text", "hi"}, {"type", "x"}, {"seq", 99}, {"from", "forged"}});
    QTRY_VERIFY_WITH_TIMEOUT(!pb->lastOfType("push_msg").isEmpty(), kWait);
    const QJsonObject got = pb->lastOfType("push_msg");
    // The forged type and seq are gone, and from is the sender's id, which the server sets.
    QCOMPARE(got, (QJsonObject{{"type", "push_msg"},
                               {"seq", 2},
                               {"to", "AGNT00001"},
                               {"text", "hi"},
                               {"from", "CTRL00001"}}));
    // Compact, keys in order, as written to the socket.
    QVERIFY2(
        pa->lines.contains(
            R"(→ push_msg  {"from":"forged","seq":2,"text":"hi","to":"AGNT00001","type":"push_msg"})"),
        qPrintable(pa->lines.join('\n')));
    // The receiver's log shows the from that the server rewrote.
    QVERIFY(pb->count(R"(← push_msg  {"from":"CTRL00001","seq":2,)") == 1);
}

void SignalingTest::seqContinuesAcrossReconnects() {
    std::unique_ptr<Probe> p;
    auto s = connected("CTRL00002", &p);
    // Sent to a device that is not connected; it is only there to use up seq 2.
    s->send("push_msg", {{"to", "NOBODY001"}});  // seq 2
    // An abort drop ends the connection without a close handshake, which the client must treat as
    // a loss and reconnect.
    QVERIFY(!server_.controlPost("/test/ws/drop", {{"device_id", "CTRL00002"}, {"mode", "abort"}})
                 .isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(p->reasons.size(), 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(p->connects, 2, kWait);
    // A loss after a good connection waits 1 s again.
    QVERIFY(p->lines.contains("signaling: 退避 1000ms 后重连 (原因: 未知)") ||
            p->count("signaling: 退避 1000ms 后重连") == 1);
    // The client reports the connection once its hello is written; the server
    // may read it a little later.
    const auto helloSeqs = [&] {
        QList<int> seqs;
        for (const QJsonValue& v : server_.wsMessages()) {
            const QJsonObject m = v.toObject().value("message").toObject();
            if (m.value("type").toString() == "hello" &&
                m.value("device_id").toString() == "CTRL00002")
                seqs << m.value("seq").toInt();
        }
        return seqs;
    };
    // The second hello carries seq 3, not 1: the counter survives the reconnection and counts the
    // push_msg in between.
    QTRY_COMPARE_WITH_TIMEOUT(helloSeqs(), (QList<int>{1, 3}), kWait);
}

void SignalingTest::serverErrorsLifted_data() {
    QTest::addColumn<QString>("raw");
    QTest::addColumn<bool>("emitted");
    // An undefined value stands for an absent key, which matches what QJsonObject::value returns
    // for a missing key.
    QTest::addColumn<QJsonValue>("code");  // undefined: no "code" key
    QTest::addColumn<QJsonValue>("msg");

    // For type error or err, err.code and err.message are expected as top-level code and msg.
    QTest::newRow("error") << R"({"type":"error","err":{"code":"AUTHZ_REQUIRED","message":"42"}})"
                           << true << QJsonValue("AUTHZ_REQUIRED") << QJsonValue("42");
    QTest::newRow("err numeric code") << R"({"type":"err","err":{"code":7,"message":"busy"}})"
                                      << true << QJsonValue(7) << QJsonValue("busy");
    QTest::newRow("err without message") << R"({"type":"err","err":{"code":"X"}})" << true
                                         << QJsonValue("X") << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("err missing") << R"({"type":"error"})" << true
                                 << QJsonValue(QJsonValue::Undefined)
                                 << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("err empty") << R"({"type":"error","err":{}})" << true
                               << QJsonValue(QJsonValue::Undefined)
                               << QJsonValue(QJsonValue::Undefined);
    // Other types are still emitted, and keep their err, but get no code or msg.
    QTest::newRow("other type keeps err")
        << R"({"type":"help_notify","err":{"code":"X"}})" << true
        << QJsonValue(QJsonValue::Undefined) << QJsonValue(QJsonValue::Undefined);
    // Text that is not JSON, or JSON whose top level is an array, produces no messageReceived at
    // all.
    QTest::newRow("not JSON") << "error!" << false << QJsonValue() << QJsonValue();
    QTest::newRow("array") << R"([{"type":"error"}])" << false << QJsonValue() << QJsonValue();
}

void SignalingTest::serverErrorsLifted() {
    QFETCH(QString, raw);
    QFETCH(bool, emitted);
    QFETCH(QJsonValue, code);
    QFETCH(QJsonValue, msg);

    std::unique_ptr<Probe> p;
    auto s = connected("CTRL00003", &p);
    QVERIFY(!server_.controlPost("/test/ws/send", {{"to", "CTRL00003"}, {"raw", raw}}).isEmpty());
    // A marker sent afterwards shows that the message under test has been handled.
    server_.controlPost("/test/ws/send",
                        {{"to", "CTRL00003"}, {"message", QJsonObject{{"type", "marker"}}}});
    QTRY_VERIFY_WITH_TIMEOUT(p->types.contains("marker"), kWait);
    // Relies on the server delivering in order on one connection: two entries means the tested
    // message and the marker, one means the marker alone.
    QCOMPARE(p->types.size(), emitted ? 2 : 1);
    if (!emitted)
        return;
    // The message under test arrived before the marker, so it is the first payload.
    const QJsonObject got = p->payloads.first();
    QCOMPARE(got.value("code"), code);
    QCOMPARE(got.value("msg"), msg);
    // err stays in the payload whenever the raw text had one, including the lifted error types.
    QVERIFY(got.contains("err") == raw.contains("\"err\""));
}

void SignalingTest::refusedCall() {
    std::unique_ptr<Probe> p;
    auto s = connected("CTRL00004", &p);
    // From now on the server answers every call with this err instead of forwarding it.
    server_.controlPost("/test/ws/refuse-calls",
                        {{"type", "err"}, {"code", "AUTHZ_REQUIRED"}, {"message", "1234"}});
    s->send("call", {{"to", "AGNT00009"}, {"call_id", "1"}});
    QTRY_VERIFY_WITH_TIMEOUT(!p->lastOfType("err").isEmpty(), kWait);
    QCOMPARE(p->lastOfType("err").value("code").toString(), QStringLiteral("AUTHZ_REQUIRED"));
    QCOMPARE(p->lastOfType("err").value("msg").toString(), QStringLiteral("1234"));
    // The log line shows the message as received, secrets masked ("code" among them).
    QVERIFY(p->count(R"(← err  {"err":{"code":"***","message":"1234"})") == 1);
}

void SignalingTest::sendWhileDisconnectedIsDropped() {
    Signaling s;
    Probe p(&s);
    s.send("bye", {{"to", "AGNT00001"}});
    // A send while disconnected leaves exactly one warning line naming the type.
    QCOMPARE(p.lines, QStringList{"⚠ 发送被丢弃：未连接 type=bye"});
    // A binary send while disconnected is dropped with no log line and nothing queued.
    s.sendBinary(QByteArray(20, 'x'));  // silently
    QCOMPARE(p.lines.size(), 1);
    QCOMPARE(s.bytesToWrite(), 0);
    // The dropped message used no sequence number.
    s.connectTo(server_.signalUrl(), "CTRL00005", "t");
    QTRY_VERIFY_WITH_TIMEOUT(!server_.wsClient("CTRL00005").isEmpty(), kWait);
    // The hello still has seq 1, so the dropped send did not take a sequence number.
    QCOMPARE(server_.wsClient("CTRL00005").value("hello").toObject().value("seq").toInt(), 1);
}

void SignalingTest::backoffBetweenRefusedAttempts() {
    Signaling s;
    Probe p(&s);
    s.connectTo(QUrl(QStringLiteral("wss://127.0.0.1:%1/ws").arg(refusedPort())), "CTRL00006", "t");
    // Reaching the 8000 ms back-off takes 1 + 2 + 4 s of waiting plus the failed attempts
    // themselves, hence the 60 s timeout.
    QTRY_VERIFY_WITH_TIMEOUT(p.count("退避 8000ms") == 1, 60000);
    s.close();
    // Each back-off line, then the gap until the attempt that it scheduled.
    QStringList backoffs;
    QList<qint64> gaps;
    static const QRegularExpression re(
        QStringLiteral("^signaling: 退避 (\\d+)ms 后重连 \\(原因: .+\\)$"));
    // -1 until the first back-off line is seen.
    qint64 scheduledAt = -1;
    for (int i = 0; i < p.lines.size(); ++i) {
        const QRegularExpressionMatch m = re.match(p.lines.at(i));
        if (m.hasMatch()) {
            backoffs << m.captured(1);
            scheduledAt = p.stamps.at(i);
        }
        // Each attempt line is measured against the stamp of the most recent back-off line, which
        // is the one that scheduled it.
        if (p.lines.at(i) == "signaling: 重连尝试...")
            gaps << p.stamps.at(i) - scheduledAt;
    }
    // The delay doubles after each failure: 1000, 2000, 4000, 8000 ms.
    QCOMPARE(backoffs, (QStringList{"1000", "2000", "4000", "8000"}));
    // Three gaps, because close() cancels the attempt that the 8000 ms back-off scheduled.
    QCOMPARE(gaps.size(), 3);
    // Lower bounds only; a coarse Qt timer may fire up to 5 % early.
    for (int i = 0; i < gaps.size(); ++i)
        QVERIFY2(gaps.at(i) >= backoffs.at(i).toInt() * 94 / 100,
                 qPrintable(QString::number(gaps.at(i))));
    QVERIFY(p.reasons.isEmpty());  // never connected, so never "disconnected"
    QCOMPARE(p.connects, 0);
}

void SignalingTest::pingEvery15s() {
    std::unique_ptr<Probe> p;
    auto s = connected("CTRL00007", &p);
    QElapsedTimer t;
    t.start();
    int pongs = 0;
    // Pongs answer the client's own pings, so the first pong marks the first ping.
    connect(socketOf(*s), &QWebSocket::pong, this, [&] { ++pongs; });
    QTRY_VERIFY_WITH_TIMEOUT(pongs >= 1, 60000);
    // t starts only after the connection is up, so a ping due 15 s after connecting may come a
    // little sooner than 15 s on this timer; 10 s leaves room for that.
    QVERIFY2(t.elapsed() >= 10000, qPrintable(QString::number(t.elapsed())));
}

void SignalingTest::closeStopsReconnecting() {
    std::unique_ptr<Probe> p;
    auto s = connected("CTRL00008", &p);
    // A deliberate close emits one disconnected signal but schedules no back-off.
    s->close();
    QTRY_COMPARE_WITH_TIMEOUT(p->reasons.size(), 1, kWait);
    QVERIFY(!s->isConnected());
    QVERIFY(!retryPending(*s));
    QCOMPARE(p->count("退避"), 0);
    // Longer than the first back-off (1 s): an attempt would have started by now.
    QTest::qWait(2500);
    QCOMPARE(p->count("重连尝试"), 0);
    QCOMPARE(p->count("退避"), 0);
    QCOMPARE(p->connects, 1);
    QTRY_VERIFY_WITH_TIMEOUT(server_.wsClient("CTRL00008").isEmpty(), kWait);
    bool closedNormally = false;
    // 1000 is the WebSocket code for a normal closure, so the server saw a proper close handshake
    // and not an abort.
    for (const QJsonValue& v : server_.controlGet("/test/ws/closes").value("closes").toArray())
        closedNormally |= v.toObject().value("device_id").toString() == "CTRL00008" &&
                          v.toObject().value("code").toInt() == 1000;
    QVERIFY(closedNormally);
}

void SignalingTest::closeWhileWaiting() {
    Signaling s;
    Probe p(&s);
    s.connectTo(QUrl(QStringLiteral("wss://127.0.0.1:%1/ws").arg(refusedPort())), "CTRL00009", "t");
    QTRY_VERIFY_WITH_TIMEOUT(p.count("退避 1000ms") == 1, kWait);
    // Closing during a pending back-off stops its timer.
    s.close();
    QVERIFY(!retryPending(s));
    // Longer than the back-off that was pending (1 s): its attempt would have started by now.
    QTest::qWait(2500);
    QCOMPARE(p.count("重连尝试"), 0);
}

void SignalingTest::reconnectNow() {
    std::unique_ptr<Probe> p;
    auto s = connected("CTRL00010", &p);
    // While connected, reconnectNow neither logs an attempt nor touches the socket.
    s->reconnectNow();  // connected: nothing happens
    QCOMPARE(p->count("重连尝试"), 0);
    QVERIFY(s->isConnected());
    QCOMPARE(socketOf(*s)->state(), QAbstractSocket::ConnectedState);
    QVERIFY(!retryPending(*s));

    // Lost connection: retry at once instead of after the back-off.
    const QMetaObject::Connection retry =
        connect(s.get(), &Signaling::disconnected, this, [&] { s->reconnectNow(); });
    server_.controlPost("/test/ws/drop", {{"device_id", "CTRL00010"}, {"mode", "abort"}});
    QTRY_COMPARE_WITH_TIMEOUT(p->connects, 2, kWait);
    QCOMPARE(p->count("重连尝试"), 1);
    // The back-off attempt was never scheduled, so no second attempt follows
    // (checked over more than the back-off of 1 s as well).
    QCOMPARE(p->count("退避"), 0);
    // No timer is left running that could start a second attempt.
    QVERIFY(!retryPending(*s));
    QTest::qWait(2500);
    QCOMPARE(p->count("重连尝试"), 1);
    QCOMPARE(p->connects, 2);

    // The handler is removed first, or it would reconnect straight after the close below.
    disconnect(retry);
    s->close();
    // The second disconnect reason comes from this close; the first came from the drop.
    QTRY_COMPARE_WITH_TIMEOUT(p->reasons.size(), 2, kWait);
    // After a user close, reconnectNow stays a no-op.
    s->reconnectNow();  // closed: nothing happens
    QCOMPARE(p->count("重连尝试"), 1);
    QCOMPARE(socketOf(*s)->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(!retryPending(*s));
}

void SignalingTest::connectToAgainReplacesSilently() {
    std::unique_ptr<Probe> p;
    auto s = connected("CTRL00017", &p);
    // A second connectTo on a connected client swaps the socket for the new id and token.
    s->connectTo(server_.signalUrl(), "CTRL00018", "t2");
    QTRY_COMPARE_WITH_TIMEOUT(p->connects, 2, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(server_.wsClient("CTRL00017").isEmpty(), kWait);
    QVERIFY(p->reasons.isEmpty());  // the old socket went without a signal
    QTRY_VERIFY_WITH_TIMEOUT(!server_.wsClient("CTRL00018").isEmpty(), kWait);
    const QJsonObject hello = server_.wsClient("CTRL00018").value("hello").toObject();
    // seq 2: the first hello took seq 1, and the counter is kept across the switch.
    QCOMPARE(hello.value("seq").toInt(), 2);
    QCOMPARE(hello.value("token").toString(), QStringLiteral("t2"));
}

void SignalingTest::lastFrameBeforeDestructionArrives() {
    std::unique_ptr<Probe> pa, pb;
    auto a = connected("CTRL00011", &pa);
    auto b = connected("AGNT00011", &pb);
    a->send("bye", {{"to", "AGNT00011"}, {"reason", "controller_closed"}});
    // 3 MiB is large enough that it cannot all be written before the destructor runs.
    const QByteArray big(3 * 1024 * 1024, 'L');
    a->send("log_upload", {{"data", QString::fromLatin1(big)}});
    // The destructor has to flush both queued frames itself, since no event loop turn passes
    // before it.
    a.reset();  // no event loop turn between the sends and the destruction
    QTRY_VERIFY_WITH_TIMEOUT(!pb->lastOfType("bye").isEmpty(), kWait);
    QCOMPARE(pb->lastOfType("bye").value("reason").toString(), QStringLiteral("controller_closed"));
    QTRY_COMPARE_WITH_TIMEOUT(
        server_.controlGet("/test/ws/log-uploads").value("log_uploads").toArray().size(), 1, kWait);
    const QJsonObject up = server_.controlGet("/test/ws/log-uploads")
                               .value("log_uploads")
                               .toArray()
                               .first()
                               .toObject();
    QCOMPARE(up.value("message").toObject().value("data").toString().size(), big.size());
    // The upload is logged in a short form starting with "(" instead of its JSON body.
    QVERIFY(pa->lines.last().startsWith("→ log_upload ("));
}

void SignalingTest::lastWordsWaitForTheTlsBacklog_data() {
    QTest::addColumn<bool>("tls");
    QTest::newRow("wss") << true;
    QTest::newRow("ws") << false;
}

// The destructor flushes until nothing is left, the ciphertext that TLS keeps
// while the kernel takes no more included; stopping once the plain text is
// encrypted and then aborting cut the last message off.
void SignalingTest::lastWordsWaitForTheTlsBacklog() {
    QFETCH(bool, tls);
    // The plain-ws fixture is started only for the ws row; the wss row uses the shared TLS server.
    test::TestServerFixture plain;
    if (!tls) {
        plain.setPlainSignalling(true);
        QVERIFY2(plain.start(), qPrintable(plain.error()));
    }
    test::TestServerFixture& server = tls ? server_ : plain;
    std::unique_ptr<Probe> p;
    auto s = connectedTo(server, "CTRL00018", &p);
    QVERIFY(s->isConnected());
    // Freezing the server makes the send back up in the client's buffers.
    QVERIFY(server.pause());
    // More than the kernel buffers of both ends take while the server is frozen
    // (the sender's grows to 4 MiB at most, the frozen reader's stays small),
    // and little enough that a loaded machine's sanitizer build reads the rest
    // within the flush bound.
    const QByteArray big(8 * 1024 * 1024, 'W');
    s->send("log_upload", {{"data", QString::fromLatin1(big)}});
    // The server thaws early in the destructor's flush bound, leaving most of
    // it for the server (a sanitizer build on a loaded machine) to read the rest.
    const pid_t pid = pid_t(server.pid());
    std::thread thaw([pid] {
        // Thawing after one twentieth of the flush bound leaves the other 95 % for the server to
        // read; with a bound of 10 000 ms the thaw would come at 500 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(Signaling::kFlushBoundMs / 20));
        ::kill(pid, SIGCONT);
    });
    s.reset();
    thaw.join();
    // Called even though the thread already sent SIGCONT, so the fixture's own view of the server
    // matches again.
    QVERIFY(server.resume());
    QTRY_COMPARE_WITH_TIMEOUT(
        server.controlGet("/test/ws/log-uploads").value("log_uploads").toArray().size(), 1, kWait);
    const QJsonObject up =
        server.controlGet("/test/ws/log-uploads").value("log_uploads").toArray().first().toObject();
    // The full 8 MiB arrived, so the destructor did not abort with data still held.
    QCOMPARE(up.value("message").toObject().value("data").toString().size(), big.size());
}

void SignalingTest::binaryRelay() {
    std::unique_ptr<Probe> pa, pb;
    auto a = connected("HOST00012", &pa);
    auto b = connected("VIEW00012", &pb);
    QByteArray env;
    // A marker byte and the destination id head the envelope, and the server routes by it. The hex
    // bytes and "AU" are opaque payload that must arrive byte for byte.
    env.append(char(0xFE))
        .append("VIEW00012")
        .append(QByteArray::fromHex("028007000038040000"))
        .append("AU");
    a->sendBinary(env);
    QTRY_COMPARE_WITH_TIMEOUT(pb->binaries.size(), 1, kWait);
    QCOMPARE(pb->binaries.first(), env);
    QVERIFY(a->bytesToWrite() >= 0);
    // The server records each relayed binary frame with the sender's id and its bytes in base64.
    const QJsonArray frames = server_.wsFrames();
    QCOMPARE(frames.size(), 1);
    QCOMPARE(frames.first().toObject().value("from").toString(), QStringLiteral("HOST00012"));
    QCOMPARE(QByteArray::fromBase64(frames.first().toObject().value("data").toString().toLatin1()),
             env);
}

void SignalingTest::backlogIncludesBytesHeldByTls_data() {
    QTest::addColumn<bool>("tls");
    QTest::newRow("wss") << true;
    QTest::newRow("ws") << false;
}

// Senders pace by bytesToWrite(). Over TLS the encrypted bytes wait in the TLS
// socket's own buffer once the kernel takes no more; they must count as well.
void SignalingTest::backlogIncludesBytesHeldByTls() {
    QFETCH(bool, tls);
    test::TestServerFixture plain;
    if (!tls) {
        plain.setPlainSignalling(true);
        QVERIFY2(plain.start(), qPrintable(plain.error()));
    }
    test::TestServerFixture& server = tls ? server_ : plain;
    std::unique_ptr<Probe> p;
    auto s = connectedTo(server, "HOST00017", &p);
    QVERIFY(s->isConnected());
    QVERIFY(server.pause());
    // Far more than the kernel buffers of both ends hold on loopback, so most of
    // it has to stay in the process.
    constexpr qint64 kMessage = 1024 * 1024;
    constexpr int kMessages = 48;
    const QByteArray frame(int(kMessage), 'B');
    for (int i = 0; i < kMessages; ++i)
        s->sendBinary(frame);
    // Wait until the web socket has passed the bytes on (to TLS, or to the kernel).
    QWebSocket* ws = socketOf(*s);
    // Waits until the web socket's own buffer is below the total, meaning it has handed bytes on
    // to TLS or the kernel.
    QTRY_VERIFY_WITH_TIMEOUT(ws->bytesToWrite() < kMessage * kMessages, kWait);
    // One more event turn so that bytes in transit between the layers settle before they are
    // counted.
    QCoreApplication::processEvents();
    const qint64 held = s->bytesToWrite();
    // More than half of the 48 MiB, that is over 24 MiB, must still be reported as waiting in the
    // process while the server is frozen.
    QVERIFY2(held > kMessage * kMessages / 2, qPrintable(QString::number(held)));
    // The 1 % allowance, about 0.5 MiB, covers the frame headers and the TLS record overhead added
    // to the 48 MiB of payload.
    QVERIFY2(held <= kMessage * kMessages * 101 / 100, qPrintable(QString::number(held)));
    QVERIFY(server.resume());
    // After the thaw everything drains to zero, and the connection has lived through the stall.
    QTRY_COMPARE_WITH_TIMEOUT(s->bytesToWrite(), qint64(0), kWait);
    QVERIFY(s->isConnected());
}

void SignalingTest::logMasksSecretsAtAnyDepth() {
    std::unique_ptr<Probe> pa, pb;
    auto a = connected("CTRL00013", &pa);
    auto b = connected("AGNT00013", &pb);
    // Secrets sit at the top level, inside a nested object and inside objects in an array, to show
    // masking reaches every depth.
    a->send("call",
            {{"to", "AGNT00013"},
             {"call_id", "77"},
             {"password", "pw-secret"},
             {"grant", "grant-secret"},
             {"relay", QJsonObject{{"token", "relay-secret"}}},
             {"list", QJsonArray{QJsonObject{{"sms_code", "sms-secret"}, {"code", "c-secret"}}}}});
    QTRY_VERIFY_WITH_TIMEOUT(!pb->lastOfType("call").isEmpty(), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!pa->lastOfType("call_ack").isEmpty(), kWait);
    const QJsonObject call = pb->lastOfType("call");
    // The server decided these, overwriting the caller's relay object.
    QCOMPARE(call.value("authz_verified").toBool(), false);
    const QString relayToken = call.value("relay").toObject().value("token").toString();
    QVERIFY(!relayToken.isEmpty() && relayToken != "relay-secret");
    // Masking affects only the log; the peer still gets the password.
    QCOMPARE(call.value("password").toString(), QStringLiteral("pw-secret"));  // sent unchanged

    // Sender and receiver logs together; the relay token that the server issued must not show up
    // in either.
    const QString all = pa->lines.join('\n') + pb->lines.join('\n');
    for (const QString& secret : {QStringLiteral("pw-secret"), QStringLiteral("grant-secret"),
                                  QStringLiteral("relay-secret"), QStringLiteral("sms-secret"),
                                  QStringLiteral("c-secret"), relayToken})
        QVERIFY2(!all.contains(secret), qPrintable(secret));
    QVERIFY(pa->count(R"("list":[{"code":"***","sms_code":"***"}])") == 1);
}

void SignalingTest::quietKindsAreNotLogged() {
    std::unique_ptr<Probe> pa, pb;
    auto a = connected("CTRL00014", &pa);
    auto b = connected("AGNT00014", &pb);
    const int before = pa->lines.size();
    // These four kinds are delivered but logged on neither side; the ice signal that follows is
    // the only one that appears in the logs.
    for (const char* kind : {"lat_ping", "lat_pong", "cursor", "cursor_pos"})
        a->send("signal", {{"to", "AGNT00014"}, {"kind", kind}});
    a->send("signal", {{"to", "AGNT00014"}, {"kind", "ice"}});
    QTRY_COMPARE_WITH_TIMEOUT(pb->types.count("signal"), 5, kWait);
    // Exactly one new sender line, the one for ice.
    QCOMPARE(pa->lines.size(), before + 1);
    QVERIFY(pa->lines.last().startsWith("→ signal  {\"kind\":\"ice\""));
    QCOMPARE(pb->count("← signal"), 1);
}

void SignalingTest::clipboardTextLoggedByLength() {
    std::unique_ptr<Probe> pa, pb;
    auto a = connected("CTRL00016", &pa);
    auto b = connected("AGNT00016", &pb);
    // "剪贴板 secret" is 10 UTF-16 code units (3 + 1 + 6), and the logs show only that length.
    a->send("clipboard_text", {{"to", "AGNT00016"}, {"call_id", "9"}, {"text", "剪贴板 secret"}});
    QTRY_VERIFY_WITH_TIMEOUT(!pb->lastOfType("clipboard_text").isEmpty(), kWait);
    QCOMPARE(pb->lastOfType("clipboard_text").value("text").toString(),
             QStringLiteral("剪贴板 secret"));
    QCOMPARE(pa->count(R"x("text":"(10 字)")x"), 1);
    QCOMPARE(pb->count(R"x("text":"(10 字)")x"), 1);
    QCOMPARE(pa->count("secret") + pb->count("secret"), 0);
}

void SignalingTest::maskedTextCut_data() {
    QTest::addColumn<int>("valueLength");
    QTest::addColumn<bool>("cut");
    // {"k":"…"} is 8 code units around the value.
    QTest::newRow("240") << 232 << false;
    QTest::newRow("241") << 233 << true;
}

void SignalingTest::maskedTextCut() {
    QFETCH(int, valueLength);
    QFETCH(bool, cut);
    const QString text = maskedLogText(QJsonObject{{"k", QString(valueLength, 'v')}});
    QCOMPARE(text.size(), cut ? 241 : 240);
    QCOMPARE(text.endsWith(QStringLiteral("…")), cut);
}

void SignalingTest::maskedLongArrays_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("element");
    // Counts chosen around the cut, with 10000 to test an array far past it.
    for (int n : {1, 119, 120, 121, 240, 241, 10000}) {
        QTest::addRow("%d zeros", n) << n << "0";
        QTest::addRow("%d objects with a token", n) << n << R"({"token":"t0ps3cret","x":[1,2]})";
    }
}

void SignalingTest::maskedLongArrays() {
    QFETCH(int, count);
    QFETCH(QString, element);
    // The element is wrapped in brackets because QJsonDocument::fromJson parses only an array or
    // object at the top level.
    const QJsonValue e = QJsonDocument::fromJson(("[" + element + "]").toUtf8()).array().first();
    QJsonArray entries;
    for (int i = 0; i < count; ++i)
        entries.append(e);
    // The text of the whole message, masked by hand, then cut as the log cuts it.
    QString full =
        QString::fromUtf8(QJsonDocument(QJsonObject{{"entries", entries}, {"path", "/p"}})
                              .toJson(QJsonDocument::Compact));
    // The expected text masks the whole serialized message by hand, then cuts it at
    // kMaskedLogMaxChars, the same rule the log follows.
    full.replace("t0ps3cret", "***");
    if (full.size() > kMaskedLogMaxChars)
        full = full.left(kMaskedLogMaxChars) + QStringLiteral("…");
    QCOMPARE(maskedLogText(QJsonObject{{"entries", entries}, {"path", "/p"}}), full);
}

void SignalingTest::maskedLargeValues_data() {
    QTest::addColumn<QJsonObject>("message");
    const QString big(100000, QLatin1Char('b'));
    // Each of the 200 levels nests the previous object under "k" and adds a password of 100000
    // 'b's, so almost all of the text lies past the cut.
    QJsonObject deep{{"v", big}};
    for (int i = 0; i < 200; ++i)
        deep = QJsonObject{{"k", deep}, {"password", big}};
    QJsonObject many;
    for (int i = 0; i < 5000; ++i)
        many.insert(QStringLiteral("key%1").arg(i, 5, 10, QLatin1Char('0')), big.left(i));
    QTest::newRow("file piece") << QJsonObject{
        {"data_b64", QString(87384, 'Q')}, {"offset", 65536}, {"type", "file_xfer_chunk"}};
    QTest::newRow("long key") << QJsonObject{{big, 1}, {"a", "b"}};
    // Each newline serializes to two characters, so the 300 of them fill 600 output characters and
    // the cut falls among the escapes.
    QTest::newRow("escapes first") << QJsonObject{{"t", QString(300, '\n') + big}};
    // "{\"t\":\"" is 6 units, and the 229 'a's bring the emoji to unit 235; each emoji is 2 units,
    // so the cut at 240 falls between the halves of the third emoji.
    QTest::newRow("surrogate pair at the cut")
        << QJsonObject{{"t", QString(229, 'a') + QString::fromUtf8("😀😀😀😀😀😀")}};
    QTest::newRow("numbers and literals")
        << QJsonObject{{"a", 1.5}, {"b", -3}, {"c", true}, {"d", QJsonValue::Null}, {"e", 1e300}};
    QTest::newRow("deep") << deep;
    QTest::newRow("many keys") << many;
}

// The log text of a large message is what masking the whole message by hand
// and cutting it gives, though only the kept part is ever written.
void SignalingTest::maskedLargeValues() {
    QFETCH(QJsonObject, message);
    QString full = QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
    // The values are all 'b', so "b*" matches each password value whole and replaces it with ***.
    full.replace(QRegularExpression(R"re("password":"b*")re"), R"("password":"***")");
    if (full.size() > kMaskedLogMaxChars)
        full = full.left(kMaskedLogMaxChars) + QStringLiteral("…");
    QCOMPARE(maskedLogText(message), full);
}

void SignalingTest::clippedText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("logged");
    QTest::newRow("plain") << "a b/c.txt"
                           << "a b/c.txt";
    QTest::newRow("line feed") << "a\n[x] b"
                               << "a\\n[x] b";
    QTest::newRow("carriage return, tab") << "a\rb\tc"
                                          << "a\\rb\\tc";
    QTest::newRow("other controls") << QStringLiteral("a\x1b[2J\x7f") + QChar(0x85) + QChar(0x2028)
                                    << "a\\u001b[2J\\u007f\\u0085\\u2028";
    QTest::newRow("240 kept") << QString(240, 'z') << QString(240, 'z');
    // Past 240 input characters, the first 240 are kept and the full length is appended.
    QTest::newRow("241 cut") << QString(241, 'z') << QString(240, 'z') + "…(共 241 字)";
    // The limit counts input characters: the newline plus 239 'z's is 240 of them, even though the
    // newline's escape takes two output characters. The total is 2^20 + 1 = 1048577.
    QTest::newRow("1 MB cut") << "\n" + QString(1 << 20, 'z')
                              << "\\n" + QString(239, 'z') + "…(共 1048577 字)";
    // 239 'z's plus two emoji is 243 units. Keeping 240 would split the first emoji, so only 239
    // are kept.
    QTest::newRow("pair not split")
        << QString(239, 'z') + QString::fromUtf8("😀😀") << QString(239, 'z') + "…(共 243 字)";
}

void SignalingTest::clippedText() {
    QFETCH(QString, text);
    QFETCH(QString, logged);
    QCOMPARE(clippedLogText(text), logged);
}

void SignalingTest::typedInputLoggedByLength() {
    std::unique_ptr<Probe> pa, pb;
    auto a = connected("CTRL00021", &pa);
    auto b = connected("AGNT00021", &pb);
    // "hunter2-秘密" is 10 units (7 + 1 + 2); typed text is logged only by its length.
    a->send("input", {{"to", "AGNT00021"}, {"kind", "text"}, {"str", "hunter2-秘密"}});
    // On key events the key code is masked as "*".
    a->send("input", {{"to", "AGNT00021"}, {"kind", "key"}, {"vk", 72}, {"down", true}});
    QTRY_COMPARE_WITH_TIMEOUT(pb->types.count("input"), 2, kWait);
    QCOMPARE(pb->payloads.at(pb->types.indexOf("input")).value("str").toString(),
             QStringLiteral("hunter2-秘密"));
    for (Probe* p : {pa.get(), pb.get()}) {
        QCOMPARE(p->count("hunter2"), 0);
        QCOMPARE(p->count(R"x("str":"(10 字)")x"), 1);
        QCOMPARE(p->count(R"("vk":72)"), 0);
        QCOMPARE(p->count(R"("vk":"*")"), 1);
    }
}

void SignalingTest::pointerMovesCounted() {
    std::unique_ptr<Probe> pa, pb;
    auto a = connected("CTRL00022", &pa);
    auto b = connected("AGNT00022", &pb);
    // 2500 moves followed by one button press; all 2501 inputs are delivered.
    for (int i = 0; i < 2500; ++i)
        a->send("input", {{"to", "AGNT00022"}, {"kind", "mouse_move"}, {"x", i}, {"y", 1}});
    a->send("input", {{"to", "AGNT00022"}, {"kind", "mouse_btn"}, {"btn", "left"}, {"down", true}});
    QTRY_COMPARE_WITH_TIMEOUT(pb->types.count("input"), 2501, kWait);
    for (Probe* p : {pa.get(), pb.get()}) {
        // Each side writes exactly two lines naming mouse_move for the 2500 moves, one of them a
        // summary of 1000 moves with 2000 as the running total.
        QCOMPARE(p->count("mouse_move"), 2);
        QCOMPARE(p->count("mouse_move ×1000 (共 2000)"), 1);
        QCOMPARE(p->count("mouse_btn"), 1);
    }
}

void SignalingTest::oversizedMessagesDropped_data() {
    // frameBytes: the server's frames (0: Qt's fragments of 512 KiB; one
    // frame otherwise).
    QTest::addColumn<bool>("binary");
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<qint64>("frameBytes");
    QTest::addColumn<bool>("delivered");
    constexpr qsizetype kLimit = Signaling::kMaxIncomingMessage;
    // 2^40 bytes is larger than any message here, so the server sends the whole message as one
    // frame.
    constexpr qint64 kOneFrame = qint64(1) << 40;
    QTest::newRow("text at the limit") << false << kLimit << qint64(0) << true;
    QTest::newRow("text one over") << false << kLimit + 1 << qint64(0) << false;
    QTest::newRow("text one over, one frame") << false << kLimit + 1 << kOneFrame << false;
    QTest::newRow("binary at the limit, one frame") << true << kLimit << kOneFrame << true;
    QTest::newRow("binary one over") << true << kLimit + 1 << qint64(0) << false;
    QTest::newRow("binary one over, one frame") << true << kLimit + 1 << kOneFrame << false;
}

// A message over the limit is refused while it arrives, with one log line:
// the connection is dropped and opened again at once, and the next message
// arrives. One at the limit is delivered on the same connection.
void SignalingTest::oversizedMessagesDropped() {
    QFETCH(bool, binary);
    QFETCH(qsizetype, size);
    QFETCH(qint64, frameBytes);
    QFETCH(bool, delivered);
    std::unique_ptr<Probe> pa, pb;
    auto a = connected("HOST00023", &pa);
    auto b = connected("VIEW00023", &pb);
    // Sizes go in as doubles because JSON numbers are doubles.
    QJsonObject big{{"to", "VIEW00023"}, {"bytes", double(size)}, {"binary", binary}};
    if (frameBytes > 0)
        big.insert("frame_bytes", double(frameBytes));
    QVERIFY(server_.controlPost("/test/ws/send-big", big).value("ok").toBool());
    if (delivered) {
        QTRY_VERIFY_WITH_TIMEOUT(binary ? !pb->binaries.isEmpty() : pb->types.contains("big"),
                                 10 * kWait);
        if (binary)
            QCOMPARE(pb->binaries.first().size(), size);
        // A message at the limit arrives on the same connection, with no disconnect.
        QCOMPARE(pb->connects, 1);
        QVERIFY(pb->reasons.isEmpty());
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(pb->count("丢弃过大的信令消息"), 1, 10 * kWait);
        // Open again without the back-off.
        QTRY_COMPARE_WITH_TIMEOUT(pb->connects, 2, kWait);
        QCOMPARE(pb->count("退避"), 0);
        QVERIFY(pb->binaries.isEmpty());
        QVERIFY(!pb->types.contains("big"));
    }
    // Waits for the server to register the device again, or "after" could be sent to a device it
    // does not know.
    QTRY_VERIFY_WITH_TIMEOUT(b->isConnected() && !server_.wsClient("VIEW00023").isEmpty(), kWait);
    a->send("after", {{"to", "VIEW00023"}});
    QTRY_VERIFY_WITH_TIMEOUT(pb->types.contains("after"), kWait);
    // The drop line is written once per oversized message and never for the delivered ones.
    QCOMPARE(pb->count("丢弃过大的信令消息"), delivered ? 0 : 1);
}

// A server that sends an oversized message on every connection does not get
// a loop of reconnections: the second soon after the first waits the back-off.
void SignalingTest::oversizedAgainSoonBacksOff() {
    std::unique_ptr<Probe> pb;
    auto b = connected("VIEW00024", &pb);
    const QJsonObject big{{"to", "VIEW00024"},
                          {"bytes", double(Signaling::kMaxIncomingMessage + 1)},
                          {"binary", true}};
    QVERIFY(server_.controlPost("/test/ws/send-big", big).value("ok").toBool());
    // The first oversized message triggers the immediate reconnection.
    QTRY_COMPARE_WITH_TIMEOUT(pb->connects, 2, 10 * kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!server_.wsClient("VIEW00024").isEmpty(), kWait);
    QVERIFY(server_.controlPost("/test/ws/send-big", big).value("ok").toBool());
    QTRY_COMPARE_WITH_TIMEOUT(pb->count("丢弃过大的信令消息"), 2, 10 * kWait);
    // The second one, soon after, goes through the normal 1000 ms back-off instead.
    QTRY_COMPARE_WITH_TIMEOUT(pb->count("退避 1000ms"), 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(pb->connects, 3, kWait);
}

// What must reach a peer waits while the connection is down and goes out
// after the next hello, in order; the oldest go first when too many wait.
// Plain sends while down are dropped as before; held ones go at once while up.
void SignalingTest::heldMessagesGoOutAfterTheReconnection() {
    std::unique_ptr<Probe> pa, pb;
    auto a = connected("HOST00026", &pa);
    auto b = connected("VIEW00026", &pb);
    // Sent while connected, so it goes out at once and is not held.
    a->sendWhenConnected("held", {{"to", "VIEW00026"}, {"n", -1}});
    QTRY_COMPARE_WITH_TIMEOUT(pb->types.count("held"), 1, kWait);
    QVERIFY(server_.controlPost("/test/ws/drop", {{"device_id", "HOST00026"}, {"mode", "abort"}})
                .value("ok")
                .toBool());
    // The loop below must run only after the client has noticed the loss, so the messages are held
    // rather than sent.
    QTRY_VERIFY_WITH_TIMEOUT(!a->isConnected(), kWait);
    const int extra = 3;
    for (int n = 0; n < Signaling::kMaxHeldMessages + extra; ++n)
        a->sendWhenConnected("held", {{"to", "VIEW00026"}, {"n", n}});
    a->send("plain", {{"to", "VIEW00026"}});
    // The queue keeps kMaxHeldMessages messages, so the 3 oldest (n = 0, 1, 2) are pushed out,
    // each with a warning line.
    QCOMPARE(pa->count("⚠ 发送被丢弃：未连接 type=held"), extra);
    QCOMPARE(pa->count("⚠ 发送被丢弃：未连接 type=plain"), 1);
    QTRY_COMPARE_WITH_TIMEOUT(pb->types.count("held"), 1 + Signaling::kMaxHeldMessages, 3 * kWait);
    QList<qint64> order;
    for (int i = 0; i < pb->types.size(); ++i) {
        if (pb->types.at(i) == QLatin1String("held"))
            order << pb->payloads.at(i).value("n").toInteger();
    }
    // order[0] is the -1 sent before the drop; after it come n = 3, 4, … in the order they were
    // queued, i.e. order[i] = extra + i - 1.
    for (int i = 1; i < order.size(); ++i)
        QCOMPARE(order.at(i), qint64(extra + i - 1));
    QVERIFY(!pb->types.contains("plain"));
    // Sent once: a later reconnection sends nothing again.
    QVERIFY(server_.controlPost("/test/ws/drop", {{"device_id", "HOST00026"}, {"mode", "abort"}})
                .value("ok")
                .toBool());
    // A third connection; any held message sent again would show up before "after" does.
    QTRY_COMPARE_WITH_TIMEOUT(pa->connects, 3, 3 * kWait);
    a->send("after", {{"to", "VIEW00026"}});
    QTRY_VERIFY_WITH_TIMEOUT(pb->types.contains("after"), kWait);
    QCOMPARE(pb->types.count("held"), 1 + Signaling::kMaxHeldMessages);
}

void SignalingTest::unknownCaIsRefused() {
    // The client no longer trusts the server's certificate, so the TLS handshake fails.
    server_.untrustCa();
    Signaling s;
    Probe p(&s);
    s.connectTo(server_.signalUrl(), "CTRL00015", "t");
    QTRY_VERIFY_WITH_TIMEOUT(p.count("退避 1000ms") == 1, kWait);
    QVERIFY2(p.count("ssl error: ") >= 1, qPrintable(p.lines.join('\n')));
    QCOMPARE(p.connects, 0);
    QVERIFY(server_.wsClient("CTRL00015").isEmpty());

    // Trusting the CA through "ca_file" lets the next attempt in.
    server_.trustCa();
    // The retry after the 1000 ms back-off succeeds without any further call.
    QTRY_COMPARE_WITH_TIMEOUT(p.connects, 1, kWait);
}

// Each failed attempt leaves exactly one line with the socket's own error text (before
// or after its back-off line, as Qt reports the kind of error); these errors used to
// leave no line at all.
void SignalingTest::socketErrorsAreLogged_data() {
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("errorText");
    QTest::newRow("refused connection") << true << QStringLiteral("Connection refused");
    QTest::newRow("certificate of an unknown CA")
        << false
        << QStringLiteral(
               "The issuer certificate of a locally looked up certificate could not be found");
}

void SignalingTest::socketErrorsAreLogged() {
    QFETCH(bool, refused);
    QFETCH(QString, errorText);
    QUrl url = server_.signalUrl();
    if (refused)
        url.setPort(refusedPort());
    else
        server_.untrustCa();
    Signaling s;
    Probe p(&s);
    s.connectTo(url, "CTRL00016", "t");
    // The third attempt starts long after the first two have failed and reported.
    QTRY_VERIFY_WITH_TIMEOUT(p.count("signaling: 重连尝试...") == 2, kWait);
    s.close();
    QStringList errors;
    QStringList backoffs;
    for (const QString& l : p.lines) {
        // Stops at the third attempt's line, so only the lines of the first two failures are
        // collected, whatever each error's position relative to its back-off line.
        if (l == "signaling: 重连尝试..." && backoffs.size() == 2)
            break;
        if (l.startsWith("ws error: "))
            errors << l;
        else if (l.startsWith("signaling: 退避"))
            backoffs << l;
    }
    const QString error = QStringLiteral("ws error: ") + errorText;
    // One error line per failed attempt, carrying Qt's own error text.
    QCOMPARE(errors, (QStringList{error, error}));
    // The delays double, and the reason text is the same in both lines.
    QCOMPARE(backoffs, (QStringList{"signaling: 退避 1000ms 后重连 (原因: 未知)",
                                    "signaling: 退避 2000ms 后重连 (原因: 未知)"}));
    QCOMPARE(p.connects, 0);
}

void SignalingTest::problemSaysWhyNotConnected_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("says");
    // "%1" is replaced with the URL's host at the check.
    QTest::newRow("server's name not found") << "name" << QStringLiteral("找不到服务器 %1");
    // Only the prefix up to the colon is compared, so whatever follows it in the text does not
    // matter.
    QTest::newRow("port closed") << "port" << QStringLiteral("无法连接服务器 127.0.0.1：");
    QTest::newRow("server takes no connection") << "silent" << QStringLiteral("服务器没有回应");
    QTest::newRow("certificate of an unknown CA") << "ca" << QStringLiteral("服务器证书不被信任");
    QTest::newRow("server refuses the login")
        << "login" << QStringLiteral("服务器拒绝了本机的登录（unauthorized）");
    // An empty expected text is the control row: the connection must succeed and no problem may
    // ever be reported.
    QTest::newRow("control: nothing wrong") << "none" << QString();
}

// problem() names the cause of each failure as the windows show it, and is
// empty again once connected: after the fault is mended the client connects
// by itself. An attempt that the server never answers is given up in time.
void SignalingTest::problemSaysWhyNotConnected() {
    QFETCH(QString, fault);
    QFETCH(QString, says);
    QUrl url = server_.signalUrl();
    if (fault == "name")
        url.setHost(QStringLiteral("server.vexora.test"));  // a reserved name no server knows
    else if (fault == "port")
        url.setPort(refusedPort());
    else if (fault == "ca")
        server_.untrustCa();
    else if (fault == "silent")
        server_.controlPost("/test/ws/accepting", {{"accepting", false}});
    // Each row gets a fresh id (CAUSE0001, CAUSE0002, …), so the server's record from an earlier
    // row cannot satisfy this row's wsClient checks.
    static int serial = 0;
    const QString id = QStringLiteral("CAUSE%1").arg(++serial, 4, 10, QLatin1Char('0'));
    Signaling s;
    Probe p(&s);
    QElapsedTimer t;
    t.start();
    s.connectTo(url, id, "t");
    if (fault == "login") {
        QTRY_VERIFY_WITH_TIMEOUT(!server_.wsClient(id).isEmpty(), kWait);
        server_.controlPost(
            "/test/ws/drop",
            {{"device_id", id}, {"mode", "close"}, {"code", 1008}, {"reason", "unauthorized"}});
    }
    if (says.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(p.connects, 1, kWait);
        QTest::qWait(2000);
        // Checked 2 s after connecting, to show no problem text appeared along the way.
        QCOMPARE(p.problems, QStringList());
        QCOMPARE(s.problem(), QString());
        return;
    }
    const QString expected = says.contains("%1") ? says.arg(url.host()) : says;
    // The silent case fails only when the attempt limit runs out, so the wait includes that limit.
    const int limit = kWait + Signaling::kAttemptLimitMs;
    QTRY_VERIFY_WITH_TIMEOUT(!p.problems.isEmpty() && p.problems.last().contains(expected), limit);
    qInfo("after %lld ms: %s", t.elapsed(), qPrintable(p.problems.last()));
    QVERIFY(!s.isConnected());
    // The name and port faults are not mended here, so the case ends with a close.
    if (fault == "name" || fault == "port") {
        s.close();
        return;
    }
    // Mended: the client comes in by itself, and says nothing any more.
    if (fault == "ca")
        server_.trustCa();
    else if (fault == "silent")
        server_.controlPost("/test/ws/accepting", {{"accepting", true}});
    QTRY_VERIFY_WITH_TIMEOUT(s.isConnected() && server_.wsClient(id).value("hello").isObject(),
                             kWait + Signaling::kMaxBackoffMs);
    QCOMPARE(s.problem(), QString());
    // On connecting, the client reports an empty problem, clearing what the windows show.
    QCOMPARE(p.problems.last(), QString());
}

void SignalingTest::silentConnectionIsDropped_data() {
    QTest::addColumn<bool>("stands");
    QTest::newRow("server stands still") << true;
    QTest::newRow("control: server answers") << false;
}

// A connection whose other end sends nothing back (here a frozen server: its
// kernel still takes the bytes, so only the missing answers show it) is
// dropped after the ping's limit and opened again; the window's online state
// could otherwise stand for ever over a dead link.
void SignalingTest::silentConnectionIsDropped() {
    QFETCH(bool, stands);
    const QString id = stands ? QStringLiteral("SILENT001") : QStringLiteral("SILENT002");
    std::unique_ptr<Probe> p;
    auto s = connected(id, &p);
    QElapsedTimer t;
    t.start();
    if (stands)
        QVERIFY(server_.pause());
    // The drop is expected after the next ping plus the silence limit; the extra 5 s is slack for
    // scheduling.
    const int bound = Signaling::kPingIntervalMs + Signaling::kSilentLimitMs + 5000;
    // qWaitFor returns false if the bound passes with no disconnect, which is the expected outcome
    // for the control row.
    const bool dropped = QTest::qWaitFor([&] { return !p->reasons.isEmpty(); }, bound);
    // Resumed before any assertion, so a failing row cannot leave the server frozen for the
    // reconnection below.
    server_.resume();
    if (!stands) {
        QVERIFY(!dropped);
        QVERIFY(s->isConnected());
        QCOMPARE(p->problems, QStringList());
        return;
    }
    QVERIFY2(dropped, "a silent connection stayed open");
    qInfo("dropped %lld ms after the server stopped", t.elapsed());
    // The only disconnect is the silence drop, reported with its own reason text.
    QCOMPARE(p->reasons, QStringList{QLatin1String(Signaling::kSilentReason)});
    QCOMPARE(p->problems.value(0),
             QStringLiteral("与服务器 %1 的连接没有回应，已断开，正在重新连接。")
                 .arg(server_.signalUrl().host()));
    // Opened again once the server answers.
    QTRY_COMPARE_WITH_TIMEOUT(p->connects, 2, kWait + Signaling::kAttemptLimitMs);
    QCOMPARE(s->problem(), QString());
}

}  // namespace vexora

VEXORA_TEST_GUI_MAIN(vexora::SignalingTest)
#include "tst_Signaling.moc"
