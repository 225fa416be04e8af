// The authorisation-log tab of the controller window on a real X desktop
// against the test server: the rows as the server sends them, the cells of odd
// values, replies that must change nothing (failures, a late reply of an ended
// login, an answer older than the list) and the moments that reload it.
#include "controller/CtlWindow.h"
#include "core/RestClient.h"
#include "core/RestReply.h"
#include "core/Signaling.h"
#include "session/SessionHub.h"
#include "tests/controller/CtlTestEnv.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/support/DesktopFixture.h"

#include <QApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

using namespace vexora;
using namespace vexora::test;

namespace {

// Waits for the tab's contents. The 20 s figure matches the row name "no answer within 20 s",
// whose server delay is 25000 ms.
constexpr int kWaitMs = 20000;
// The finished handler in init() compares url().path(), which drops the query. Every auth-log
// reply is therefore counted, whatever its "mine" and "limit" parameters.
const QString kPath = QStringLiteral("/api/v1/auth-logs");
const QString kDevice = QStringLiteral("123456789");
// The controller's signalling id; cleanup() waits until the server no longer lists a WebSocket
// client under it.
const QString kCtrl = QString::fromLatin1(CtlTestEnv::kCtrlId);

// One auth-log record as the server stores it. The operator defaults to the logged-in user;
// serverKeepsOrderOperatorAndLimit shows that other operators' records never reach the tab.
QJsonObject entry(const QString& device, const QJsonValue& ts, const QString& method,
                  const QString& mode, const QString& op = QLatin1String(CtlTestEnv::kUser)) {
    return {{"operator", op},        {"ts", ts},         {"cafe_name", "一号网吧"},
            {"device_name", device}, {"method", method}, {"approver_name", "李经理"},
            {"result", "approved"},  {"mode", mode}};
}

// Formats in this machine's local zone as "MM-dd HH:mm", the form the tab's first column is
// expected to show for usable timestamps.
QString localTime(qint64 secs) {
    return QDateTime::fromSecsSinceEpoch(secs).toString(QStringLiteral("MM-dd HH:mm"));
}

// Every top-level row as its column texts in order. Per the expectations, these are time, cafe,
// device, method, approver, result and mode.
QList<QStringList> rows(QTreeWidget* tree) {
    QList<QStringList> out;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QStringList cells;
        for (int c = 0; c < tree->columnCount(); ++c)
            cells << tree->topLevelItem(i)->text(c);
        out << cells;
    }
    return out;
}

// Column 2 is the device name. QStringList::value returns an empty string if a row were shorter.
QStringList deviceColumn(QTreeWidget* tree) {
    QStringList out;
    for (const QStringList& r : rows(tree))
        out << r.value(2);
    return out;
}

}  // namespace

