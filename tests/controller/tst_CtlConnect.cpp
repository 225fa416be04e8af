// The controller window's connect flow on a real X desktop against the test
// server, with bare signalling clients as the devices: the quick-connect box,
// the three intent answers (approved, 404 with the password prompt, pending
// with the approval wait), refusals, the call's time-out and a late answer,
// closing during a session, a server restart, server notices and what must not
// act (a relayed notice, a stray refusal, a reply, prompt or approval of an ended login).
#include "controller/AuthWaitDialog.h"
#include "controller/CtlWindow.h"
#include "core/App.h"
#include "core/Signaling.h"
#include "session/SessionHub.h"
#include "tests/controller/CtlTestEnv.h"
#include "tests/session/fixtures/BrowserDriver.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/support/DesktopFixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QInputDialog>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>

using namespace vexora;
using namespace vexora::test;

namespace {

// Drives a live controller window through its connect flow and checks what reaches the test server
// and what the user sees. initTestCase starts the environment once, seeds the server's connect
// intents and connects two signalling peers that stay up across tests. init gives each test a
// fresh window that is already logged in, with settings, recorded socket traffic and request logs
// cleared. cleanup winds the server's switches back and waits until the controller's socket has
// gone. Tests act through the quick-connect box or direct window calls, then read the calls the
// server recorded, status texts, log lines and modal dialogs. kWaitMs is the default upper bound
// for every polled wait; the few longer waits name their own bound.
constexpr int kWaitMs = 20000;
const QString kDevice = QStringLiteral("123456789");
const QString kOutside = QStringLiteral("223456789");
const QString kGuarded = QStringLiteral("323456789");
const QString kCtrl = QString::fromLatin1(CtlTestEnv::kCtrlId);

// Seeded intent answers keyed by device code: kDevice is approved with grant g-1 and password
// dp-1, and kGuarded is pending on approval request 42, whose approved call goes to kDevice
// through device_sig_id. kOutside has no entry, which gives the password-prompt path. The approver
// name carries markup so tests can check that it is shown literally.
QJsonObject intents() {
    return {{kDevice,
             QJsonObject{{"status", "approved"}, {"grant", "g-1"}, {"device_password", "dp-1"}}},
            {kGuarded, QJsonObject{{"status", "pending"},
                                   {"approver_name", "<i>李经理</i>"},
                                   {"authz_id", 42},
                                   {"device_sig_id", kDevice}}}};
}

}  // namespace

