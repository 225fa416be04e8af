/*
 * Drives the test server's signalling side through Signaling clients and raw TLS websockets,
 * checking what the server sends back, writes into messages and records. One fixture is started
 * once with the single grant "good-grant" and serves every test. init clears its websocket
 * bookkeeping before each test. Each test uses its own device ids so records left by earlier tests
 * cannot match. Helper up() waits for the server to register a client before anything is addressed
 * to it. Server-side behaviour is steered and read through the fixture's control endpoints (pause,
 * drop, closes, state, relay override).
 */
#include "core/Signaling.h"
#include "tests/support/TestMain.h"
#include "tests/support/TestServerFixture.h"

#include <QJsonArray>
#include <QTest>
#include <QWebSocket>

#include <memory>

using namespace vexora;

namespace {

// Upper bound in milliseconds for every wait; the QTRY macros return as soon as their condition
// holds, so it only lengthens failing runs.
constexpr int kWait = 30000;

// A signalling client and what it received.
struct Client {
    // The handlers are connected before connectTo, so nothing that arrives right after connecting
    // goes unrecorded.
    Client(test::TestServerFixture& server, const QString& id) {
        QObject::connect(&sig, &Signaling::messageReceived,
                         [this](const QString& t, const QJsonObject& p) {
                             // types and payloads are appended together, so index i in both lists
                             // is the same message; last() depends on that pairing.
                             types << t;
                             payloads << p;
                         });
        // Every disconnect reason is kept in order, so tests can require an exact list such as
        // {"maintenance"}, and a second disconnect would fail them.
        QObject::connect(&sig, &Signaling::disconnected,
                         [this](const QString& r) { reasons << r; });
        sig.connectTo(server.signalUrl(), id, "t");
    }
    // Scans from the newest message back, so with types {"call","call_ack","call"} last("call")
    // returns payloads[2]; an empty object means none arrived, which is how tests check absence.
    QJsonObject last(const QString& type) const {
        for (int i = types.size() - 1; i >= 0; --i) {
            if (types.at(i) == type)
                return payloads.at(i);
        }
        return {};
    }
    Signaling sig;
    QStringList types;
    QList<QJsonObject> payloads;
    QStringList reasons;
};

}  // namespace

// What the clients rely on from the test server's signalling side.
class SignalServerTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void callCarriesServerDecisions_data();
    void callCarriesServerDecisions();
    void callToOfflinePeerIsRefused();
    void messagesBeforeHelloAreRefused();
    void unknownPathIsClosed();
    void pauseHoldsTrafficBothWays();
    void dropWithCloseCodeAndReason();
    void closeCodeAsTheClientEnded_data();
    void closeCodeAsTheClientEnded();
    void newerHelloReplacesOlder();
    void relayWrittenAsControlled_data();
    void relayWrittenAsControlled();
    void restartKeepsPortsAndState();

private:
    // A client-side connection alone is not enough: the server must also list the id via wsClient
    // (its hello registered), or a message sent to it could race ahead of registration.
    bool up(Client& c, const QString& id) {
        return QTest::qWaitFor(
            [&] { return c.sig.isConnected() && !server_.wsClient(id).isEmpty(); }, kWait);
    }
    // Shared by all tests and started once; only init's clear resets it between tests.
    test::TestServerFixture server_;
};

void SignalServerTest::initTestCase() {
    // "good-grant" is the only grant the server accepts; callCarriesServerDecisions relies on it
    // and restartKeepsPortsAndState checks it survives a restart.
    QVERIFY2(server_.start({{"grants", QJsonArray{"good-grant"}}}), qPrintable(server_.error()));
    server_.trustCa();
}

void SignalServerTest::init() {
    // Runs before every test so that registrations, pauses and recorded closes from the previous
    // test are gone.
    server_.controlPost("/test/ws/clear");
}