class TestCtlAuthLog : public QObject {
    Q_OBJECT
private slots:
    // The device's connect intent is set to approved so that placeCall needs no approval. The
    // SignalPeer then signs in as that device for the session test.
    void initTestCase() {
        QString error;
        QVERIFY2(env_.start(&error), qPrintable(error));
        QVERIFY(env_.server()
                    .controlPost(QStringLiteral("/test/state"),
                                 {{"connect_intents",
                                   QJsonObject{{kDevice, QJsonObject{{"status", "approved"}}}}}})
                    .value("ok")
                    .toBool());
        device_ = std::make_unique<SignalPeer>(kDevice);
        QVERIFY(device_->connectTo(env_.server()));
    }
    // Each test starts from a known state: no canned reply, no delay and an empty request log. A
    // single seeded row must be visible before the test body runs.
    void init() {
        TestServerFixture& s = env_.server();
        s.controlPost(QStringLiteral("/test/reply/clear"));
        s.controlPost(QStringLiteral("/test/delay"), {{"path", kPath}, {"ms", 0}});
        s.controlPost(QStringLiteral("/test/requests/clear"));
        seed({entry(QStringLiteral("收银台"), 1765250000, QStringLiteral("staff"),
                    QStringLiteral("view"))});
        w_ = env_.openWindow();
        QVERIFY(w_);
        // The window's own network manager, so only the tab's requests are counted, not the test's
        // post() calls.
        nam_ = w_->findChild<RestClient*>()->nam;
        connect(nam_, &QNetworkAccessManager::finished, this, [this](QNetworkReply* r) {
            if (r->url().path() == kPath)
                ++replies_;
        });
        // Reset after the hook is connected but before login, so the login's auth-log reply is
        // counted from zero.
        replies_ = 0;
        QVERIFY(env_.loginAndConnect(w_.get()));
        tree_ = w_->findChild<QTreeWidget*>(QStringLiteral("authLogTree"));
        QVERIFY(tree_);
        // The login loads the list once; waiting for the seeded row makes that reply land before
        // any test reloads.
        QTRY_COMPARE_WITH_TIMEOUT(deviceColumn(tree_), QStringList{QStringLiteral("收银台")},
                                  kWaitMs);
    }
    // Destroying the window ends its login. The delay is reset in case a test left 20 s or more.
    // Waiting for the WebSocket to drop keeps the next init's login from meeting the old
    // connection.
    void cleanup() {
        w_.reset();
        env_.server().controlPost(QStringLiteral("/test/delay"), {{"path", kPath}, {"ms", 0}});
        QTRY_VERIFY_WITH_TIMEOUT(env_.server().wsClient(kCtrl).isEmpty(), kWaitMs);
    }
    void rowsShowTheServersEntries();
    void serverKeepsOrderOperatorAndLimit();
    void notAnArrayEmptiesTheList_data();
    void notAnArrayEmptiesTheList();
    void failureKeepsTheRowsSilently_data();
    void failureKeepsTheRowsSilently();
    void serverRestartKeepsTheRows();
    void replyAcrossLogoutLeavesTheTabEmpty();
    void olderReplyChangesNothing();
    void reloadedAtLoginAndSessionEnd();
    void serverRecordsClaimApprovalAndInvitation();

private:
    // Posts as `client` and waits for the reply.
    RestReply post(RestClient* client, const QString& path, const QJsonObject& body) {
        // out and done are captured by reference. If qWaitFor times out, out is returned
        // default-constructed, and callers check its fields.
        RestReply out;
        bool done = false;
        client->postJson(path, body, this, [&](const RestReply& r) {
            out = r;
            done = true;
        });
        (void)QTest::qWaitFor([&] { return done; }, kWaitMs);
        return out;
    }
    // Replaces the server's whole auth_logs list, so later reloads see only these entries.
    void seed(const QJsonArray& logs) {
        QVERIFY(env_.server()
                    .controlPost(QStringLiteral("/test/state"), {{"auth_logs", logs}})
                    .value("ok")
                    .toBool());
    }
    // 40 s is longer than the 25000 ms delay in the timeout row, so that reply is waited out.
    bool waitReplies(int n) {
        return QTest::qWaitFor([&] { return replies_ >= n; }, 40000);
    }
    // Answers the next GET of kPath with the given status, body or JSON. init() clears it through
    // /test/reply/clear.
    void cannedReply(const QJsonObject& reply) {
        QJsonObject r = reply;
        r.insert("method", "GET");
        r.insert("path", kPath);
        env_.server().controlPost(QStringLiteral("/test/reply"), r);
    }

    CtlTestEnv env_;
    std::unique_ptr<SignalPeer> device_;
    std::unique_ptr<CtlWindow> w_;
    QNetworkAccessManager* nam_ = nullptr;
    QTreeWidget* tree_ = nullptr;
    // Counts finished auth-log replies of the window's manager, including failed ones.
    int replies_ = 0;
};