class TestCtlConnect : public QObject {
    Q_OBJECT
private slots:
    // The two peers stay connected for the whole run; init clears only the messages they have
    // received.
    void initTestCase() {
        QString error;
        QVERIFY2(env_.start(&error), qPrintable(error));
        TestServerFixture& s = env_.server();
        // The intents are seeded once, because no test changes them; only the state of request 42
        // is reset per test.
        s.controlPost(QStringLiteral("/test/state"), {{"connect_intents", intents()}});
        device_ = std::make_unique<SignalPeer>(kDevice);
        outside_ = std::make_unique<SignalPeer>(kOutside);
        QVERIFY(device_->connectTo(s));
        QVERIFY(outside_->connectTo(s));
    }
    void init() {
        // Removing the whole Ctl group drops keys set by earlier tests, such as the idle-logout
        // minutes, before the new window reads them.
        settings().remove(QStringLiteral("Ctl"));
        syncSettings();
        env_.server().controlPost(QStringLiteral("/test/ws/clear"));
        env_.server().controlPost(QStringLiteral("/test/requests/clear"));
        // Request 42 goes back to waiting because the pending tests switch it to approved.
        env_.server().controlPost(
            QStringLiteral("/test/state"),
            {{"authz", QJsonObject{{"42", QJsonObject{{"status", "waiting"}}}}}});
        device_->clear();
        w_ = env_.openWindow();
        QVERIFY(w_);
        QVERIFY(env_.loginAndConnect(w_.get()));
    }
    void cleanup() {
        // Deletes every QTimer child of the test object, so no watcher left unfired by this test
        // can act during the next one.
        qDeleteAll(findChildren<QTimer*>());
        w_.reset();
        // Posted with no body, which winds back the refusal rule that one test installs, alongside
        // accepting and the per-path delay.
        env_.server().controlPost(QStringLiteral("/test/ws/refuse-calls"));
        env_.server().controlPost(QStringLiteral("/test/ws/accepting"), {{"accepting", true}});
        env_.server().controlPost(QStringLiteral("/test/delay"), {{"ms", 0}});
        // Waiting until the server has no controller socket lets the next init's window start on a
        // fresh connection.
        QTRY_VERIFY_WITH_TIMEOUT(env_.server().wsClient(kCtrl).isEmpty(), kWaitMs);
    }
    void quickConnectPlacesTheApprovedCall();
    void quickConnectTextIsChecked();
    void outsideDeviceAsksForThePassword_data();
    void outsideDeviceAsksForThePassword();
    void pendingIntentWaitsForTheApprover();
    void refusalShowsItsText_data();
    void refusalShowsItsText();
    void relayedAuthzRequiredIsIgnored();
    void strayAuthzRequiredOpensNoWait();
    void intentReplyAfterLogoutPlacesNothing();
    void timeOutActsOnlyOnItsOwnCall();
    void acceptedCallRunsUntilLogout();
    void closingInSessionSaysByeFirst();
    void passwordConfirmedAfterIdleLogoutPlacesNothing();
    void approvalAfterLogoutPlacesNothing();
    void parkedCallGoesOutOnReconnect();
    void parkedCallTimesOut();
    void logUploadCarriesTheHeader();
    void serverRestartShowsOfflineThenOnline();

private:
    // The controller's connection dropped and new ones left unanswered.
    bool takeSignallingDown() {
        // Accepting is switched off before the abort. In the reverse order the client could
        // reconnect in the gap and the test would not be offline.
        env_.server().controlPost(QStringLiteral("/test/ws/accepting"), {{"accepting", false}});
        env_.server().controlPost(QStringLiteral("/test/ws/drop"),
                                  {{"device_id", kCtrl}, {"mode", "abort"}});
        // Succeeds only once the window's Signaling object reports the drop, so callers can place
        // calls knowing they will be parked.
        return QTest::qWaitFor([&] { return !w_->findChild<Signaling*>()->isConnected(); },
                               kWaitMs);
    }
    bool quickConnect(const QString& text) {
        return BrowserDriver::typeInto(CtlTestEnv::edit(w_.get(), "quickConnectEdit"), text);
    }
    // Every "call" payload the server has recorded from the controller, in order, so index n-1 is
    // the nth call placed.
    QList<QJsonObject> calls() { return serverPayloads(env_.server(), kCtrl, "call"); }
    // Polls until at least n calls exist and returns the nth (1-based). On time-out it returns an
    // empty object, which the callers' isEmpty checks or field comparisons then fail on.
    QJsonObject waitForCall(int n = 1) {
        QList<QJsonObject> c;
        (void)QTest::qWaitFor([&] { return (c = calls()).size() >= n; }, kWaitMs);
        return c.size() >= n ? c.at(n - 1) : QJsonObject();
    }
    AuthWaitDialog* waitDialog() {
        AuthWaitDialog* found = nullptr;
        // Only visible dialogs count, and the last one found wins, so a hidden dialog left over
        // from an earlier attempt reads as no wait.
        for (auto* d : w_->findChildren<AuthWaitDialog*>()) {
            if (d->isVisible())
                found = d;
        }
        return found;
    }
    // Answers the next warning box with OK; its text lands in `text`.
    void answerWarning(QString* text, Qt::TextFormat* format = nullptr) {
        // Register this before the step that raises the box, since the box is modal. The callback
        // returns false while no visible box is up, and true only once OK has been clicked.
        BrowserDriver::whenReady(this, [this, text, format] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return false;
            *text = box->text();
            if (format)
                *format = box->textFormat();
            // shots_ numbers the screenshots so several warnings in one run do not overwrite each
            // other.
            DesktopFixture::screenshot(QStringLiteral("warning-%1").arg(++shots_));
            QAbstractButton* ok = box->button(QMessageBox::Ok);
            return ok && BrowserDriver::click(ok, ok->rect().center());
        });
    }

    CtlTestEnv env_;
    std::unique_ptr<SignalPeer> device_;
    std::unique_ptr<SignalPeer> outside_;
    std::unique_ptr<CtlWindow> w_;
    int shots_ = 0;
};