void SignalServerTest::callCarriesServerDecisions_data() {
    QTest::addColumn<QString>("grant");
    QTest::addColumn<bool>("authz");
    QTest::newRow("valid grant") << "good-grant" << true;
    QTest::newRow("unknown grant") << "bad-grant" << false;
    // The empty row leaves the "grant" key out of the call entirely (see the check before the
    // insert).
    QTest::newRow("no grant") << "" << false;
}

void SignalServerTest::callCarriesServerDecisions() {
    QFETCH(QString, grant);
    QFETCH(bool, authz);
    Client ctl(server_, "CTRL00101"), agent(server_, "AGNT00101");
    QVERIFY(up(ctl, "CTRL00101") && up(agent, "AGNT00101"));
    // The caller sends the opposite of the expected authz_verified and a forged relay; the checks
    // below prove the server overwrote both. For example, the valid-grant row sends false and the
    // agent must see true.
    QJsonObject call{{"to", "AGNT00101"},
                     {"call_id", "555"},
                     {"authz_verified", !authz},
                     {"relay", QJsonObject{{"host", "evil"}, {"port", 1}, {"token", "forged"}}}};
    if (!grant.isEmpty())
        call.insert("grant", grant);
    ctl.sig.send("call", call);
    QTRY_VERIFY_WITH_TIMEOUT(!agent.last("call").isEmpty(), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!ctl.last("call_ack").isEmpty(), kWait);
    // Only the forwarded call gets a server-stamped "from"; the acknowledgement to the caller must
    // not carry one.
    QVERIFY(!ctl.last("call_ack").contains("from"));
    const QJsonObject got = agent.last("call");
    QCOMPARE(got.value("from").toString(), QStringLiteral("CTRL00101"));
    QCOMPARE(got.value("authz_verified").toBool(), authz);
    const QJsonObject relay = got.value("relay").toObject();
    // The relay must point at the server's own relay host and port, with a token that is neither
    // empty nor the forged one.
    QCOMPARE(relay.value("host").toString(), server_.host());
    QCOMPARE(relay.value("port").toInt(), int(server_.relayPort()));
    QVERIFY(!relay.value("token").toString().isEmpty() &&
            relay.value("token").toString() != "forged");

    agent.sig.send("call_response", {{"to", "CTRL00101"},
                                     {"call_id", "555"},
                                     {"accepted", true},
                                     {"relay", QJsonObject{{"token", "forged"}}}});
    QTRY_VERIFY_WITH_TIMEOUT(!ctl.last("call_response").isEmpty(), kWait);
    const QJsonObject resp = ctl.last("call_response");
    QCOMPARE(resp.value("from").toString(), QStringLiteral("AGNT00101"));
    // The agent's forged relay is replaced too, by exactly the object the call carried, token
    // included.
    QCOMPARE(resp.value("relay").toObject(), relay);  // the same relay session as the call
    QCOMPARE(resp.value("authz_verified").toBool(), authz);
}

void SignalServerTest::callToOfflinePeerIsRefused() {
    Client ctl(server_, "CTRL00102");
    QVERIFY(up(ctl, "CTRL00102"));
    ctl.sig.send("call", {{"to", "NOBODY102"}, {"call_id", "1"}});
    QTRY_VERIFY_WITH_TIMEOUT(!ctl.last("error").isEmpty(), kWait);
    QCOMPARE(ctl.last("error").value("code").toString(), QStringLiteral("PEER_OFFLINE"));
    // A refused call gets an error and no acknowledgement.
    QVERIFY(ctl.last("call_ack").isEmpty());
}

