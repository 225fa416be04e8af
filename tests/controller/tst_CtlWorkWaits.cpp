// Two real controller programs, A and B, on one X desktop with a real tray
// (trayer), in what takes its time: the tray balloons that notices bring and
// how long they stay, an invitation that B leaves alone until its popup goes,
// and an approval that B grants after the server came back from a restart.
// The balloons are Qt's own tool-tip windows, as no notification service runs.
#include "tests/controller/WorkProgramsDesk.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/support/DesktopFixture.h"

#include <QJsonArray>
#include <QSet>
#include <QtTest>

#include <memory>

using namespace vexora::test;

namespace {

using D = WorkProgramsDesk;
constexpr int kWaitMs = D::kWaitMs;
// The invitation popup's own limit is 60 s; it goes some time after that.
constexpr int kInviteStillOpenMs = 45000;
constexpr int kInviteGoneMs = 60000;

QJsonObject ticket(qint64 id) {
    return {{"id", id},
            {"cafe_name", "一号店"},
            {"device_name", "前台"},
            {"device_sig_id", D::kOpen},
            {"fault_type", "黑屏"},
            {"status", "waiting"}};
}

}  // namespace

class TestCtlWorkWaits : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(desk_.start()); }
    void init();
    void cleanup();
    void cleanupTestCase() { desk_.stop(); }
    void balloonForApprovalRequest();
    void oneBalloonForTwoNoticesOfANewTicket();
    void ignoredInvitationClosesSendingNothing();
    void approvalGrantedAfterServerRestart();  // last: it restarts the server

private:
    int ticketRefreshesOf(const QString& user) {
        return int(desk_.requestsTo("/api/v1/ctrl/help-tickets?status=waiting", user).size());
    }

    WorkProgramsDesk desk_;
    std::unique_ptr<CtlProgram> a_;
    std::unique_ptr<CtlProgram> b_;
};

void TestCtlWorkWaits::init() {
    QVERIFY(desk_.startPair(a_, b_));
}

void TestCtlWorkWaits::cleanup() {
    QVERIFY(desk_.endPair(a_, b_));
}