void TestCtlConnect::quickConnectPlacesTheApprovedCall() {
    // Leading, inner and trailing blanks are typed on purpose; the intent and the call must both
    // carry the bare nine digits.
    QVERIFY(quickConnect(QStringLiteral(" 123 456 789 ")));
    const QJsonObject call = waitForCall();
    DesktopFixture::screenshot(QStringLiteral("connect-approved"));
    QCOMPARE(call.value("to").toString(), kDevice);
    QCOMPARE(call.value("mode").toString(), QStringLiteral("control"));
    // Password and grant come straight from the seeded approved intent; no ticket_id is expected
    // because the quick connect carries none.
    QCOMPARE(call.value("password").toString(), QStringLiteral("dp-1"));
    QCOMPARE(call.value("grant").toString(), QStringLiteral("g-1"));
    QCOMPARE(call.value("from_name").toString(), QString::fromUtf8(CtlTestEnv::kName));
    QVERIFY(!call.contains("ticket_id"));
    bool numeric = false;
    // call_id travels as a string, yet it must parse as a whole number.
    call.value("call_id").toString().toLongLong(&numeric);
    QVERIFY(numeric);
    // The intent asked for the code without its blanks, in the default mode.
    for (const QJsonValue& v : env_.server().requests()) {
        if (v.toObject().value("path").toString() == QLatin1String("/api/v1/ctrl/connect-intents"))
            QCOMPARE(
                QJsonDocument::fromJson(v.toObject().value("body").toString().toUtf8()).object(),
                (QJsonObject{{"device_id", kDevice}, {"mode", "control"}}));
    }
    QCOMPARE(CtlTestEnv::statusMessage(w_.get()), QStringLiteral("正在连接设备 123456789 …"));
    // The box keeps its text; a second connect while this one runs is refused.
    QCOMPARE(CtlTestEnv::edit(w_.get(), "quickConnectEdit")->text(),
             QStringLiteral(" 123 456 789 "));
    // A second connect while the first is still pending must only set the busy status; the
    // half-second wait then shows that no second call was placed.
    QVERIFY(quickConnect(kDevice));
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::statusMessage(w_.get()),
                              QStringLiteral("正在连接中,请稍候"), kWaitMs);
    QTest::qWait(500);
    QCOMPARE(calls().size(), 1);
}

void TestCtlConnect::quickConnectTextIsChecked() {
    // Eight digits match neither accepted length, so the box rejects the text locally and the
    // intent endpoint is never asked.
    QVERIFY(quickConnect(QStringLiteral("12345678")));
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::statusMessage(w_.get()),
                              QStringLiteral("请输入 9 位识别码或 6 位邀请码"), kWaitMs);
    QCOMPARE(env_.requestCount(QStringLiteral("/api/v1/ctrl/connect-intents")), 0);
}

void TestCtlConnect::outsideDeviceAsksForThePassword_data() {
    QTest::addColumn<QString>("typed");
    // One row confirms with a password and one confirms with the field left empty; the empty row
    // must behave as a cancel.
    QTest::newRow("password") << "dev pw";
    QTest::newRow("empty") << "";
}

void TestCtlConnect::outsideDeviceAsksForThePassword() {
    QFETCH(QString, typed);
    QString label;
    // Set up before the connect because the password prompt is modal. The label is captured so it
    // can be checked after either branch.
    BrowserDriver::whenReady(this, [&] {
        auto* input = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        if (!input || !input->isVisible())
            return false;
        label = input->labelText();
        DesktopFixture::activate(input);
        DesktopFixture::screenshot(
            QStringLiteral("password-prompt-%1").arg(QTest::currentDataTag()));
        auto* edit = input->findChild<QLineEdit*>();
        if (!BrowserDriver::click(edit, edit->rect().center()))
            return false;
        // For the empty row nothing is typed, and Return alone confirms the blank field.
        if (!typed.isEmpty())
            DesktopFixture::type(typed);
        return DesktopFixture::key(QStringLiteral("Return"));
    });
    QVERIFY(quickConnect(kOutside));
    if (typed.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::statusMessage(w_.get()), QStringLiteral("已取消"),
                                  kWaitMs);
        QTest::qWait(500);
        QVERIFY(calls().isEmpty());
    } else {
        const QJsonObject call = waitForCall();
        QCOMPARE(call.value("to").toString(), kOutside);
        QCOMPARE(call.value("password").toString(), typed);
        // A direct password connect has no intent grant, so the call must not carry the field at
        // all.
        QVERIFY(!call.contains("grant"));
    }
    QCOMPARE(label, QStringLiteral("%1 不在授权体系内,请输入设备密码直连:").arg(kOutside));
}