void SignalServerTest::messagesBeforeHelloAreRefused() {
    // A raw socket sends no hello, unlike Signaling, and needs the fixture's CA set by hand to
    // pass TLS.
    QWebSocket raw(QStringLiteral("vexora/1.5.15"));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(server_.caPath()));
    raw.setSslConfiguration(tls);
    QStringList got;
    connect(&raw, &QWebSocket::textMessageReceived, this, [&](const QString& m) { got << m; });
    raw.open(server_.signalUrl());
    QTRY_COMPARE_WITH_TIMEOUT(raw.state(), QAbstractSocket::ConnectedState, kWait);
    raw.sendTextMessage(R"({"type":"push_msg","to":"X","seq":1})");
    // Exactly one reply is expected, and its raw text must carry the NOT_REGISTERED code.
    QTRY_COMPARE_WITH_TIMEOUT(got.size(), 1, kWait);
    QVERIFY2(got.first().contains(R"("code":"NOT_REGISTERED")"), qPrintable(got.first()));
}

void SignalServerTest::unknownPathIsClosed() {
    QWebSocket raw(QStringLiteral("vexora/1.5.15"));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(server_.caPath()));
    raw.setSslConfiguration(tls);
    bool ended = false;
    connect(&raw, &QWebSocket::disconnected, this, [&] { ended = true; });
    QUrl url = server_.signalUrl();
    // Only the path differs from a valid signalling URL; the server must close with the
    // policy-violation code.
    url.setPath("/other");
    raw.open(url);
    QTRY_VERIFY_WITH_TIMEOUT(ended, kWait);
    QCOMPARE(raw.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
}

void SignalServerTest::pauseHoldsTrafficBothWays() {
    Client a(server_, "CTRL00103"), b(server_, "AGNT00103");
    QVERIFY(up(a, "CTRL00103") && up(b, "AGNT00103"));
    // Pausing one device holds traffic in both directions: one message counted as held each way
    // for AGNT00103.
    server_.controlPost("/test/ws/pause", {{"device_id", "AGNT00103"}, {"paused", true}});
    a.sig.send("push_msg", {{"to", "AGNT00103"}, {"text", "to b"}});
    b.sig.send("push_msg", {{"to", "CTRL00103"}, {"text", "to a"}});
    // Both messages reached the server, which holds them instead of passing them on.
    const auto heldByServer = [&] {
        const QJsonObject c = server_.wsClient("AGNT00103");
        return c.value("held_in").toInt() == 1 && c.value("held_out").toInt() == 1;
    };
    QTRY_VERIFY_WITH_TIMEOUT(heldByServer(), kWait);
    // While held, neither peer has received anything.
    QVERIFY(a.last("push_msg").isEmpty());
    QVERIFY(b.last("push_msg").isEmpty());
    server_.controlPost("/test/ws/pause", {{"device_id", "AGNT00103"}, {"paused", false}});
    // Unpausing releases both held messages to their targets.
    QTRY_COMPARE_WITH_TIMEOUT(b.last("push_msg").value("text").toString(), QStringLiteral("to b"),
                              kWait);
    QTRY_COMPARE_WITH_TIMEOUT(a.last("push_msg").value("text").toString(), QStringLiteral("to a"),
                              kWait);
}

void SignalServerTest::dropWithCloseCodeAndReason() {
    Client a(server_, "CTRL00104");
    QVERIFY(up(a, "CTRL00104"));
    // An empty control reply means the drop was not carried out.
    QVERIFY(!server_
                 .controlPost("/test/ws/drop", {{"device_id", "CTRL00104"},
                                                {"mode", "close"},
                                                {"code", 4001},
                                                {"reason", "maintenance"}})
                 .isEmpty());
    // The reason text given to the server must reach Signaling's disconnected signal unchanged,
    // and only once.
    QTRY_COMPARE_WITH_TIMEOUT(a.reasons, QStringList{"maintenance"}, kWait);
    // The client comes back by itself.
    QTRY_VERIFY_WITH_TIMEOUT(a.sig.isConnected(), kWait);
    // Stops the client so it does not go on reconnecting after the test.
    a.sig.close();
}