// Odd timestamps give an empty time cell: 0, -1, "x", 1e300, -1e300 and 2^63. The value 1.9 is
// shown as second 1. Known methods are translated, while "new_key" and "Staff" appear unchanged.
// An empty, differently cased or unknown mode shows the remote-control label. A record with
// missing keys gives empty cells.
void TestCtlAuthLog::rowsShowTheServersEntries() {
    QJsonObject bare{{"operator", CtlTestEnv::kUser}, {"device_name", "缺键"}};
    QJsonObject markup =
        entry(QStringLiteral("<b>前台</b>"), 60, QStringLiteral("owner"), QStringLiteral("file"));
    // HTML in cafe and device names must reach the cells as literal text.
    markup["cafe_name"] = "<img src=x>";
    seed({entry(QStringLiteral("t0"), 0, QStringLiteral("help_exempt"), QStringLiteral("control")),
          entry(QStringLiteral("t-1"), -1, QStringLiteral("staff"), QString()),
          entry(QStringLiteral("tS"), 120, QStringLiteral("Staff"), QStringLiteral("View")),
          entry(QStringLiteral("tx"), QStringLiteral("x"), QStringLiteral("invite"),
                QStringLiteral("view")),
          entry(QStringLiteral("t1.9"), 1.9, QStringLiteral("new_key"), QStringLiteral("shell")),
          entry(QStringLiteral("t1e300"), 1e300, QString(), QStringLiteral("file")),
          entry(QStringLiteral("t-1e300"), -1e300, QStringLiteral("auto"), QStringLiteral("view")),
          entry(QStringLiteral("t2^63"), 9223372036854775808.0, QStringLiteral("device_exempt"),
                QStringLiteral("control")),
          markup, bare});
    // Reloads at once instead of waiting for one of the list's usual triggers.
    w_->refreshLogs();
    const QString approver = QStringLiteral("李经理");
    const QString cafe = QStringLiteral("一号网吧");
    const QString ok = QStringLiteral("approved");
    const QList<QStringList> expected{
        {"", cafe, "t0", "工单免审", approver, ok, "远程控制"},
        {"", cafe, "t-1", "员工审批", approver, ok, "远程控制"},
        {localTime(120), cafe, "tS", "Staff", approver, ok, "远程控制"},
        {"", cafe, "tx", "邀请协助", approver, ok, "仅查看"},
        {localTime(1), cafe, "t1.9", "new_key", approver, ok, "远程控制"},
        {"", cafe, "t1e300", "", approver, ok, "文件传输"},
        {"", cafe, "t-1e300", "自动通过", approver, ok, "仅查看"},
        {"", cafe, "t2^63", "设备免审", approver, ok, "远程控制"},
        {localTime(60), "<img src=x>", "<b>前台</b>", "老板审批", approver, ok, "文件传输"},
        {"", "", "缺键", "", "", "", "远程控制"},
    };
    QTRY_COMPARE_WITH_TIMEOUT(rows(tree_), expected, kWaitMs);
    // Shown as plain text, never sorted.
    QVERIFY(!tree_->isSortingEnabled());
    // Index 3 is the tab that holds the auth-log tree; it is shown only for the screenshot.
    w_->findChild<QTabWidget*>(QStringLiteral("workTabs"))->setCurrentIndex(3);
    DesktopFixture::screenshot(QStringLiteral("auth-log-rows"));
}

// The loop gives 103 records of the user and 11 of "viewer" (i = 0, 10, …, 100), in falling time
// order. Only d0 to d99 are expected, so the server drops other operators' records and returns at
// most 100.
void TestCtlAuthLog::serverKeepsOrderOperatorAndLimit() {
    QJsonArray logs;
    for (int i = 0; i < 103; ++i) {
        logs.append(entry(QStringLiteral("d%1").arg(i), 1765250000 - i, QStringLiteral("staff"),
                          QStringLiteral("control")));
        if (i % 10 == 0)
            logs.append(entry(QStringLiteral("other%1").arg(i), 1765250000 - i,
                              QStringLiteral("staff"), QStringLiteral("control"),
                              QStringLiteral("viewer")));
    }
    seed(logs);
    w_->refreshLogs();
    QStringList expected;
    for (int i = 0; i < 100; ++i)
        expected << QStringLiteral("d%1").arg(i);
    QTRY_COMPARE_WITH_TIMEOUT(deviceColumn(tree_), expected, kWaitMs);
}

// Each reply that is not a non-empty array clears the tab: an empty array, an object and a body
// that is not JSON.
void TestCtlAuthLog::notAnArrayEmptiesTheList_data() {
    QTest::addColumn<QJsonObject>("reply");
    QTest::newRow("empty array") << QJsonObject{{"json", QJsonArray()}};
    QTest::newRow("object") << QJsonObject{{"json", QJsonObject{{"items", QJsonArray{1}}}}};
    QTest::newRow("not JSON") << QJsonObject{{"body", "[oops"}};
}