void TestCtlConnect::pendingIntentWaitsForTheApprover() {
    QVERIFY(quickConnect(kGuarded));
    QTRY_VERIFY_WITH_TIMEOUT(waitDialog(), kWaitMs);
    AuthWaitDialog* dlg = waitDialog();
    QStringList texts;
    for (QLabel* l : dlg->findChildren<QLabel*>()) {
        texts << l->text();
        // Every label must be plain text, so the markup in the approver name appears as typed
        // instead of being rendered.
        QCOMPARE(l->textFormat(), Qt::PlainText);
    }
    QVERIFY2(texts.contains(
                 QStringLiteral("已向「<i>李经理</i>」申请远程 %1,请等待批准…").arg(kGuarded)),
             qPrintable(texts.join('|')));
    QCOMPARE(CtlTestEnv::statusMessage(w_.get()), QStringLiteral("等待授权…"));
    DesktopFixture::screenshot(QStringLiteral("auth-wait"));
    // Still waiting after a poll or two.
    QTRY_VERIFY_WITH_TIMEOUT(env_.requestCount(QStringLiteral("/api/v1/authz/42")) >= 1, kWaitMs);
    QVERIFY(calls().isEmpty());

    // Approving with an empty device password means the call relies on the grant alone. It also
    // goes to device_sig_id, not to the typed kGuarded code.
    env_.server().controlPost(
        QStringLiteral("/test/state"),
        {{"authz", QJsonObject{{"42", QJsonObject{{"status", "approved"},
                                                  {"grant", "g-42"},
                                                  {"device_password", ""},
                                                  {"device_sig_id", kDevice}}}}}});
    const QJsonObject call = waitForCall();
    QCOMPARE(call.value("to").toString(), kDevice);
    QCOMPARE(call.value("grant").toString(), QStringLiteral("g-42"));
    // The wait dialog must close on its own once the approved call is placed.
    QTRY_VERIFY_WITH_TIMEOUT(!waitDialog(), kWaitMs);
}

void TestCtlConnect::refusalShowsItsText_data() {
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("text");
    // A known reason code maps to fixed wording, an empty reason falls back to a generic refusal,
    // and markup in the reason must be shown literally.
    QTest::newRow("denied") << "denied_by_user"
                            << "连接失败:对方已关闭远程被控";
    QTest::newRow("empty") << ""
                           << "连接失败:对方拒绝";
    QTest::newRow("markup") << "<b>不行</b><img src=x>"
                            << "连接失败:<b>不行</b><img src=x>";
}

void TestCtlConnect::refusalShowsItsText() {
    QFETCH(QString, reason);
    QFETCH(QString, text);
    QVERIFY(quickConnect(kDevice));
    const QJsonObject call = waitForCall();
    QString shown;
    Qt::TextFormat format = Qt::AutoText;
    // The handler is registered before the refusal is sent, because the warning may open as soon
    // as the answer arrives.
    answerWarning(&shown, &format);
    device_->send(QStringLiteral("call_response"), {{"to", kCtrl},
                                                    {"call_id", call.value("call_id")},
                                                    {"accepted", false},
                                                    {"reason", reason}});
    QTRY_COMPARE_WITH_TIMEOUT(shown, text, kWaitMs);
    // Plain text is checked, not just the string, because with AutoText the markup row would
    // render as bold text and an image.
    QCOMPARE(format, Qt::PlainText);
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::statusMessage(w_.get()), text, kWaitMs);
    // The attempt is over: once the warning is answered, the next connect goes out.
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeModalWidget(), kWaitMs);
    QVERIFY(quickConnect(kDevice));
    QVERIFY(!waitForCall(2).isEmpty());
}

void TestCtlConnect::relayedAuthzRequiredIsIgnored() {
    QVERIFY(quickConnect(kDevice));
    QVERIFY(!waitForCall().isEmpty());
    auto* hub = w_->findChild<SessionHub*>();
    QCOMPARE(hub->pendingPeer, kDevice);
    // The callee itself claims to be the server.
    device_->send(QStringLiteral("error"),
                  {{"to", kCtrl}, {"code", "AUTHZ_REQUIRED"}, {"msg", "42"}});
    QTRY_VERIFY_WITH_TIMEOUT(
        env_.logText().contains(QStringLiteral("忽略对端转发的通知 type=error")), kWaitMs);
    QVERIFY(!waitDialog());
    QCOMPARE(hub->pendingPeer, kDevice);

    // From the server, during the next call, it opens the wait for that request.
    w_->findChild<SessionHub*>()->pendingPeer.clear();
    w_->logout(false);
    QVERIFY(env_.loginAndConnect(w_.get()));
    // From here the server answers every call with an AUTHZ_REQUIRED error of its own, carrying
    // request id 42.
    env_.server().controlPost(QStringLiteral("/test/ws/refuse-calls"),
                              {{"type", "err"}, {"code", "AUTHZ_REQUIRED"}, {"message", "42"}});
    QVERIFY(quickConnect(kDevice));
    QTRY_VERIFY_WITH_TIMEOUT(waitDialog(), kWaitMs);
    QVERIFY(hub->pendingPeer.isEmpty());
    QStringList texts;
    for (QLabel* l : waitDialog()->findChildren<QLabel*>())
        texts << l->text();
    // This refusal names no approver, so the dialog uses the fallback wording that names the
    // administrator.
    QVERIFY(texts.contains(QStringLiteral("已向企业管理员申请远程 %1,请等待批准…").arg(kDevice)));
    DesktopFixture::screenshot(QStringLiteral("authz-required-wait"));
    // Logout ends the attempt and its dialog.
    w_->logout(false);
    QTRY_VERIFY_WITH_TIMEOUT(!waitDialog(), kWaitMs);
}