void SignalServerTest::closeCodeAsTheClientEnded_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<int>("sent");  // 0: the client aborts without a close frame
    QTest::addColumn<int>("recorded");
    QTest::newRow("normal") << "CTRL00110" << 1000 << 1000;
    QTest::newRow("going away") << "CTRL00111" << 1001 << 1001;
    // Abort sends no close frame, so the server records the standard abnormal-closure code 1006.
    QTest::newRow("aborted") << "CTRL00112" << 0 << 1006;
}

void SignalServerTest::closeCodeAsTheClientEnded() {
    QFETCH(QString, id);
    QFETCH(int, sent);
    QFETCH(int, recorded);
    QWebSocket raw(QStringLiteral("vexora/1.5.15"));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(server_.caPath()));
    raw.setSslConfiguration(tls);
    connect(&raw, &QWebSocket::connected, this, [&] {
        // The hello is sent only once the socket is connected; registration is then observed
        // through wsClient.
        raw.sendTextMessage(QStringLiteral(R"({"type":"hello","device_id":"%1","seq":1})").arg(id));
    });
    raw.open(server_.signalUrl());
    QTRY_VERIFY_WITH_TIMEOUT(!server_.wsClient(id).isEmpty(), kWait);
    // sent == 0 selects the abort path.
    if (sent)
        raw.close(QWebSocketProtocol::CloseCode(sent));
    else
        raw.abort();
    // Waiting until the server forgets the id ensures its close record exists before the list is
    // read.
    QTRY_VERIFY_WITH_TIMEOUT(server_.wsClient(id).isEmpty(), kWait);
    QJsonArray codes;
    // Only this row's id is kept, so records from other rows cannot match; exactly one code is
    // expected.
    for (const QJsonValue& v : server_.controlGet("/test/ws/closes").value("closes").toArray()) {
        if (v.toObject().value("device_id").toString() == id)
            codes.append(v.toObject().value("code"));
    }
    QCOMPARE(codes, QJsonArray{recorded});
}

void SignalServerTest::newerHelloReplacesOlder() {
    Client older(server_, "AGNT00106");
    QVERIFY(up(older, "AGNT00106"));
    // Closed as soon as it is replaced, else it comes back and takes the id again.
    QObject::connect(&older.sig, &Signaling::disconnected, &older.sig, &Signaling::close);
    Client newer(server_, "AGNT00106");
    QTRY_VERIFY_WITH_TIMEOUT(newer.sig.isConnected(), kWait);
    // The older connection is told "replaced" exactly once.
    QTRY_COMPARE_WITH_TIMEOUT(older.reasons, QStringList{"replaced"}, kWait);
    Client ctl(server_, "CTRL00106");
    QVERIFY(up(ctl, "CTRL00106"));
    ctl.sig.send("push_msg", {{"to", "AGNT00106"}, {"text", "x"}});
    QTRY_VERIFY_WITH_TIMEOUT(!newer.last("push_msg").isEmpty(), kWait);
    // Messages for the shared id go only to the newest connection.
    QVERIFY(older.last("push_msg").isEmpty());
}

void SignalServerTest::relayWrittenAsControlled_data() {
    QTest::addColumn<QJsonObject>("control");
    QTest::addColumn<QJsonValue>("expected");  // undefined: no "relay"; null: the relay itself
    QTest::newRow("the relay") << QJsonObject() << QJsonValue(QJsonValue::Null);
    QTest::newRow("another host") << QJsonObject{{"host", "10.9.8.7"}} << QJsonValue("10.9.8.7");
    QTest::newRow("given value") << QJsonObject{{"relay",
                                                 QJsonObject{{"host", "h"}, {"port", 65536}}}}
                                 << QJsonValue(QJsonObject{{"host", "h"}, {"port", 65536}});
    QTest::newRow("a string") << QJsonObject{{"relay", "x"}} << QJsonValue("x");
    QTest::newRow("omitted") << QJsonObject{{"omit", true}} << QJsonValue(QJsonValue::Undefined);
}