void TestCtlAuthLog::notAnArrayEmptiesTheList() {
    QFETCH(QJsonObject, reply);
    cannedReply(reply);
    w_->refreshLogs();
    QTRY_COMPARE_WITH_TIMEOUT(tree_->topLevelItemCount(), 0, kWaitMs);
}

void TestCtlAuthLog::failureKeepsTheRowsSilently_data() {
    QTest::addColumn<bool>("timeout");
    QTest::newRow("HTTP 500") << false;
    QTest::newRow("no answer within 20 s") << true;
}

// After a failed reload the old row stays. No modal dialog or status message appears, and the log
// gains no line naming auth-logs.
void TestCtlAuthLog::failureKeepsTheRowsSilently() {
    QFETCH(bool, timeout);
    const QString logBefore = env_.logText();
    if (timeout) {
        env_.server().controlPost(QStringLiteral("/test/delay"), {{"path", kPath}, {"ms", 25000}});
    } else {
        cannedReply({{"status", 500}, {"json", QJsonObject{{"error", "内部错误"}}}});
    }
    // The new entries would replace the row if the reply counted.
    seed({entry(QStringLiteral("新"), 1765250000, QStringLiteral("staff"), QString())});
    // One more reply, however it ends, shows that the request has finished before the checks run.
    const int before = replies_;
    w_->refreshLogs();
    QVERIFY(waitReplies(before + 1));
    // Gives the window's reply handler time to run before the tree is checked.
    QTest::qWait(200);
    QCOMPARE(deviceColumn(tree_), QStringList{QStringLiteral("收银台")});
    QVERIFY(!QApplication::activeModalWidget());
    QVERIFY(w_->statusBar()->currentMessage().isEmpty());
    // Only log text written since logBefore is searched.
    QCOMPARE(env_.logText().mid(logBefore.size()).count(QStringLiteral("auth-logs")), 0);
}

void TestCtlAuthLog::serverRestartKeepsTheRows() {
    // The request is held at the server, which then goes down and comes back.
    env_.server().controlPost(QStringLiteral("/test/delay"), {{"path", kPath}, {"ms", 20000}});
    seed({entry(QStringLiteral("新"), 1765250000, QStringLiteral("staff"), QString())});
    const int before = replies_;
    w_->refreshLogs();
    // init's login made the first request, so a count of 2 means this reload reached the server
    // before the restart.
    QTRY_COMPARE_WITH_TIMEOUT(env_.requestCount(kPath, true), 2, kWaitMs);
    QVERIFY2(env_.server().restart(), qPrintable(env_.server().error()));
    // The held request ends with the restart. Its reply must still be counted and must leave the
    // row unchanged.
    QVERIFY(waitReplies(before + 1));
    QTest::qWait(200);
    QCOMPARE(deviceColumn(tree_), QStringList{QStringLiteral("收银台")});
    QVERIFY(!QApplication::activeModalWidget());
    // Once the server answers again, the next reload shows its entries.
    w_->refreshLogs();
    QTRY_COMPARE_WITH_TIMEOUT(deviceColumn(tree_), QStringList{QStringLiteral("新")}, kWaitMs);
}

// The reply is held for 3 s, and the logout comes in between. The tab is emptied at once, and the
// late reply must not refill it.
void TestCtlAuthLog::replyAcrossLogoutLeavesTheTabEmpty() {
    env_.server().controlPost(QStringLiteral("/test/delay"), {{"path", kPath}, {"ms", 3000}});
    const int before = replies_;
    w_->refreshLogs();
    QTRY_COMPARE_WITH_TIMEOUT(env_.requestCount(kPath, true), 2, kWaitMs);
    w_->logout(false);
    QCOMPARE(tree_->topLevelItemCount(), 0);
    QVERIFY(waitReplies(before + 1));
    QTest::qWait(200);
    QCOMPARE(tree_->topLevelItemCount(), 0);
    // Not logged in: no request at all.
    w_->refreshLogs();
    QTest::qWait(500);
    // Still 2: the refresh made while logged out sent nothing.
    QCOMPARE(env_.requestCount(kPath, true), 2);
    // The next login fills it again.
    env_.server().controlPost(QStringLiteral("/test/delay"), {{"path", kPath}, {"ms", 0}});
    QVERIFY(env_.loginAndConnect(w_.get()));
    QTRY_COMPARE_WITH_TIMEOUT(deviceColumn(tree_), QStringList{QStringLiteral("收银台")}, kWaitMs);
}