void TestCtlWorkWaits::balloonForApprovalRequest() {
    QVERIFY(desk_.balloons(*b_).isEmpty());
    QVERIFY(desk_.quickConnect(*a_, D::kGuarded));
    QVERIFY(!desk_.window(*b_, QStringLiteral("^远程授权申请$")).isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(desk_.balloons(*b_).size(), 1, kWaitMs);
    DesktopFixture::screenshot(QStringLiteral("approval-balloon"));
    // Only the approver is asked; the requester waits without a balloon.
    QVERIFY(!desk_.window(*a_, QStringLiteral("^等待授权$")).isEmpty());
    QVERIFY(desk_.balloons(*a_).isEmpty());
    // It goes by itself after its ten seconds.
    QTRY_VERIFY_WITH_TIMEOUT(desk_.balloons(*b_).isEmpty(), kWaitMs);
}

void TestCtlWorkWaits::oneBalloonForTwoNoticesOfANewTicket() {
    const int before = ticketRefreshesOf("opb");
    QVERIFY(desk_.server().controlPost("/test/tickets", ticket(91)).value("id").toInteger() == 91);
    const QString popup = desk_.window(*b_, QStringLiteral("^新的求助$"));
    QVERIFY(!popup.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(desk_.balloons(*b_).size(), 1, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(ticketRefreshesOf("opb"), before + 1, kWaitMs);
    const QString first = desk_.balloons(*b_).value(0);
    DesktopFixture::screenshot(QStringLiteral("ticket-balloon"));

    // The server announces the same ticket again: B lists again, and shows no
    // second balloon or popup. Qt replaces a balloon by a new window, so any
    // second one would show as another id within its ten seconds; a second
    // popup would be another window too, while the first goes after 15 s.
    QJsonObject again = ticket(91);
    again.insert("type", "help_notify");
    QVERIFY(pushFromServer(desk_.server(), D::kCtrlB, again));
    QSet<QString> balloons, popups;
    QElapsedTimer since;
    since.start();
    (void)QTest::qWaitFor(
        [&] {
            for (const QString& id : desk_.balloons(*b_))
                balloons.insert(id);
            for (const QString& id : desk_.windows(*b_, QStringLiteral("^新的求助$")))
                popups.insert(id);
            return ticketRefreshesOf("opb") >= before + 2 && since.elapsed() > 3000;
        },
        kWaitMs);
    QCOMPARE(ticketRefreshesOf("opb"), before + 2);
    QVERIFY2(balloons.isEmpty() || balloons == QSet<QString>{first},
             qPrintable(QStringList(balloons.values()).join(' ')));
    QVERIFY2(popups.isEmpty() || popups == QSet<QString>{popup},
             qPrintable(QStringList(popups.values()).join(' ')));
    // A was told once as well.
    QTRY_COMPARE_WITH_TIMEOUT(desk_.windows(*a_, QStringLiteral("^新的求助$")).size(), 1, kWaitMs);
}

void TestCtlWorkWaits::ignoredInvitationClosesSendingNothing() {
    const QJsonObject invite{
        {"device_id", D::kOpen}, {"mode", "control"}, {"account_ids", QJsonArray{2}}};
    QCOMPARE(desk_.restAs("opa", "/api/v1/ctrl/invites", invite).value("sent").toArray().size(), 1);
    const QString popup = desk_.window(*b_, QStringLiteral("^协助邀请$"));
    QVERIFY(!popup.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(desk_.balloons(*b_).size(), 1, kWaitMs);
    DesktopFixture::screenshot(QStringLiteral("invitation-left-alone"));
    // Well before its minute it still waits for an answer.
    QTest::qWait(kInviteStillOpenMs);
    QCOMPARE(desk_.findWindow(*b_, QStringLiteral("^协助邀请$")), popup);
    QVERIFY(desk_.gone(*b_, QStringLiteral("^协助邀请$"), kInviteGoneMs));
    // Neither an answer nor a call went out, and A heard nothing.
    QTest::qWait(2000);
    const QList<QJsonObject> sent = desk_.requestsTo("/api/v1/ctrl/invites");
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.at(0).value("path").toString(), QStringLiteral("/api/v1/ctrl/invites"));
    QVERIFY(desk_.callsFrom(D::kCtrlB).isEmpty());
    QVERIFY(!a_->logged(QStringLiteral("🤝 B")));
}

void TestCtlWorkWaits::approvalGrantedAfterServerRestart() {
    QVERIFY(desk_.quickConnect(*a_, D::kGuarded));
    QVERIFY(!desk_.window(*a_, QStringLiteral("^等待授权$")).isEmpty());
    const QString ask = desk_.window(*b_, QStringLiteral("^远程授权申请$"));
    QVERIFY(!ask.isEmpty());

    TestServerFixture& server = desk_.server();
    QVERIFY2(server.restart(), qPrintable(server.error()));
    // The agent is back before B decides, so the call has somewhere to go;
    // both programs are left to come back in their own time.
    QTRY_VERIFY_WITH_TIMEOUT(!server.wsClient(D::kGuarded).isEmpty(), kWaitMs);
    QVERIFY(!desk_.findWindow(*a_, QStringLiteral("^等待授权$")).isEmpty());

    const QRect approve = desk_.primary(ask, QStringLiteral("approval-after-restart"));
    QVERIFY(!approve.isNull());
    QVERIFY(desk_.screen().click(approve.center()));
    QTRY_VERIFY_WITH_TIMEOUT(b_->logged(QStringLiteral("ℹ 已批准 A 的远程申请")), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(desk_.callsFrom(D::kCtrlA).size(), 1, kWaitMs);
    const QJsonObject call = desk_.callsFrom(D::kCtrlA).at(0);
    QCOMPARE(call.value("to").toString(), D::kGuarded);
    QVERIFY(call.value("grant").toString().startsWith(QStringLiteral("grant-authz-")));
    QVERIFY(!desk_.guarded()
                 .waitEvent(
                     "started",
                     [](const QJsonObject& e) { return e.value("peer").toString() == D::kCtrlA; })
                 .isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(a_->logged(QStringLiteral("ℹ 会话进行中:")), kWaitMs);
    QVERIFY(desk_.gone(*a_, QStringLiteral("^等待授权$")));
}

VEXORA_TEST_DESKTOP_MAIN(TestCtlWorkWaits)
#include "tst_CtlWorkWaits.moc"
