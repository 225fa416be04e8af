// Who may send what to a session: the one rule that every handler of the hub asks.
#include "session/SenderRule.h"
#include "tests/support/TestMain.h"

#include <QtTest>

using namespace vexora;

namespace {

// Agent hosting P (call c-P) with extras Q (c-Q) and R (c-R, view-only), and an
// extra file channel of F (c-F).
SessionParties host() {
    SessionParties s;
    s.role = AppRole::Agent;
    s.hasWindow = true;
    s.peerId = QStringLiteral("P");
    s.callId = QStringLiteral("c-P");
    s.extras = {{QStringLiteral("Q"), QStringLiteral("c-Q"), false},
                {QStringLiteral("R"), QStringLiteral("c-R"), true}};
    s.fileChannels.insert(QStringLiteral("c-F"), QStringLiteral("F"));
    return s;
}

// Controller viewing D (call c-D) with a call to E (c-E) in flight.
SessionParties viewer() {
    SessionParties s;
    s.role = AppRole::Controller;
    s.hasWindow = true;
    s.peerId = QStringLiteral("D");
    s.callId = QStringLiteral("c-D");
    s.pendingPeer = QStringLiteral("E");
    s.pendingCallId = QStringLiteral("c-E");
    return s;
}

}  // namespace

class TestSenderRule : public QObject {
    Q_OBJECT
private slots:
    void allows_data();
    void allows();
    void withoutWindowIceIsBufferedFromAnyone();
};

void TestSenderRule::allows_data() {
    QTest::addColumn<bool>("hosting");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("callId");
    QTest::addColumn<bool>("allowed");

    auto row = [](const char* name, bool hosting, const char* type, const char* kind,
                  const char* from, const char* callId, bool allowed) {
        QTest::newRow(name) << hosting << QString::fromUtf8(type) << QString::fromUtf8(kind)
                            << QString::fromUtf8(from) << QString::fromUtf8(callId) << allowed;
    };
    // Answers to a call: only the callee, whatever call id it names.
    row("answer from callee", false, "call_response", "", "E", "c-E", true);
    row("answer from callee, other call id", false, "call_response", "", "E", "c-X", true);
    row("answer with pending call id from another", false, "call_response", "", "D", "c-E", false);
    row("answer from stranger", false, "call_response", "", "X", "c-E", false);
    row("answer without sender", false, "call_response", "", "", "c-E", false);
    row("answer on the agent", true, "call_response", "", "P", "c-P", false);
    // Byes naming a call: only that call's party.
    row("bye primary's call from primary", true, "bye", "", "P", "c-P", true);
    row("bye primary's call from extra", true, "bye", "", "Q", "c-P", false);
    row("bye extra's call from itself", true, "bye", "", "Q", "c-Q", true);
    row("bye extra's call from other extra", true, "bye", "", "R", "c-Q", false);
    row("bye extra's call from primary", true, "bye", "", "P", "c-Q", false);
    row("bye file channel from its owner", true, "bye", "", "F", "c-F", true);
    row("bye file channel from primary", true, "bye", "", "P", "c-F", false);
    row("bye without call id from extra", true, "bye", "", "R", "", true);
    row("bye without call id from stranger", true, "bye", "", "X", "", false);
    row("bye unknown call from stranger", true, "bye", "", "X", "c-Z", false);
    row("bye without sender", true, "bye", "", "", "c-P", false);
    row("bye session call from callee", false, "bye", "", "D", "c-D", true);
    row("bye session call from pending callee", false, "bye", "", "E", "c-D", false);
    row("bye pending call from pending callee", false, "bye", "", "E", "c-E", true);
    row("bye pending call from session peer", false, "bye", "", "D", "c-E", false);
    row("bye pending callee without call id", false, "bye", "", "E", "", true);
    row("bye stranger without call id", false, "bye", "", "X", "", false);
    // Signals to a hosted window.
    row("ice from primary", true, "signal", "ice", "P", "c-P", true);
    row("ice from extra", true, "signal", "ice", "Q", "c-Q", false);
    row("unknown kind from extra", true, "signal", "zzz", "Q", "", false);
    row("view_size from primary", true, "signal", "view_size", "P", "", true);
    row("view_size from extra", true, "signal", "view_size", "Q", "", false);
    row("view_size from extra with primary's call", true, "signal", "view_size", "Q", "c-P", false);
    row("lat_pong from primary", true, "signal", "lat_pong", "P", "", true);
    row("lat_pong from extra", true, "signal", "lat_pong", "R", "", false);
    row("req_control from extra", true, "signal", "req_control", "R", "c-R", true);
    row("quality from extra", true, "signal", "quality", "Q", "c-Q", true);
    row("lat_ping from stranger", true, "signal", "lat_ping", "X", "", false);
    row("nack from file channel owner", true, "signal", "nack", "F", "c-F", false);
    row("signal without sender", true, "signal", "nack", "", "", false);
    // Signals to a viewer: only from the callee.
    row("ice from callee", false, "signal", "ice", "D", "c-D", true);
    row("ice from callee, any call id", false, "signal", "ice", "D", "c-Z", true);
    row("ice from pending callee", false, "signal", "ice", "E", "c-E", false);
    row("lat_ping from callee", false, "signal", "lat_ping", "D", "", true);
    row("lat_ping from stranger to viewer", false, "signal", "lat_ping", "X", "", false);
    // Chat reaches the viewer's window only from its peer; the agent only logs it.
    row("push_msg from callee", false, "push_msg", "", "D", "", true);
    row("push_msg from stranger", false, "push_msg", "", "X", "", false);
    row("push_msg to the agent", true, "push_msg", "", "P", "", false);
    // Input reaches only a host, from its controllers.
    row("input from extra", true, "input", "", "R", "", true);
    row("input from stranger", true, "input", "", "X", "", false);
    row("input to a viewer", false, "input", "", "D", "", false);
}

void TestSenderRule::allows() {
    QFETCH(bool, hosting);
    QFETCH(QString, type);
    QFETCH(QString, kind);
    QFETCH(QString, from);
    QFETCH(QString, callId);
    QFETCH(bool, allowed);
    QCOMPARE(SenderRule::allows(hosting ? host() : viewer(), type, kind, from, callId), allowed);
}

void TestSenderRule::withoutWindowIceIsBufferedFromAnyone() {
    // The sender is checked when the buffer is replayed, not when it is filled.
    SessionParties s = viewer();
    s.hasWindow = false;
    QVERIFY(SenderRule::allows(s, QStringLiteral("signal"), QStringLiteral("ice"),
                               QStringLiteral("X"), QString()));
    QVERIFY(!SenderRule::allows(s, QStringLiteral("push_msg"), QString(), QStringLiteral("D"),
                                QString()));
}

VEXORA_TEST_MAIN(TestSenderRule)
#include "tst_SenderRule.moc"