void SignalServerTest::relayWrittenAsControlled() {
    QFETCH(QJsonObject, control);
    QFETCH(QJsonValue, expected);
    // The override is cleared as soon as both messages are in, ahead of the comparisons, so it is
    // gone before later tests run.
    QVERIFY(server_.setRelayOverride(control));
    Client ctl(server_, "CTRL00107"), agent(server_, "AGNT00107");
    QVERIFY(up(ctl, "CTRL00107") && up(agent, "AGNT00107"));
    // What the caller writes never passes, whatever the control says.
    const QJsonObject forged{{"host", "evil"}, {"port", 1}, {"token", "forged"}};
    ctl.sig.send("call", {{"to", "AGNT00107"}, {"call_id", "7"}, {"relay", forged}});
    QTRY_VERIFY_WITH_TIMEOUT(!agent.last("call").isEmpty(), kWait);
    agent.sig.send("call_response",
                   {{"to", "CTRL00107"}, {"call_id", "7"}, {"accepted", true}, {"relay", forged}});
    QTRY_VERIFY_WITH_TIMEOUT(!ctl.last("call_response").isEmpty(), kWait);
    QVERIFY(server_.setRelayOverride({}));
    // The forwarded call and the forwarded response must both follow the same rule.
    for (const QJsonObject& got : {agent.last("call"), ctl.last("call_response")}) {
        const QJsonValue relay = got.value("relay");
        if (expected.isUndefined()) {
            QVERIFY(!got.contains("relay"));
        } else if (expected.isNull()) {
            QCOMPARE(relay.toObject().value("host").toString(), server_.host());
            QCOMPARE(relay.toObject().value("port").toInt(), int(server_.relayPort()));
            QVERIFY(relay.toObject().value("token").toString() != "forged");
        } else if (expected.isString() && control.contains("host")) {
            QCOMPARE(relay.toObject().value("host"), expected);
            QCOMPARE(relay.toObject().value("port").toInt(), int(server_.relayPort()));
            QVERIFY(relay.toObject().value("token").toString() != "forged");
        } else {
            QCOMPARE(relay, expected);
        }
    }
}

void SignalServerTest::restartKeepsPortsAndState() {
    // A marker is written before the restart to show that the control state survives it.
    QVERIFY(server_.controlPost("/test/state", {{"marker", "kept"}}).value("ok").toBool());
    Client agent(server_, "AGNT00108");
    QVERIFY(up(agent, "AGNT00108"));
    // The ports are recorded beforehand so the restarted server can be shown to reuse them.
    const quint16 rest = server_.restPort(), ws = server_.wsPort(), relay = server_.relayPort();
    QVERIFY2(server_.restart(), qPrintable(server_.error()));
    QCOMPARE(server_.restPort(), rest);
    QCOMPARE(server_.wsPort(), ws);
    QCOMPARE(server_.relayPort(), relay);
    QCOMPARE(server_.controlGet("/test/state").value("marker").toString(), QStringLiteral("kept"));
    QCOMPARE(server_.controlGet("/test/state").value("grants").toArray(), QJsonArray{"good-grant"});
    // The client notices, comes back on its own and is reachable again.
    QTRY_VERIFY_WITH_TIMEOUT(!agent.reasons.isEmpty() || !agent.sig.isConnected(), kWait);
    QVERIFY(up(agent, "AGNT00108"));
    Client ctl(server_, "CTRL00108");
    QVERIFY(up(ctl, "CTRL00108"));
    // A message from a fresh client proves the server routes to the reconnected agent.
    ctl.sig.send("push_msg", {{"to", "AGNT00108"}, {"text", "x"}});
    QTRY_VERIFY_WITH_TIMEOUT(!agent.last("push_msg").isEmpty(), kWait);
}

VEXORA_TEST_MAIN(SignalServerTest)
#include "tst_SignalServer.moc"