void TestCtlConnect::strayAuthzRequiredOpensNoWait() {
    // Pushed by the server with no call in progress. It must surface only as a status and a log
    // line, with no dialog and no modal.
    QVERIFY(pushFromServer(env_.server(), kCtrl,
                           {{"type", "error"}, {"code", "AUTHZ_REQUIRED"}, {"msg", "42"}}));
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::statusMessage(w_.get()), QStringLiteral("服务器:42"),
                              kWaitMs);
    QVERIFY(env_.logText().contains(QStringLiteral("⚠ 服务器: AUTHZ_REQUIRED — 42")));
    QTest::qWait(500);
    QVERIFY(!waitDialog());
    QVERIFY(!QApplication::activeModalWidget());
}

void TestCtlConnect::intentReplyAfterLogoutPlacesNothing() {
    // Holding the intent reply for 3000 ms leaves time to log out and back in before the approved
    // answer lands.
    env_.server().controlPost(QStringLiteral("/test/delay"),
                              {{"path", "/api/v1/ctrl/connect-intents"}, {"ms", 3000}});
    QVERIFY(quickConnect(kDevice));
    QTRY_COMPARE_WITH_TIMEOUT(env_.requestCount(QStringLiteral("/api/v1/ctrl/connect-intents")), 1,
                              kWaitMs);
    w_->logout(false);
    QVERIFY(env_.loginAndConnect(w_.get()));
    // 4000 ms outlasts the 3000 ms hold, so the stale reply has already arrived and been dropped
    // by the time calls are checked.
    QTest::qWait(4000);  // the delayed "approved" has come and gone
    QVERIFY(calls().isEmpty());
    QVERIFY(env_.logText().contains(QStringLiteral("丢弃上次登录的授权答复")));
    // The new login starts with no attempt in progress.
    env_.server().controlPost(QStringLiteral("/test/delay"), {{"ms", 0}});
    QVERIFY(quickConnect(kDevice));
    QVERIFY(!waitForCall().isEmpty());
}

void TestCtlConnect::timeOutActsOnlyOnItsOwnCall() {
    // Call A is refused at once; call B to the same device is placed later.
    QVERIFY(quickConnect(kDevice));
    const QJsonObject a = waitForCall();
    // The timer starts when A is placed, because A's own time-out is counted from that moment.
    QElapsedTimer sinceA;
    sinceA.start();
    QString shown;
    answerWarning(&shown);
    device_->send(QStringLiteral("call_response"),
                  {{"to", kCtrl}, {"call_id", a.value("call_id")}, {"accepted", false}});
    QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty(), kWaitMs);
    // B goes out about eight seconds after A. For example, if B is placed at 8.5 s, A's timer
    // fires at 30 s, the check runs at 32 s, and B's time-out follows near 38.5 s.
    QTest::qWait(8000);
    QVERIFY(quickConnect(kDevice));
    const QJsonObject b = waitForCall(2);
    QVERIFY(!b.isEmpty());
    auto* hub = w_->findChild<SessionHub*>();
    // A's timer fires at 30 s and must leave B alone.
    QTest::qWait(int(std::max<qint64>(0, 32000 - sinceA.elapsed())));
    QCOMPARE(hub->pendingPeer, kDevice);
    QVERIFY(CtlTestEnv::statusMessage(w_.get()) != QStringLiteral("连接超时:对方无应答"));
    // B's own timer ends it.
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::statusMessage(w_.get()),
                              QStringLiteral("连接超时:对方无应答"), 30000);
    QVERIFY(hub->pendingPeer.isEmpty());
    DesktopFixture::screenshot(QStringLiteral("call-timeout"));

    // B's answer after its time-out opens nothing and leaves the status as it is.
    device_->send(QStringLiteral("call_response"),
                  {{"to", kCtrl}, {"call_id", b.value("call_id")}, {"accepted", true}});
    QTRY_VERIFY_WITH_TIMEOUT(
        env_.logText().contains(QStringLiteral("忽略过期的 call_response from=") + kDevice),
        kWaitMs);
    QVERIFY(!hub->inSession());
    for (QWidget* top : QApplication::topLevelWidgets())
        QVERIFY2(top == w_.get() || !top->isVisible() || top->inherits("QSystemTrayIconSys"),
                 top->metaObject()->className());
    QCOMPARE(CtlTestEnv::statusMessage(w_.get()), QStringLiteral("连接超时:对方无应答"));
}

