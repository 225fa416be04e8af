// Two real controller programs, A and B, on one X desktop with a real tray
// (trayer), driven by X input, with vexora-session-peer as the agents and the
// test server in between: an approval that B denies and then grants, a help
// ticket that B claims, and invitations that B accepts, declines and takes by
// code. Each program's status texts are read from its own log.
//
// A's invitations are posted with A's own login token by the test: the invite
// action sits in the session window's tool bar, which offers nothing that X
// input from outside could find; the dialog itself is driven in the window suites.
#include "tests/controller/WorkProgramsDesk.h"
#include "tests/support/DesktopFixture.h"

#include <QJsonArray>
#include <QtTest>

#include <memory>

using namespace vexora::test;

namespace {

using D = WorkProgramsDesk;
constexpr int kWaitMs = D::kWaitMs;

}  // namespace

class TestCtlWorkPrograms : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(desk_.start()); }
    void init();
    void cleanup();
    void cleanupTestCase() { desk_.stop(); }
    void approvalDeniedThenGranted();
    void ticketClaimedByB();
    void invitationsAcceptedDeclinedAndByCode();

private:
    QString window(const CtlProgram& c, const QString& pattern) { return desk_.window(c, pattern); }
    bool gone(const CtlProgram& c, const QString& pattern) { return desk_.gone(c, pattern); }
    QRect primary(const QString& win, const QString& shot) { return desk_.primary(win, shot); }
    QList<QJsonObject> callsFrom(const QString& ctrl) { return desk_.callsFrom(ctrl); }
    void screenshot(const QString& name) { DesktopFixture::screenshot(name); }

    WorkProgramsDesk desk_;
    std::unique_ptr<CtlProgram> a_;
    std::unique_ptr<CtlProgram> b_;
};

void TestCtlWorkPrograms::init() {
    QVERIFY(desk_.startPair(a_, b_));
}

void TestCtlWorkPrograms::cleanup() {
    QVERIFY(desk_.endPair(a_, b_));
}

