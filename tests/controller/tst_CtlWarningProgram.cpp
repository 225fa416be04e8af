// The real controller program on an X desktop with a real tray, seen and driven
// from outside through X, against the test server: its "连接失败" warning,
// opened by a message of the signalling socket (a device's refusal of the call,
// or the server's error notice for a device that is offline). While it is open
// the server ends the program's connection (close handshake or a cut) and the
// program reconnects; then the operator answers the warning with Return. The
// program must live on, and its next call must reach an agent that accepts it.
// The control: the same warning answered with no reconnect.
#include "tests/controller/WorkProgramsDesk.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/support/DesktopFixture.h"

#include <QJsonArray>
#include <QtTest>

#include <memory>

using namespace vexora::test;

namespace {

using D = WorkProgramsDesk;
constexpr int kWaitMs = D::kWaitMs;
// Refuses every call it gets.
const QString kRefuser = QStringLiteral("323456789");
// Approved by the server, never connected.
const QString kOffline = QStringLiteral("923456789");

QJsonObject approved() {
    return {{"status", "approved"}, {"grant", "grant-open"}};
}

}  // namespace

class TestCtlWarningProgram : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QVERIFY(desk_.start());
        desk_.server().controlPost("/test/state",
                                   {{"connect_intents", QJsonObject{{D::kOpen, approved()},
                                                                    {kRefuser, approved()},
                                                                    {kOffline, approved()}}}});
        refuser_ = std::make_unique<SignalPeer>(kRefuser);
        QVERIFY(refuser_->connectTo(desk_.server()));
    }
    void cleanup() {
        DesktopFixture::screenshot(QStringLiteral("end-%1").arg(QTest::currentDataTag()));
        a_.reset();
        QTRY_VERIFY_WITH_TIMEOUT(desk_.server().wsClient(D::kCtrlA).isEmpty(), kWaitMs);
    }
    void cleanupTestCase() { desk_.stop(); }
    void warningSurvivesAReconnect_data();
    void warningSurvivesAReconnect();

private:
    // The program's hellos since the work was cleared.
    int hellos() {
        int n = 0;
        for (const QJsonValue& v : desk_.server().wsMessages()) {
            const QJsonObject m = v.toObject().value("message").toObject();
            n += m.value("type").toString() == QLatin1String("hello");
        }
        return n;
    }
    // The program's windows with the main window's title, but for the main window.
    QStringList warnings(const QString& main) {
        QStringList found = desk_.windows(*a_, D::kTitle);
        found.removeAll(main);
        return found;
    }

    WorkProgramsDesk desk_;
    std::unique_ptr<SignalPeer> refuser_;
    std::unique_ptr<CtlProgram> a_;
};

void TestCtlWarningProgram::warningSurvivesAReconnect_data() {
    QTest::addColumn<QString>("refusal");  // "device" or "server"
    QTest::addColumn<QString>("drop");     // "close", "abort" or "" (the control)
    QTest::newRow("refused call, server closes") << "device"
                                                 << "close";
    QTest::newRow("refused call, connection cut") << "device"
                                                  << "abort";
    QTest::newRow("refused call, no reconnect") << "device"
                                                << "";
    QTest::newRow("server error, server closes") << "server"
                                                 << "close";
    QTest::newRow("server error, connection cut") << "server"
                                                  << "abort";
    QTest::newRow("server error, no reconnect") << "server"
                                                << "";
}

void TestCtlWarningProgram::warningSurvivesAReconnect() {
    QFETCH(QString, refusal);
    QFETCH(QString, drop);
    const QString status = refusal == QLatin1String("device")
                               ? QStringLiteral("连接失败:对方已关闭远程被控")
                               : QStringLiteral("服务器:device is offline");
    const QString tag = QString::fromUtf8(QTest::currentDataTag());
    TestServerFixture& s = desk_.server();
    desk_.clearWork();
    refuser_->clear();
    a_ = desk_.startCtl(QStringLiteral("A"));
    QVERIFY(a_);
    const QString main = desk_.window(*a_, D::kTitle);
    QVERIFY(!main.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(hellos(), 1, kWaitMs);

    // The warning comes out of a message of the signalling socket.
    if (refusal == QLatin1String("device")) {
        QVERIFY(desk_.quickConnect(*a_, kRefuser));
        const QJsonObject call = refuser_->waitFor(QStringLiteral("call"), {}, kWaitMs);
        QVERIFY(!call.isEmpty());
        refuser_->send(QStringLiteral("call_response"), {{"to", D::kCtrlA},
                                                         {"call_id", call.value("call_id")},
                                                         {"accepted", false},
                                                         {"reason", "denied_by_user"}});
    } else {
        QVERIFY(desk_.quickConnect(*a_, kOffline));
    }
    QTRY_COMPARE_WITH_TIMEOUT(warnings(main).size(), 1, kWaitMs);
    const QString warning = warnings(main).value(0);
    DesktopFixture::screenshot(tag + QStringLiteral("-1-warning"));

    // While it is open the server ends the connection; the program comes back
    // and stays online a while under the warning.
    if (!drop.isEmpty()) {
        s.controlPost("/test/ws/drop", {{"device_id", D::kCtrlA}, {"mode", drop}});
        QTRY_COMPARE_WITH_TIMEOUT(hellos(), 2, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!s.wsClient(D::kCtrlA).isEmpty(), kWaitMs);
        // As long as an operator might read it before answering.
        QTest::qWait(12000);
        QVERIFY(a_->run.running());
        QCOMPARE(warnings(main), QStringList{warning});
    }

    // Return answers it (OK is its only button).
    QVERIFY(!desk_.screen().xdotool({"windowactivate", "--sync", warning}).isNull());
    DesktopFixture::screenshot(tag + QStringLiteral("-2-answering"));
    QVERIFY(!desk_.screen().xdotool({"key", "Return"}).isNull());
    QTRY_VERIFY_WITH_TIMEOUT(warnings(main).isEmpty(), kWaitMs);
    // The status line follows the answer.
    QTRY_VERIFY_WITH_TIMEOUT(a_->logged(QStringLiteral("ℹ ") + status), kWaitMs);
    // A program that returned into the socket replaced under the warning would
    // be gone within seconds of the answer.
    QTest::qWait(4000);
    QVERIFY2(a_->run.running(), qPrintable(a_->run.err().right(4000)));
    QCOMPARE(hellos(), drop.isEmpty() ? 1 : 2);

    // The next connection works: the agent accepts the call.
    QVERIFY(desk_.quickConnect(*a_, D::kOpen));
    QTRY_VERIFY_WITH_TIMEOUT(a_->logged(QStringLiteral("会话进行中")), kWaitMs);
    DesktopFixture::screenshot(tag + QStringLiteral("-3-next-session"));
    QVERIFY(a_->run.running());
}

VEXORA_TEST_DESKTOP_MAIN(TestCtlWarningProgram)
#include "tst_CtlWarningProgram.moc"