void TestCtlConnect::acceptedCallRunsUntilLogout() {
    QVERIFY(quickConnect(kDevice));
    const QJsonObject call = waitForCall();
    device_->send(QStringLiteral("call_response"),
                  {{"to", kCtrl}, {"call_id", call.value("call_id")}, {"accepted", true}});
    auto* hub = w_->findChild<SessionHub*>();
    QTRY_VERIFY_WITH_TIMEOUT(hub->inSession(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::statusMessage(w_.get()),
                              QStringLiteral("会话进行中:%1(远程控制)").arg(kDevice), kWaitMs);
    DesktopFixture::screenshot(QStringLiteral("session-running"));

    // A connect during the session asks first; No changes nothing.
    const int intents = env_.requestCount(QStringLiteral("/api/v1/ctrl/connect-intents"));
    QString question;
    BrowserDriver::whenReady(this, [&] { return BrowserDriver::answerQuestion(false, &question); });
    // The name holds markup so the confirmation can be checked to quote it exactly as given.
    w_->onConnectRequested(kOutside, QStringLiteral("前台 <b>2</b>"), QString());
    QTRY_COMPARE_WITH_TIMEOUT(question, QStringLiteral("当前会话将被关闭,继续连接 前台 <b>2</b>?"),
                              kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeModalWidget(), kWaitMs);
    QVERIFY(hub->inSession());
    QTest::qWait(300);
    QCOMPARE(env_.requestCount(QStringLiteral("/api/v1/ctrl/connect-intents")), intents);

    // Closing during the session asks first; No keeps window and session.
    question.clear();
    BrowserDriver::whenReady(this, [&] { return BrowserDriver::answerQuestion(false, &question); });
    // Declining the exit question must keep the window shown and the session running.
    w_->close();
    QTRY_COMPARE_WITH_TIMEOUT(question, QStringLiteral("正在远程会话中,确定退出?"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeModalWidget(), kWaitMs);
    QVERIFY(w_->isVisible());
    QVERIFY(hub->inSession());

    // Logging out hangs the session up first.
    w_->logout(false);
    // Checked straight after logout, with no wait, so the session must end synchronously. The peer
    // must then receive a bye with controller_closed.
    QVERIFY(!hub->inSession());
    const QJsonObject bye = device_->waitFor(QStringLiteral("bye"));
    QCOMPARE(bye.value("reason").toString(), QStringLiteral("controller_closed"));
    QCOMPARE(CtlTestEnv::pageIndex(w_.get()), 0);
}

void TestCtlConnect::closingInSessionSaysByeFirst() {
    QVERIFY(quickConnect(kDevice));
    const QJsonObject call = waitForCall();
    device_->send(QStringLiteral("call_response"),
                  {{"to", kCtrl}, {"call_id", call.value("call_id")}, {"accepted", true}});
    QTRY_VERIFY_WITH_TIMEOUT(w_->findChild<SessionHub*>()->inSession(), kWaitMs);
    QString question;
    BrowserDriver::whenReady(this, [&] { return BrowserDriver::answerQuestion(true, &question); });
    w_->close();
    QTRY_COMPARE_WITH_TIMEOUT(question, QStringLiteral("正在远程会话中,确定退出?"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!w_->isVisible(), kWaitMs);
    // The program ends right after the close: the window and its connection go
    // without another turn of the event loop, so the hang-up must be on its way.
    w_.reset();
    const QJsonObject bye = device_->waitFor(QStringLiteral("bye"));
    QCOMPARE(bye.value("reason").toString(), QStringLiteral("controller_closed"));
    QCOMPARE(bye.value("call_id").toString(), call.value("call_id").toString());
}

void TestCtlConnect::passwordConfirmedAfterIdleLogoutPlacesNothing() {
    qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The injected clock lets the test move time by hand instead of waiting real minutes.
    w_->setClock([&now] { return now; });
    settings().setValue(QStringLiteral("Ctl/NbIdleLogoutMin"), 15);
    bool promptOutlivedLogout = false;
    BrowserDriver::whenReady(this, [&] {
        auto* input = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        if (!input || !input->isVisible())
            return false;
        // Moving the clock 16 × 60000 = 960000 ms passes the 15-minute idle limit set above, so
        // checkIdleLogout logs out while the prompt is still open.
        now += 16 * 60000;
        w_->checkIdleLogout();
        promptOutlivedLogout = input->isVisible();
        DesktopFixture::activate(input);
        auto* edit = input->findChild<QLineEdit*>();
        // The password is typed into a prompt that outlived its login. Its result must be dropped
        // with a log line, with no call placed.
        return BrowserDriver::click(edit, edit->rect().center()) &&
               DesktopFixture::type(QStringLiteral("late pw")) &&
               DesktopFixture::key(QStringLiteral("Return"));
    });
    QVERIFY(quickConnect(kOutside));
    QTRY_VERIFY_WITH_TIMEOUT(
        env_.logText().contains(QStringLiteral("丢弃过期的设备密码输入 device=") + kOutside),
        kWaitMs);
    QVERIFY(promptOutlivedLogout);
    QVERIFY(!w_->loggedIn());
    QCOMPARE(CtlTestEnv::pageIndex(w_.get()), 0);
    QVERIFY(calls().isEmpty());

    // The next login connects as usual.
    QVERIFY(env_.loginAndConnect(w_.get()));
    QVERIFY(quickConnect(kDevice));
    QCOMPARE(waitForCall().value("to").toString(), kDevice);
    // Exactly one call shows that the late password left nothing queued for the new login.
    QCOMPARE(calls().size(), 1);
}

void TestCtlConnect::approvalAfterLogoutPlacesNothing() {
    QVERIFY(quickConnect(kGuarded));
    QTRY_VERIFY_WITH_TIMEOUT(waitDialog(), kWaitMs);
    const QString poll = QStringLiteral("/api/v1/authz/42");
    QTRY_VERIFY_WITH_TIMEOUT(env_.requestCount(poll) >= 1, kWaitMs);
    // The approval is on its way back, held by the server, when the login ends.
    env_.server().controlPost(QStringLiteral("/test/delay"), {{"path", poll}, {"ms", 3000}});
    env_.server().controlPost(
        QStringLiteral("/test/state"),
        {{"authz", QJsonObject{{"42", QJsonObject{{"status", "approved"},
                                                  {"grant", "g-late"},
                                                  {"device_password", ""},
                                                  {"device_sig_id", kDevice}}}}}});
    const int polls = env_.requestCount(poll);
    // Logout waits until a new poll has been sent, so the approval is in flight when the login
    // ends.
    QTRY_VERIFY_WITH_TIMEOUT(env_.requestCount(poll) > polls, kWaitMs);
    w_->logout(false);
    QTRY_VERIFY_WITH_TIMEOUT(!waitDialog(), kWaitMs);
    // 4000 ms outlasts the 3000 ms hold, so the approval has been answered and must have been
    // ignored.
    QTest::qWait(4000);  // the held approval has come and gone
    QVERIFY(calls().isEmpty());

    // The next login connects as usual.
    env_.server().controlPost(QStringLiteral("/test/delay"), {{"ms", 0}});
    QVERIFY(env_.loginAndConnect(w_.get()));
    QVERIFY(quickConnect(kDevice));
    // Grant g-1 comes from kDevice's own intent, so the late grant g-late was not reused.
    QCOMPARE(waitForCall().value("grant").toString(), QStringLiteral("g-1"));
    QCOMPARE(calls().size(), 1);
}

void TestCtlConnect::parkedCallGoesOutOnReconnect() {
    QVERIFY(takeSignallingDown());
    // Both calls are placed while offline. The later one replaces the parked one, so only
    // kDevice's call should leave.
    w_->placeCall(kOutside, QStringLiteral("view"), QStringLiteral("pw-a"), QString(), 0);
    w_->placeCall(kDevice, QStringLiteral("file"), QStringLiteral("pw-b"), QStringLiteral("g-b"),
                  77);
    QCOMPARE(CtlTestEnv::statusMessage(w_.get()), QStringLiteral("信令未连接,连上后自动呼叫…"));
    QCOMPARE(CtlTestEnv::statusText(w_.get()), QStringLiteral("● 信令离线,重连中…"));
    DesktopFixture::screenshot(QStringLiteral("call-parked"));
    QTest::qWait(1000);
    // Still nothing after a second offline, so parked calls wait for the connection and are not
    // sent or counted early.
    QVERIFY(calls().isEmpty());
    env_.server().controlPost(QStringLiteral("/test/ws/accepting"), {{"accepting", true}});
    // Only the second call, with its five values.
    const QJsonObject call = waitForCall();
    QCOMPARE(call.value("to").toString(), kDevice);
    QCOMPARE(call.value("mode").toString(), QStringLiteral("file"));
    QCOMPARE(call.value("password").toString(), QStringLiteral("pw-b"));
    QCOMPARE(call.value("grant").toString(), QStringLiteral("g-b"));
    // ticket_id comes back as a JSON number, hence the double comparison.
    QCOMPARE(call.value("ticket_id").toDouble(), 77.0);
    QTest::qWait(1000);
    QCOMPARE(calls().size(), 1);
    QCOMPARE(CtlTestEnv::statusText(w_.get()), QStringLiteral("● 信令在线"));
}

void TestCtlConnect::parkedCallTimesOut() {
    QVERIFY(takeSignallingDown());
    w_->placeCall(kDevice, QStringLiteral("control"), QStringLiteral("pw"), QString(), 0);
    // The 40000 ms bound leaves room for the parked call's time-out, since that clock runs even
    // while signalling is down.
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::statusMessage(w_.get()),
                              QStringLiteral("连接超时:对方无应答"), 40000);
    // Dropped: signalling coming back places nothing, and a new connect may start.
    env_.server().controlPost(QStringLiteral("/test/ws/accepting"), {{"accepting", true}});
    // Reconnecting may take several retries, hence the 60 s bound; after that a further second
    // must pass with no call.
    QTRY_VERIFY_WITH_TIMEOUT(w_->findChild<Signaling*>()->isConnected(), 60000);
    QTest::qWait(1000);
    QVERIFY(calls().isEmpty());
    QVERIFY(quickConnect(kDevice));
    QVERIFY(!waitForCall().isEmpty());
}

void TestCtlConnect::logUploadCarriesTheHeader() {
    w_->appendLog(QStringLiteral("marker line for the upload"));
    // The marker line must appear in the uploaded text, below the fixed header naming role, own id
    // and manual trigger.
    QVERIFY(w_->uploadLogToServer());
    QJsonArray uploads;
    QTRY_VERIFY_WITH_TIMEOUT(!(uploads = env_.server()
                                             .controlGet(QStringLiteral("/test/ws/log-uploads"))
                                             .value("log_uploads")
                                             .toArray())
                                  .isEmpty(),
                             kWaitMs);
    const QJsonObject m = uploads.last().toObject().value("message").toObject();
    QCOMPARE(m.value("version").toString(), QStringLiteral("1.5.15"));
    QCOMPARE(m.value("os").toString(), QStringLiteral("linux"));
    const QString log = m.value("log").toString();
    QVERIFY(log.startsWith(
        QStringLiteral("### Vexora log | role=controller | self=C00000001 | manual\n")));
    QVERIFY(log.contains(QStringLiteral("marker line for the upload")));
    QVERIFY(CtlTestEnv::statusMessage(w_.get()).startsWith(QStringLiteral("已上传日志(")));

    // Without signalling: a warning, and false.
    w_->logout(false);
    QString shown;
    // Registered before the call because the warning is shown from inside uploadLogToServer, which
    // then returns false.
    answerWarning(&shown);
    QVERIFY(!w_->uploadLogToServer());
    QTRY_COMPARE_WITH_TIMEOUT(shown, QStringLiteral("信令未连接,无法上传日志"), kWaitMs);
}

void TestCtlConnect::serverRestartShowsOfflineThenOnline() {
    QCOMPARE(CtlTestEnv::statusText(w_.get()), QStringLiteral("● 信令在线"));
    bool offlineShown = false;
    // The callback runs while the server is down, so it is the only place the offline status can
    // be seen.
    QVERIFY2(env_.server().restart([&] {
        offlineShown = QTest::qWaitFor(
            [&] {
                return CtlTestEnv::statusText(w_.get()) == QStringLiteral("● 信令离线,重连中…");
            },
            kWaitMs);
        DesktopFixture::screenshot(QStringLiteral("server-down"));
    }),
             qPrintable(env_.server().error()));
    QVERIFY(offlineShown);
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::statusText(w_.get()), QStringLiteral("● 信令在线"),
                              60000);
    QTRY_VERIFY_WITH_TIMEOUT(!env_.server().wsClient(kCtrl).isEmpty(), kWaitMs);
    // The devices come back too, so that connecting works again.
    QTRY_VERIFY_WITH_TIMEOUT(!env_.server().wsClient(kDevice).isEmpty(), 60000);
    QVERIFY(quickConnect(kDevice));
    QVERIFY(!waitForCall().isEmpty());
}

// Expands to the program entry for this test class.
VEXORA_TEST_DESKTOP_MAIN(TestCtlConnect)
#include "tst_CtlConnect.moc"