void TestCtlWorkPrograms::approvalDeniedThenGranted() {
    // A asks; B is asked in a balloon and a dialog with a countdown; B denies.
    QVERIFY(desk_.quickConnect(*a_, D::kGuarded));
    QVERIFY(!window(*a_, QStringLiteral("^等待授权$")).isEmpty());
    QString ask = window(*b_, QStringLiteral("^远程授权申请$"));
    QVERIFY(!ask.isEmpty());
    screenshot(QStringLiteral("approval-asked"));
    QRect approve = primary(ask, QStringLiteral("approval-1"));
    QVERIFY(!approve.isNull());
    QVERIFY(desk_.screen().click(D::leftOf(approve)));
    QTRY_VERIFY_WITH_TIMEOUT(b_->logged(QStringLiteral("ℹ 已拒绝 A 的远程申请")), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(a_->logged(QStringLiteral("ℹ 对方拒绝了授权")), kWaitMs);
    QVERIFY(gone(*a_, QStringLiteral("^等待授权$")));
    QVERIFY(callsFrom(D::kCtrlA).isEmpty());

    // Again; this time B grants it and A's call carries the grant.
    QVERIFY(desk_.quickConnect(*a_, D::kGuarded));
    ask = window(*b_, QStringLiteral("^远程授权申请$"));
    QVERIFY(!ask.isEmpty());
    approve = primary(ask, QStringLiteral("approval-2"));
    QVERIFY(desk_.screen().click(approve.center()));
    QTRY_VERIFY_WITH_TIMEOUT(b_->logged(QStringLiteral("ℹ 已批准 A 的远程申请")), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(callsFrom(D::kCtrlA).size(), 1, kWaitMs);
    const QJsonObject call = callsFrom(D::kCtrlA).at(0);
    QCOMPARE(call.value("to").toString(), D::kGuarded);
    QVERIFY(call.value("grant").toString().startsWith(QStringLiteral("grant-authz-")));
    QVERIFY(!desk_.guarded()
                 .waitEvent(
                     "started",
                     [](const QJsonObject& e) { return e.value("peer").toString() == D::kCtrlA; })
                 .isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(a_->logged(QStringLiteral("ℹ 会话进行中:")), kWaitMs);
    screenshot(QStringLiteral("approval-session"));
}

void TestCtlWorkPrograms::ticketClaimedByB() {
    desk_.server().controlPost("/test/tickets", {{"id", 77},
                                                 {"cafe_name", "一号店"},
                                                 {"device_name", "前台"},
                                                 {"device_sig_id", D::kOpen},
                                                 {"fault_type", "黑屏"}});
    const QString popA = window(*a_, QStringLiteral("^新的求助$"));
    const QString popB = window(*b_, QStringLiteral("^新的求助$"));
    QVERIFY(!popA.isEmpty() && !popB.isEmpty());
    screenshot(QStringLiteral("ticket-popups"));
    const QRect now = primary(popB, QStringLiteral("ticket-popup"));
    QVERIFY(!now.isNull());
    QVERIFY(desk_.screen().click(now.center()));
    QTRY_COMPARE_WITH_TIMEOUT(callsFrom(D::kCtrlB).size(), 1, kWaitMs);
    const QJsonObject call = callsFrom(D::kCtrlB).at(0);
    QCOMPARE(call.value("to").toString(), D::kOpen);
    QVERIFY(call.value("ticket_id").isDouble());
    QCOMPARE(call.value("ticket_id").toInteger(), 77);
    QVERIFY(call.value("grant").toString().startsWith(QStringLiteral("grant-ticket-")));
    QVERIFY(!desk_.open()
                 .waitEvent(
                     "started",
                     [](const QJsonObject& e) { return e.value("peer").toString() == D::kCtrlB; })
                 .isEmpty());
    // A's pop-up, left alone, goes by itself and claims nothing.
    QVERIFY(gone(*a_, QStringLiteral("^新的求助$")));
    QVERIFY(callsFrom(D::kCtrlA).isEmpty());
    QCOMPARE(desk_.server()
                 .controlGet("/test/state")
                 .value("help_tickets")
                 .toArray()
                 .at(0)
                 .toObject()
                 .value("handler_name"),
             QJsonValue("B"));
}

void TestCtlWorkPrograms::invitationsAcceptedDeclinedAndByCode() {
    QVERIFY(desk_.quickConnect(*a_, D::kOpen));
    // A is the agent's first controller, or joins one that an earlier case left.
    QVERIFY(desk_.open().waitFor(
        [&] {
            for (const QJsonObject& e : desk_.open().eventsNamed("started")) {
                if (e.value("peer").toString() == D::kCtrlA)
                    return true;
            }
            return desk_.open().logged(QStringLiteral("👥 %1 附加为第").arg(D::kCtrlA));
        },
        kWaitMs));
    const QJsonObject invite{
        {"device_id", D::kOpen}, {"mode", "control"}, {"account_ids", QJsonArray{2}}};
    // Pushed to B, who accepts and joins as a second controller.
    QCOMPARE(desk_.restAs("opa", "/api/v1/ctrl/invites", invite).value("sent").toArray().size(), 1);
    QString pop = window(*b_, QStringLiteral("^协助邀请$"));
    QVERIFY(!pop.isEmpty());
    screenshot(QStringLiteral("invitation"));
    QRect accept = primary(pop, QStringLiteral("invite-1"));
    QVERIFY(desk_.screen().click(accept.center()));
    QTRY_COMPARE_WITH_TIMEOUT(callsFrom(D::kCtrlB).size(), 1, kWaitMs);
    QVERIFY(callsFrom(D::kCtrlB).at(0).value("grant").toString().startsWith("grant-invite-"));
    // B's session is up beside A's (the agent may still hold B's entry of an
    // earlier case, which the new call replaces).
    QTRY_VERIFY_WITH_TIMEOUT(b_->logged(QStringLiteral("ℹ 会话进行中:")), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(a_->logged(QStringLiteral("🤝 B 接受了协助邀请")), kWaitMs);

    // Pushed again; B declines.
    QCOMPARE(desk_.restAs("opa", "/api/v1/ctrl/invites", invite).value("sent").toArray().size(), 1);
    pop = window(*b_, QStringLiteral("^协助邀请$"));
    QVERIFY(!pop.isEmpty());
    accept = primary(pop, QStringLiteral("invite-2"));
    QVERIFY(desk_.screen().click(D::leftOf(accept)));
    QTRY_VERIFY_WITH_TIMEOUT(a_->logged(QStringLiteral("🤝 B 拒绝了协助邀请")), kWaitMs);
    QCOMPARE(callsFrom(D::kCtrlB).size(), 1);

    // Nobody ticked: a code, which B types into quick connect.
    const QString code =
        desk_
            .restAs("opa", "/api/v1/ctrl/invites",
                    {{"device_id", D::kOpen}, {"mode", "view"}, {"account_ids", QJsonArray()}})
            .value("code")
            .toString();
    QCOMPARE(code.size(), 6);
    QVERIFY(desk_.quickConnect(*b_, code));
    QTRY_COMPARE_WITH_TIMEOUT(callsFrom(D::kCtrlB).size(), 2, kWaitMs);
    QCOMPARE(callsFrom(D::kCtrlB).at(1).value("mode").toString(), QStringLiteral("view"));
    QTRY_VERIFY_WITH_TIMEOUT(
        b_->logged(QStringLiteral("🤝 接受 A 的邀请,协助 前台(仅查看)")), kWaitMs);
}

VEXORA_TEST_DESKTOP_MAIN(TestCtlWorkPrograms)
#include "tst_CtlWorkPrograms.moc"