// Both replies arrive, the late one last. Only the newer request's entries may stay on screen.
void TestCtlAuthLog::olderReplyChangesNothing() {
    // The first request is answered late with the entries of its time; the
    // second, sent after the entries changed, is answered at once.
    env_.server().controlPost(QStringLiteral("/test/delay"), {{"path", kPath}, {"ms", 3000}});
    const int before = replies_;
    w_->refreshLogs();
    QTRY_COMPARE_WITH_TIMEOUT(env_.requestCount(kPath, true), 2, kWaitMs);
    env_.server().controlPost(QStringLiteral("/test/delay"), {{"path", kPath}, {"ms", 0}});
    seed({entry(QStringLiteral("第二次"), 1765250000, QStringLiteral("staff"), QString())});
    w_->refreshLogs();
    QTRY_COMPARE_WITH_TIMEOUT(deviceColumn(tree_), QStringList{QStringLiteral("第二次")}, kWaitMs);
    QVERIFY(waitReplies(before + 2));
    QTest::qWait(200);
    // Three requests in all: the login's load and the two reloads.
    QCOMPARE(env_.requestCount(kPath, true), 3);
    QCOMPARE(deviceColumn(tree_), QStringList{QStringLiteral("第二次")});
}

void TestCtlAuthLog::reloadedAtLoginAndSessionEnd() {
    // Only the login's load so far, since init().
    QCOMPARE(env_.requestCount(kPath, true), 1);
    // The login's other lists are asked for at the same time, in no fixed order.
    QJsonObject request;
    // The last matching request is kept, whatever its place among the login's other requests.
    for (const QJsonValue& v : env_.server().requests()) {
        if (v.toObject().value("path").toString().startsWith(kPath))
            request = v.toObject();
    }
    // The request asks for the user's own records ("mine=1") and at most 100.
    QCOMPARE(request.value("path").toString(),
             QStringLiteral("/api/v1/auth-logs?mine=1&limit=100"));
    QVERIFY(request.value("headers")
                .toObject()
                .value("authorization")
                .toString()
                .startsWith(QStringLiteral("Bearer tok-")));

    // A session that the device ends reloads the list.
    device_->clear();
    // A control call to the device, which the peer accepts. Entering the session must not reload
    // the list; the count at 858 is still 1.
    w_->placeCall(kDevice, QStringLiteral("control"), QString(), QString(), 0);
    const QJsonObject call = device_->waitFor(QStringLiteral("call"));
    QVERIFY(!call.isEmpty());
    device_->send(QStringLiteral("call_response"),
                  {{"to", kCtrl}, {"call_id", call.value("call_id")}, {"accepted", true}});
    auto* hub = w_->findChild<SessionHub*>();
    QTRY_VERIFY_WITH_TIMEOUT(hub->inSession(), kWaitMs);
    QCOMPARE(env_.requestCount(kPath, true), 1);
    // Seeded before "bye", so only a reload at the session's end can show "会话后".
    seed({entry(QStringLiteral("会话后"), 1765250000, QStringLiteral("staff"), QString())});
    device_->send(QStringLiteral("bye"), {{"to", kCtrl}, {"call_id", call.value("call_id")}});
    QTRY_VERIFY_WITH_TIMEOUT(!hub->inSession(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(deviceColumn(tree_), QStringList{QStringLiteral("会话后")}, kWaitMs);
    QCOMPARE(env_.requestCount(kPath, true), 2);
}

// The server must log three actions of the user, each when it happens. A claimed help ticket
// counts as exempt. A connect intent is approved by another login, "viewer". An invitation is
// accepted by code.
void TestCtlAuthLog::serverRecordsClaimApprovalAndInvitation() {
    const QString guarded = QStringLiteral("223456789");
    // Emptying the list first lets exactly these three records be counted.
    seed({});
    TestServerFixture& s = env_.server();
    s.controlPost(QStringLiteral("/test/state"),
                  {{"device_info", QJsonObject{{guarded, QJsonObject{{"cafe_name", "二号店"},
                                                                     {"device_name", "审批机"},
                                                                     {"approver", "viewer"}}},
                                               {kDevice, QJsonObject{{"cafe_name", "一号网吧"},
                                                                     {"device_name", "收银台"}}}}},
                   {"help_tickets", QJsonArray{QJsonObject{{"id", 71},
                                                           {"status", "waiting"},
                                                           {"device_sig_id", kDevice},
                                                           {"device_name", "前台"}}}},
                   {"invites", QJsonObject{{"901", QJsonObject{{"invite_id", 901},
                                                               {"inviter", "viewer"},
                                                               {"inviter_name", "王老师"},
                                                               {"mode", "view"},
                                                               {"cafe_name", "三号店"},
                                                               {"device_name", "包间"},
                                                               {"device_sig_id", kDevice},
                                                               {"code", "654321"}}}}}});
    // The operator's own requests go with the window's login.
    RestClient* mine = w_->findChild<RestClient*>();
    QVERIFY(post(mine, QStringLiteral("/api/v1/help-tickets/71/claim"), {}).ok);
    const RestReply intent = post(mine, QStringLiteral("/api/v1/ctrl/connect-intents"),
                                  {{"device_id", guarded}, {"mode", "file"}});
    QCOMPARE(intent.json.toObject().value("status").toString(), QStringLiteral("pending"));
    // JSON numbers arrive as doubles; the id is cast back to an integer for the approve path.
    const qint64 authzId = qint64(intent.json.toObject().value("authz_id").toDouble());
    // Another operator approves it with a login of their own.
    RestClient approver;
    approver.baseUrl = mine->baseUrl;
    const RestReply login = post(&approver, QStringLiteral("/api/v1/auth/login"),
                                 {{"username", "viewer"}, {"password", "pw"}});
    QVERIFY2(login.ok, qPrintable(login.error));
    approver.bearerToken = login.json.toObject().value("token").toString();
    QVERIFY(post(&approver, QStringLiteral("/api/v1/authz/%1/approve").arg(authzId), {}).ok);
    QVERIFY(post(mine, QStringLiteral("/api/v1/ctrl/invites/accept"), {{"code", "654321"}}).ok);

    // Newest first, each with the time the server gave it.
    const QJsonArray logs =
        s.controlGet(QStringLiteral("/test/state")).value("auth_logs").toArray();
    // Claim, approved intent and accepted invite: one record each.
    QCOMPARE(logs.size(), 3);
    QStringList times;
    for (const QJsonValue& v : logs) {
        // Every record, the approved intent included, is attributed to the window's user, not to
        // the approver.
        QCOMPARE(v.toObject().value("operator").toString(), QString::fromLatin1(CtlTestEnv::kUser));
        times << localTime(qint64(v.toObject().value("ts").toDouble()));
    }
    w_->findChild<QTabWidget*>(QStringLiteral("workTabs"))->setCurrentIndex(3);
    // Newest first: the invite, the intent, then the claim. The intent's approver appears as "看客"
    // and the invite's as its inviter_name.
    const QList<QStringList> expected{
        {times.at(0), "三号店", "包间", "邀请协助", "王老师", "approved", "仅查看"},
        {times.at(1), "二号店", "审批机", "员工审批", "看客", "approved", "文件传输"},
        {times.at(2), "一号网吧", "前台", "工单免审", "", "approved", "远程控制"}};
    QTRY_COMPARE_WITH_TIMEOUT(rows(tree_), expected, kWaitMs);
    // The server's timestamp must be usable, not one of the odd values that give an empty cell.
    QVERIFY(!times.at(0).isEmpty());
    DesktopFixture::screenshot(QStringLiteral("recorded-by-the-server"));
}

VEXORA_TEST_DESKTOP_MAIN(TestCtlAuthLog)
#include "tst_CtlAuthLog.moc"
