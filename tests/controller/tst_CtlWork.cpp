// The controller window's work on a real X desktop against the test server:
// the ticket and approval lists, claiming and closing tickets, the server
// notices of tickets, approvals and invitations (one table), accepting an
// invitation by code, and what must not act: a notice relayed by a peer,
// replies after logout, a burst of notices during a slow list, hostile ids.
#include "controller/ApprovalDialog.h"
#include "controller/CtlWindow.h"
#include "controller/IncomingInviteDialog.h"
#include "controller/InviteDialog.h"
#include "controller/TicketPopup.h"
#include "core/App.h"
#include "core/Signaling.h"
#include "tests/controller/CtlTestEnv.h"
#include "tests/session/fixtures/BrowserDriver.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/support/DesktopFixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QJsonArray>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTextDocument>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>
#include <QWindow>
#include <QtTest>

#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

// Upper bound for every QTRY wait and qWaitFor in these cases. Each one returns as soon as its
// condition holds, so a generous limit costs time only when a case fails.
constexpr int kWaitMs = 20000;
const QString kDevice = QStringLiteral("123456789");
const QString kCtrl = QString::fromLatin1(CtlTestEnv::kCtrlId);
// The request the window makes for the waiting tickets. The cases count it as the number of
// ticket-list refreshes.
const QString kWaitingPath = QStringLiteral("/api/v1/ctrl/help-tickets?status=waiting");
// The request for the approvals waiting on this operator. Its count stands for the approval-list
// refreshes.
const QString kPendingPath = QStringLiteral("/api/v1/authz/pending");

// Builds a ticket as the server lists it. Every ticket names kDevice as its device, so a claim
// calls the one peer connected in initTestCase.
QJsonObject ticket(int id, const QString& status, const QString& handler = {}) {
    QJsonObject t{{"id", id},
                  {"status", status},
                  {"cafe_name", "一号店"},
                  {"device_name", QStringLiteral("机%1").arg(id)},
                  {"device_sig_id", kDevice},
                  {"fault_type", "黑屏"},
                  {"description", "开不了机"},
                  {"created_at", 1700000000}};
    // With no handler the key is left out, and the row's status cell has no name in brackets (see
    // "处理中" against "处理中(李工)").
    if (!handler.isEmpty())
        t.insert("handler_name", handler);
    return t;
}

// Copies the fields and then sets "type", so a "type" already in `fields` is replaced by the given
// one.
QJsonObject notice(const char* type, const QJsonObject& fields) {
    QJsonObject o = fields;
    o.insert("type", QLatin1String(type));
    return o;
}

}  // namespace

// Each case gets a window freshly opened and logged in (init) against a server whose tickets,
// approvals, invites, request log and scripted replies are empty. cleanup destroys the window and
// waits until the server holds no socket for the controller, so the next login does not meet the
// old one.
class TestCtlWork : public QObject {
    Q_OBJECT
private slots:
    // Runs once for the whole run: it starts the server, shapes its accounts and device info, and
    // connects the device peer.
    void initTestCase() {
        QString error;
        QVERIFY2(env_.start(&error), qPrintable(error));
        TestServerFixture& s = env_.server();
        // Starts from the server's own account list, so the first account keeps its other fields
        // and gains only an id. A second operator "opB" is added with its own controller id.
        QJsonArray accounts = s.controlGet("/test/state").value("accounts").toArray();
        QJsonObject op1 = accounts.at(0).toObject();
        op1.insert("id", 1);
        accounts.replace(0, op1);
        accounts.append(
            QJsonObject{{"username", "opB"}, {"name", "B"}, {"id", 2}, {"ctrl_id", "C0000000B"}});
        // The device's password "dp" set here is the one claimPlacesTheControlCall expects to see
        // in the call.
        s.controlPost(
            "/test/state",
            {{"accounts", accounts},
             {"device_info", QJsonObject{{kDevice, QJsonObject{{"cafe_name", "一号店"},
                                                               {"device_name", "收银台"},
                                                               {"device_password", "dp"}}}}}});
        // One device peer serves every case. init clears only what it has received; it does not
        // reconnect it.
        device_ = std::make_unique<SignalPeer>(kDevice);
        QVERIFY(device_->connectTo(s));
    }
    // The order matters: settings and server state are cleared before the window opens, so the
    // login's first list requests already see empty lists.
    void init() {
        settings().remove(QStringLiteral("Ctl"));
        syncSettings();
        TestServerFixture& s = env_.server();
        s.controlPost("/test/ws/clear");
        s.controlPost("/test/requests/clear");
        s.controlPost("/test/reply/clear");
        s.controlPost(
            "/test/state",
            {{"help_tickets", QJsonArray()}, {"authz", QJsonObject()}, {"invites", QJsonObject()}});
        device_->clear();
        w_ = env_.openWindow();
        QVERIFY(w_);
        QVERIFY(env_.loginAndConnect(w_.get()));
        // Only the cases refresh the lists here, so that their requests can be counted.
        for (QTimer* t : w_->findChildren<QTimer*>()) {
            if (t->interval() == 15000)
                t->stop();
        }
        // Waits for the first approval and handling-ticket requests the login starts. If the log
        // were cleared before they arrived, a late one would be counted by the case.
        QTRY_VERIFY_WITH_TIMEOUT(
            env_.requestCount(kPendingPath) == 1 &&
                env_.requestCount(QStringLiteral("/api/v1/ctrl/help-tickets?status=handling")) == 1,
            kWaitMs);
        // From here on, request counts start at zero for the case.
        s.controlPost("/test/requests/clear");
    }
    // The delay is reset because burstOfNoticesDuringASlowList and repliesAfterLogoutPlaceNoCall
    // set one. Without the reset it would slow the next case's login.
    void cleanup() {
        w_.reset();
        env_.server().controlPost("/test/delay", {{"ms", 0}});
        QTRY_VERIFY_WITH_TIMEOUT(env_.server().wsClient(kCtrl).isEmpty(), kWaitMs);
    }

    void ticketListShowsWaitingFirst();
    void ticketListKeepsEachTicketOnce_data();
    void ticketListKeepsEachTicketOnce();
    void notices_data();
    void notices();
    void claimPlacesTheControlCall();
    void claimFailures_data();
    void claimFailures();
    void closeAsksFirst_data();
    void closeAsksFirst();
    void buttonsWithoutASelectionSaySo_data();
    void buttonsWithoutASelectionSaySo();
    void ticketRowsShowTheirWholeTexts();
    void approvalListAndDecision();
    void approvalsWithoutIdKeepTheirRows();
    void acceptByCodeFromQuickConnect_data();
    void acceptByCodeFromQuickConnect();
    void logoutClosesEveryDialog();
    void logoutClearsTheTabCounts();
    void repliesAfterLogoutPlaceNoCall_data();
    void repliesAfterLogoutPlaceNoCall();
    void burstOfNoticesDuringASlowList();

private:
    // Counts the windows of type T under the window that are visible. A pop-up that was closed but
    // still exists is not counted.
    template <class T>
    int visible() {
        int n = 0;
        for (T* d : w_->findChildren<T*>())
            n += d->isVisible() ? 1 : 0;
        return n;
    }
    // The list widget with the given object name, e.g. "ticketTree" or "approvalTree".
    QTreeWidget* tree(const char* name) { return w_->findChild<QTreeWidget*>(name); }
    // Tab titles carry the counts the cases check, e.g. "求助工单(3)".
    QString tabText(int i) { return w_->findChild<QTabWidget*>("workTabs")->tabText(i); }
    // The texts of one column across the top-level rows, in the order the list shows them. This
    // lets a case compare both order and content at once.
    QStringList column(const char* name, int col) {
        QStringList out;
        QTreeWidget* t = tree(name);
        for (int i = 0; i < t->topLevelItemCount(); ++i)
            out << t->topLevelItem(i)->text(col);
        return out;
    }
    // Sends the message to the controller's socket as the server's own push. The window therefore
    // treats it as a server notice, not a relayed one.
    bool push(const QJsonObject& message) { return pushFromServer(env_.server(), kCtrl, message); }
    // Pushes a notice that only writes the log and waits for that line: every
    // notice pushed before has been handled.
    bool sentinel() {
        // The counter makes each sentinel's name unique within the run. A log line from an earlier
        // sentinel therefore cannot satisfy this wait.
        const QString name = QStringLiteral("sentinel-%1").arg(++sentinels_);
        // An accepted invitation result writes a line that carries the name, as in the "invitation
        // accepted" row ("🤝 B 接受了协助邀请").
        push(notice("assist_invite_result", {{"result", "accepted"}, {"name", name}}));
        // qWaitFor keeps the event loop running, so notices pushed earlier are processed while
        // waiting. It returns false if the line has not appeared within kWaitMs.
        return QTest::qWaitFor([&] { return env_.logText().contains(name); }, kWaitMs);
    }
    // The "call" payloads the server received from the controller's socket, in order of arrival.
    QList<QJsonObject> calls() { return serverPayloads(env_.server(), kCtrl, "call"); }
    // Counts POST requests in the server's log whose path starts with `prefix`. For example,
    // "/api/v1/help-tickets/" matches the claim and close of any ticket.
    int posts(const QString& prefix) {
        int n = 0;
        for (const QJsonValue& v : env_.server().requests()) {
            const QJsonObject r = v.toObject();
            n += r.value("method").toString() == QLatin1String("POST") &&
                         r.value("path").toString().startsWith(prefix)
                     ? 1
                     : 0;
        }
        return n;
    }
    // Answers the next warning box with OK, again until it has gone (a click
    // on a box the window manager has not placed yet may miss); its text in `text`.
    void answerWarning(QString* text) {
        // The flag is shared because the poll outlives this function. Before a box has been seen
        // the poll returns false and keeps waiting; once one has been seen, the poll ends when no
        // box is shown any more.
        auto seen = std::make_shared<bool>(false);
        BrowserDriver::whenReady(
            this,
            [text, seen] {
                // Looks at whatever modal box is active, so it also catches a box opened from
                // inside another call's event loop.
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                if (!box || !box->isVisible())
                    return *seen;
                *seen = true;
                *text = box->text();
                // The text is recorded before this check, so a case can read the text even when
                // the click has to wait for the next round.
                if (!box->windowHandle() || !box->windowHandle()->isExposed())
                    return false;
                // Activation comes before the click so the press reaches the box on the desktop.
                // Returning false makes the next round check whether the box has gone.
                DesktopFixture::activate(box);
                QAbstractButton* ok = box->button(QMessageBox::Ok);
                if (ok)
                    BrowserDriver::click(ok, ok->rect().center());
                return false;
            },
            60000);
    }
    // Selects a row once the refreshes that selecting the tab starts are over
    // (each rebuilds the rows, and with them the selection).
    bool selectTicketRow(int row) {
        // The handling-list count is taken before the tab changes. Only a refresh started by this
        // selection can then satisfy the wait.
        QTreeWidget* t = tree("ticketTree");
        const int handling = env_.requestCount("/api/v1/ctrl/help-tickets?status=handling");
        w_->findChild<QTabWidget*>("workTabs")->setCurrentIndex(1);
        if (!QTest::qWaitFor(
                [&] {
                    return env_.requestCount("/api/v1/ctrl/help-tickets?status=handling") >
                               handling &&
                           t->topLevelItemCount() > row && t->isVisible();
                },
                kWaitMs))
            return false;
        // A row selected before that late rebuild would lose its selection.
        QTest::qWait(1000);  // a refresh still owed has started and ended by now
        // The row's rectangle is taken after the wait, from the rows as they stand now.
        const QRect r = t->visualItemRect(t->topLevelItem(row));
        return BrowserDriver::click(t->viewport(), r.center()) &&
               QTest::qWaitFor([&] { return t->currentItem() == t->topLevelItem(row); }, kWaitMs);
    }
    // Replaces the whole ticket list on the server. The window sees the change only when it next
    // refreshes.
    void setTickets(const QJsonArray& tickets) {
        env_.server().controlPost("/test/state", {{"help_tickets", tickets}});
    }

    CtlTestEnv env_;
    std::unique_ptr<SignalPeer> device_;
    std::unique_ptr<CtlWindow> w_;
    int sentinels_ = 0;
};

// ---- Ticket list ----

void TestCtlWork::ticketListShowsWaitingFirst() {
    // A waiting ticket with no time and no device name, to show how both empty fields are drawn.
    QJsonObject noTime = ticket(3, "waiting");
    noTime.insert("created_at", 0);
    noTime.insert("device_name", "");
    // The server gives handling and waiting tickets mixed. The list shows the three waiting ones
    // first, then the handling ones, each group in server order.
    setTickets({ticket(10, "handling", "李工"), ticket(1, "waiting"), ticket(11, "handling"),
                ticket(2, "waiting"), noTime});
    w_->refreshTickets();
    QTRY_COMPARE_WITH_TIMEOUT(tree("ticketTree")->topLevelItemCount(), 5, kWaitMs);
    DesktopFixture::screenshot(QStringLiteral("tickets"));
    // Column 4 is the status. The handling row with a handler shows the name in brackets; the one
    // without shows the status alone.
    QCOMPARE(column("ticketTree", 4),
             (QStringList{"等待接入", "等待接入", "等待接入", "处理中(李工)", "处理中"}));
    // The ticket with an empty device name is shown by its device id (kDevice) in the name column.
    QCOMPARE(column("ticketTree", 1), (QStringList{"机1", "机2", kDevice, "机10", "机11"}));
    // A created_at of 0 leaves the time cell empty, while a real time fills it (next line).
    QCOMPARE(column("ticketTree", 5).at(2), QString());
    QVERIFY(!column("ticketTree", 5).at(0).isEmpty());
    // The count in the title is that of waiting tickets only: 3 of the 5 rows.
    QCOMPARE(tabText(1), QStringLiteral("求助工单(3)"));
    // Nobody waits: the title has no count; selecting the tab refreshes.
    setTickets({ticket(10, "handling", "李工")});
    // No refreshTickets call: selecting the tab on its own must refresh the list.
    w_->findChild<QTabWidget*>("workTabs")->setCurrentIndex(1);
    QTRY_COMPARE_WITH_TIMEOUT(tree("ticketTree")->topLevelItemCount(), 1, kWaitMs);
    QCOMPARE(tabText(1), QStringLiteral("求助工单"));
}

void TestCtlWork::ticketListKeepsEachTicketOnce_data() {
    QTest::addColumn<QJsonObject>("waitingReply");
    QTest::addColumn<QStringList>("devices");
    // Id 1 appears twice. The expected rows keep it once, beside ticket 2 and the handling ticket
    // 10 from the handling list.
    const QJsonArray dup{ticket(1, "waiting"), ticket(2, "waiting"), ticket(1, "waiting")};
    QTest::newRow("duplicate ids in one reply")
        << QJsonObject{{"status", 200}, {"json", dup}} << QStringList{"机1", "机2", "机10"};
    // The rows of the last good refresh stay; the handling rows are not doubled.
    QTest::newRow("waiting list fails")
        << QJsonObject{{"status", 500}, {"json", QJsonObject{{"error", "x"}}}}
        << QStringList{"机5", "机10"};
    // An id and a time far beyond any integer range, then a text id and a negative time. All three
    // tickets must still be listed once each.
    QJsonObject huge = ticket(1, "waiting");
    huge.insert("id", 1e300);
    huge.insert("created_at", 1e300);
    QJsonObject text = ticket(2, "waiting");
    text.insert("id", "7");
    text.insert("created_at", -1);
    QTest::newRow("hostile ids and times")
        << QJsonObject{{"status", 200}, {"json", QJsonArray{huge, text, ticket(3, "waiting")}}}
        << QStringList{"机1", "机2", "机3", "机10"};
}

// The first refresh uses the server's own lists: waiting ticket 5 and handling ticket 10. Then a
// scripted reply replaces the waiting list only.
void TestCtlWork::ticketListKeepsEachTicketOnce() {
    QFETCH(QJsonObject, waitingReply);
    QFETCH(QStringList, devices);
    setTickets({ticket(5, "waiting"), ticket(10, "handling")});
    w_->refreshTickets();
    QTRY_COMPARE_WITH_TIMEOUT(tree("ticketTree")->topLevelItemCount(), 2, kWaitMs);
    // The scripted reply is matched by method and path, so the handling request keeps the server's
    // normal answer.
    waitingReply.insert("method", "GET");
    waitingReply.insert("path", kWaitingPath);
    env_.server().controlPost("/test/reply", waitingReply);
    w_->refreshTickets();
    QTRY_COMPARE_WITH_TIMEOUT(column("ticketTree", 1), devices, kWaitMs);
    // After a pause the rows are compared again. A second or late rebuild must not add rows, for
    // example by doubling the handling ticket.
    QTest::qWait(300);
    QCOMPARE(column("ticketTree", 1), devices);
    // The time cells of the first two rows stay empty: neither 1e300 nor -1 is shown as a time.
    if (QByteArray(QTest::currentDataTag()) == "hostile ids and times")
        QCOMPARE(column("ticketTree", 5).mid(0, 2), (QStringList{QString(), QString()}));
}

// ---- Notices ----

void TestCtlWork::notices_data() {
    // The expected counts are those of visible pop-ups and of list requests after the messages.
    // `status` is the one status line expected, or empty for none.
    QTest::addColumn<QJsonArray>("messages");
    QTest::addColumn<bool>("relayed");
    QTest::addColumn<int>("ticketPopups");
    QTest::addColumn<int>("approvalDialogs");
    QTest::addColumn<int>("invitePopups");
    QTest::addColumn<int>("ticketRefreshes");
    QTest::addColumn<int>("authzRefreshes");
    QTest::addColumn<QString>("status");
    const QJsonObject help{{"id", 5},
                           {"status", "waiting"},
                           {"cafe_name", "店"},
                           {"device_name", "机5"},
                           {"fault_type", "黑屏"}};
    QJsonObject handling = help;
    handling.insert("status", "handling");
    QJsonObject noStatus = help;
    noStatus.remove("status");
    QJsonObject cancelled = help;
    cancelled.insert("status", "cancelled");
    // Builds a help notice that differs from `help` only in its id, to feed the list hostile ids.
    const auto withId = [&help](const QJsonValue& id) {
        QJsonObject o = help;
        o.insert("id", id);
        return notice("help_notify", o);
    };
    // The second notice for the same waiting ticket opens no second pop-up, but each notice still
    // refreshes the list: 1 pop-up, 2 refreshes.
    QTest::newRow("same ticket twice")
        << QJsonArray{notice("help_notify", help), notice("help_notify", help)} << false << 1 << 0
        << 0 << 2 << 0 << "";
    // The pop-up of a ticket that is no longer waiting goes; a cancel is told.
    QTest::newRow("ticket cancelled while its pop-up is open")
        << QJsonArray{notice("help_notify", help), notice("help_notify", cancelled)} << false << 0
        << 0 << 0 << 2 << 0 << "求助已取消:店 · 机5";
    QTest::newRow("ticket taken while its pop-up is open")
        << QJsonArray{notice("help_notify", help), notice("help_notify", handling)} << false << 0
        << 0 << 0 << 2 << 0 << "";
    // A ticket that is already being handled refreshes the list once and opens no pop-up.
    QTest::newRow("ticket being handled")
        << QJsonArray{notice("help_notify", handling)} << false << 0 << 0 << 0 << 1 << 0 << "";
    // With no status the ticket is treated as waiting: its pop-up opens.
    QTest::newRow("ticket without status")
        << QJsonArray{notice("help_notify", noStatus)} << false << 1 << 0 << 0 << 1 << 0 << "";
    // Id 0 opens no pop-up; the list is still refreshed once.
    QTest::newRow("ticket id 0") << QJsonArray{withId(0)} << false << 0 << 0 << 0 << 1 << 0 << "";
    // Each of the three hostile ids refreshes the list (3 in all) and none opens a pop-up.
    QTest::newRow("ticket ids 1e300, -1, \"7\"")
        << QJsonArray{withId(1e300), withId(-1), withId("7")} << false << 0 << 0 << 0 << 3 << 0
        << "";
    // An approval request opens one approval dialog and refreshes the approval list once. The
    // ticket list is not touched.
    QTest::newRow("approval request")
        << QJsonArray{notice("authz_notify", {{"id", 8}, {"operator_name", "A"}})} << false << 0
        << 1 << 0 << 0 << 1 << "";
    // Each approval result refreshes the approval list once. A still-waiting result writes no
    // status line.
    QTest::newRow("approval denied") << QJsonArray{notice("authz_result", {{"status", "denied"}})}
                                     << false << 0 << 0 << 0 << 0 << 1 << "对方拒绝了授权";
    QTest::newRow("approval timed out")
        << QJsonArray{notice("authz_result", {{"status", "timeout"}})} << false << 0 << 0 << 0 << 0
        << 1 << "授权超时,请重试";
    QTest::newRow("approval approved")
        << QJsonArray{notice("authz_result", {{"status", "approved"}})} << false << 0 << 0 << 0 << 0
        << 1 << "授权已通过";
    QTest::newRow("approval still waiting")
        << QJsonArray{notice("authz_result", {{"status", "waiting"}})} << false << 0 << 0 << 0 << 0
        << 1 << "";
    // An invitation opens its dialog and refreshes no list.
    QTest::newRow("invitation") << QJsonArray{notice("assist_invite", {{"invite_id", 3}})} << false
                                << 0 << 0 << 1 << 0 << 0 << "";
    QTest::newRow("invitation accepted")
        << QJsonArray{notice("assist_invite_result", {{"result", "accepted"}, {"name", "B"}})}
        << false << 0 << 0 << 0 << 0 << 0 << "🤝 B 接受了协助邀请";
    // A markup name is written to the log as given. Any result other than "accepted" reads as a
    // refusal.
    QTest::newRow("invitation answered otherwise")
        << QJsonArray{notice("assist_invite_result", {{"result", "busy"}, {"name", "<i>B</i>"}})}
        << false << 0 << 0 << 0 << 0 << 0 << "🤝 <i>B</i> 拒绝了协助邀请";
    // A peer cannot speak for the server: relayed notices change nothing.
    QTest::newRow("relayed by a peer")
        << QJsonArray{notice("help_notify", help),
                      notice("authz_notify", {{"id", 8}, {"operator_name", "A"}}),
                      notice("authz_result", {{"status", "denied"}}),
                      notice("assist_invite", {{"invite_id", 3}}),
                      notice("assist_invite_result", {{"result", "accepted"}, {"name", "B"}})}
        << true << 0 << 0 << 0 << 0 << 0 << "";
}

// Sends the row's messages, by server push or relayed through the device, then checks pop-ups,
// list refreshes and status lines.
void TestCtlWork::notices() {
    QFETCH(QJsonArray, messages);
    QFETCH(bool, relayed);
    QFETCH(int, ticketPopups);
    QFETCH(int, approvalDialogs);
    QFETCH(int, invitePopups);
    QFETCH(int, ticketRefreshes);
    QFETCH(int, authzRefreshes);
    QFETCH(QString, status);
    // The log's length before the messages. Only lines written after this mark are read at the
    // end.
    const qsizetype mark = env_.logText().size();
    for (int i = 0; i < messages.size(); ++i) {
        QJsonObject m = messages.at(i).toObject();
        // A relayed message leaves its type out of the payload, because the peer's send takes the
        // type apart. "to" addresses it to the controller.
        if (relayed) {
            const QString type = m.take("type").toString();
            m.insert("to", kCtrl);
            device_->send(type, m);
        } else {
            QVERIFY(push(m));
        }
        // A notice that comes while the list's refresh runs is folded into one
        // more after it; the next goes once this one's refresh has gone out, so
        // that a slow reply does not merge two of them.
        if (!relayed && ticketRefreshes == messages.size())
            QTRY_COMPARE_WITH_TIMEOUT(env_.requestCount(kWaitingPath), i + 1, kWaitMs);
    }
    // Relayed notices come through the device's socket, not the server's push.
    if (relayed)
        QVERIFY(serverFlushed(env_.server(), device_->signaling()));
    // After the sentinel, every notice before it has been handled, so the counts below are final
    // apart from pop-ups closing on their own.
    QVERIFY(sentinel());
    // A pop-up closes itself after a while: none open is checked at once.
    if (ticketPopups == 0)
        QCOMPARE(visible<TicketPopup>(), 0);
    // QTRY_COMPARE stops at the first match, so a count reached early and then exceeded would
    // pass. The re-check after the pause below catches that.
    QTRY_COMPARE_WITH_TIMEOUT(visible<TicketPopup>(), ticketPopups, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(visible<ApprovalDialog>(), approvalDialogs, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(visible<IncomingInviteDialog>(), invitePopups, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(env_.requestCount(kWaitingPath), ticketRefreshes, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(env_.requestCount(kPendingPath), authzRefreshes, kWaitMs);
    DesktopFixture::screenshot(QStringLiteral("notice-%1").arg(QTest::currentDataTag()));
    // Half a second for any further refresh to go out. The exact counts are then compared once
    // more.
    QTest::qWait(500);
    QCOMPARE(env_.requestCount(kWaitingPath), ticketRefreshes);
    QCOMPARE(env_.requestCount(kPendingPath), authzRefreshes);
    // Status lines before the sentinel's own.
    QStringList shown;
    // Status lines carry the marker "] ℹ ". The 4 characters of the marker are skipped to keep the
    // message alone, and sentinel lines are dropped.
    for (const QString& line : env_.logText().mid(mark).split('\n')) {
        const qsizetype at = line.indexOf(QStringLiteral("] ℹ "));
        if (at >= 0 && !line.contains(QStringLiteral("sentinel-")))
            shown << line.mid(at + 4);
    }
    // At most one status line is expected for a row.
    QCOMPARE(shown, status.isEmpty() ? QStringList() : QStringList{status});
    // Ignored relayed notices are still logged, so they are not silently lost.
    if (relayed)
        QVERIFY(env_.logText().mid(mark).contains(QStringLiteral("忽略对端转发的通知")));
}

// ---- Claim and close ----

void TestCtlWork::claimPlacesTheControlCall() {
    // The list is refreshed before the tab is chosen, so the row exists before the double click.
    setTickets({ticket(21, "waiting")});
    w_->refreshTickets();
    QTRY_COMPARE_WITH_TIMEOUT(tree("ticketTree")->topLevelItemCount(), 1, kWaitMs);
    w_->findChild<QTabWidget*>("workTabs")->setCurrentIndex(1);
    QTreeWidget* t = tree("ticketTree");
    QTRY_VERIFY_WITH_TIMEOUT(t->isVisible(), kWaitMs);
    // A double click claims the row it hits.
    QVERIFY(
        BrowserDriver::click(t->viewport(), t->visualItemRect(t->topLevelItem(0)).center(), 1, 2));
    QTRY_COMPARE_WITH_TIMEOUT(calls().size(), 1, kWaitMs);
    const QJsonObject call = calls().at(0);
    // The call goes to the ticket's device in control mode. It carries the password from the
    // server's device info ("dp", set in initTestCase).
    QCOMPARE(call.value("to").toString(), kDevice);
    QCOMPARE(call.value("mode").toString(), QStringLiteral("control"));
    QCOMPARE(call.value("password").toString(), QStringLiteral("dp"));
    // The ticket id must arrive as a JSON number (21), not as text.
    QVERIFY(call.value("ticket_id").isDouble());
    QCOMPARE(call.value("ticket_id").toInteger(), 21);
    // The call's grant is one the server holds in its state, not one the window made up.
    QVERIFY(env_.server()
                .controlGet("/test/state")
                .value("grants")
                .toArray()
                .contains(call.value("grant")));
    // The device got it as verified: the grant came from the server.
    QVERIFY(device_->waitFor("call").value("authz_verified").toBool());
    // Exactly one claim POST: the double click did not claim twice.
    QCOMPARE(posts("/api/v1/help-tickets/21/claim"), 1);
    // The list was reloaded: the ticket is now handled by this operator.
    QTRY_COMPARE_WITH_TIMEOUT(column("ticketTree", 4), QStringList{QStringLiteral("处理中(张工)")},
                              kWaitMs);
}

void TestCtlWork::claimFailures_data() {
    // A non-empty reply is scripted for the claim POST. An empty one leaves the server to answer
    // by its own rules.
    QTest::addColumn<QJsonObject>("reply");  // empty: the server's own answer
    QTest::addColumn<QString>("warning");
    // A 200 that has a grant but no device still ends in a warning, and no call is placed.
    QTest::newRow("ok without a device")
        << QJsonObject{{"status", 200}, {"json", QJsonObject{{"grant", "g"}}}}
        << "接单失败:服务器未返回设备信息";
    // Here the ticket is set to handling, so the server's own claim refuses it.
    QTest::newRow("taken by another") << QJsonObject() << "接单失败:工单已被他人接单";
}

void TestCtlWork::claimFailures() {
    QFETCH(QJsonObject, reply);
    QFETCH(QString, warning);
    // "handling" only for the server-answered row; the scripted row keeps the ticket waiting.
    setTickets({ticket(22, reply.isEmpty() ? "handling" : "waiting")});
    if (!reply.isEmpty()) {
        reply.insert("method", "POST");
        reply.insert("path", "/api/v1/help-tickets/22/claim");
        env_.server().controlPost("/test/reply", reply);
    }
    QString text;
    // The watcher is armed before the claim, so the warning is answered whenever the claim opens
    // it.
    answerWarning(&text);
    w_->claimTicket(22);
    QTRY_COMPARE_WITH_TIMEOUT(text, warning, kWaitMs);
    // A short wait lets any call placed despite the warning reach the server before the check.
    QTest::qWait(300);
    QVERIFY(calls().isEmpty());
    // The attempt is over: another claim may start.
    answerWarning(&text);
    text.clear();
    w_->claimTicket(22);
    QTRY_COMPARE_WITH_TIMEOUT(text, warning, kWaitMs);
    QCOMPARE(posts("/api/v1/help-tickets/22/claim"), 2);
}

void TestCtlWork::buttonsWithoutASelectionSaySo_data() {
    QTest::addColumn<int>("tab");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("status");
    // The rows on tab 1 each need a ticket; the row on tab 2 needs an approval request.
    QTest::newRow("立即远程") << 1 << "立即远程"
                              << "请先在列表中选择一个工单";
    QTest::newRow("关闭工单") << 1 << "关闭工单"
                              << "请先在列表中选择一个工单";
    QTest::newRow("处理所选") << 2 << "处理所选"
                              << "请先在列表中选择一条申请";
}

// A button of a list clicked with no row chosen says what it needs, and sends nothing.
void TestCtlWork::buttonsWithoutASelectionSaySo() {
    QFETCH(int, tab);
    QFETCH(QString, button);
    QFETCH(QString, status);
    setTickets({ticket(23, "waiting")});
    w_->findChild<QTabWidget*>("workTabs")->setCurrentIndex(tab);
    // Buttons are found by their text; if several match, the last one found is used.
    QPushButton* b = nullptr;
    for (QPushButton* candidate : w_->findChildren<QPushButton*>()) {
        if (candidate->text() == button)
            b = candidate;
    }
    QVERIFY(b);
    QTRY_VERIFY_WITH_TIMEOUT(b->isVisible(), kWaitMs);
    QTest::qWait(1000);  // the tab's refresh is over and its rows are there
    QTreeWidget* t = tree(tab == 1 ? "ticketTree" : "approvalTree");
    // Clears the current item, in case a refresh or the tab left a row selected.
    t->setCurrentItem(nullptr);
    QVERIFY(BrowserDriver::click(b, b->rect().center()));
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::statusMessage(w_.get()), status, kWaitMs);
    DesktopFixture::screenshot(QStringLiteral("no-selection-%1").arg(QTest::currentDataTag()));
    QTest::qWait(300);
    // The message goes to the status bar; no dialog is opened.
    QVERIFY(!QApplication::activeModalWidget());
    // No ticket action of any kind was posted, and no call went out.
    QCOMPARE(posts("/api/v1/help-tickets/"), 0);
    QVERIFY(calls().isEmpty());
}

// Café and description columns cut their text at the column's edge; the
// tooltip holds it whole, as plain text.
void TestCtlWork::ticketRowsShowTheirWholeTexts() {
    QJsonObject t = ticket(24, "waiting");
    // A café name with markup and an ampersand, to test that the tooltip shows them literally.
    const QString cafe = QStringLiteral("<b>一号店</b> 中山路 128 号 二楼 网咖 & 台球");
    // A description repeated six times, long enough to be cut at the column's edge.
    const QString description =
        QString(QStringLiteral("电脑开机后黑屏，主机风扇在转，")).repeated(6);
    t.insert("cafe_name", cafe);
    t.insert("description", description);
    setTickets({t});
    w_->refreshTickets();
    QTRY_COMPARE_WITH_TIMEOUT(tree("ticketTree")->topLevelItemCount(), 1, kWaitMs);
    w_->findChild<QTabWidget*>("workTabs")->setCurrentIndex(1);
    QTreeWidget* list = tree("ticketTree");
    QTRY_VERIFY_WITH_TIMEOUT(list->isVisible(), kWaitMs);
    QTreeWidgetItem* row = list->topLevelItem(0);
    // The tooltip is parsed as rich text and read back as plain text. Getting the exact original
    // back means any markup in it was escaped, not rendered.
    QTextDocument doc;
    // Columns 0 and 3 hold the café and the description.
    for (const auto& [col, whole] : {std::pair{0, cafe}, std::pair{3, description}}) {
        QVERIFY2(!row->toolTip(col).isEmpty(), qPrintable(QString::number(col)));
        doc.setHtml(row->toolTip(col));
        QCOMPARE(doc.toPlainText(), whole);
    }
    // Shown on the screen when the pointer rests on the description.
    const QRect cell = list->visualRect(list->model()->index(0, 3));
    // xdotool moves the real pointer, so the cell's centre is mapped to the X server's screen
    // coordinates.
    const QPoint at = DesktopFixture::serverGlobal(list->viewport(), cell.center());
    QVERIFY(DesktopFixture::xdotool(
        {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())}));
    QTRY_VERIFY_WITH_TIMEOUT(QToolTip::isVisible(), kWaitMs);
    DesktopFixture::screenshot(QStringLiteral("ticket-tooltip"));
    // Only the start of the text is checked against the tooltip shown on screen.
    QVERIFY(QToolTip::text().contains(description.left(20)));
}

void TestCtlWork::closeAsksFirst_data() {
    QTest::addColumn<bool>("yes");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QString>("status");
    // Only a yes sends the close. A refused close shows the server's error in the status, with its
    // markup kept as text.
    QTest::newRow("yes") << true << false << "工单已关闭";
    QTest::newRow("no") << false << false << "";
    QTest::newRow("yes, refused") << true << true << "关闭工单失败:<b>不行</b>";
}

void TestCtlWork::closeAsksFirst() {
    QFETCH(bool, yes);
    QFETCH(bool, fails);
    QFETCH(QString, status);
    // A ticket being handled, so it sits in the list the close acts on.
    setTickets({ticket(23, "handling", "张工")});
    // A 403 with an error text is scripted for the close POST of ticket 23.
    if (fails)
        env_.server().controlPost("/test/reply", {{"method", "POST"},
                                                  {"path", "/api/v1/help-tickets/23/close"},
                                                  {"status", 403},
                                                  {"json", QJsonObject{{"error", "<b>不行</b>"}}}});
    w_->refreshTickets();
    QVERIFY(selectTicketRow(0));
    QString question;
    // The watcher answers the confirmation box with yes or no and records its question.
    BrowserDriver::whenReady(
        this, [&] { return BrowserDriver::answerQuestion(yes, &question); }, 60000);
    // The count before the click. After a yes, a new waiting-list refresh must follow, whether the
    // close succeeded or was refused.
    const int refreshes = env_.requestCount(kWaitingPath);
    QVERIFY(BrowserDriver::clickButton(w_.get(), QStringLiteral("关闭工单")));
    QTRY_COMPARE_WITH_TIMEOUT(question, QStringLiteral("确认该工单已处理完毕并关闭?"), kWaitMs);
    // A no sends nothing: no close POST after half a second.
    if (!yes) {
        QTest::qWait(500);
        QCOMPARE(posts("/api/v1/help-tickets/23/close"), 0);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::statusMessage(w_.get()), status, kWaitMs);
    QCOMPARE(posts("/api/v1/help-tickets/23/close"), 1);
    QTRY_VERIFY_WITH_TIMEOUT(env_.requestCount(kWaitingPath) > refreshes, kWaitMs);
}

// ---- Approvals ----

void TestCtlWork::approvalListAndDecision() {
    // A waiting approval request from opB to op1, in view mode, with a time of 0.
    const auto request = [](int id, const char* device) {
        return QJsonObject{{"id", id},
                           {"status", "waiting"},
                           {"approver", "op1"},
                           {"requester", "opB"},
                           {"operator_name", "B"},
                           {"cafe_name", "店"},
                           {"device_name", QString::fromUtf8(device)},
                           {"device_sig_id", kDevice},
                           {"mode", "view"},
                           {"created_at", 0}};
    };
    // Three entries, where the third reuses id 31 under another key and device name.
    env_.server().controlPost("/test/state", {{"authz", QJsonObject{{"31", request(31, "甲")},
                                                                    {"32", request(32, "")},
                                                                    {"33", request(31, "重复")}}}});
    w_->findChild<QTabWidget*>("workTabs")->setCurrentIndex(2);
    // Request 33 repeats id 31: listed once, the first entry wins.
    QTRY_COMPARE_WITH_TIMEOUT(tree("approvalTree")->topLevelItemCount(), 2, kWaitMs);
    QCOMPARE(tabText(2), QStringLiteral("待我审批(2)"));
    // The second row has an empty device name, so its device id is shown.
    QCOMPARE(column("approvalTree", 2), (QStringList{"甲", kDevice}));
    QCOMPARE(column("approvalTree", 3), (QStringList{"仅查看", "仅查看"}));
    // A time of 0 leaves both time cells empty.
    QCOMPARE(column("approvalTree", 4), (QStringList{"", ""}));
    DesktopFixture::screenshot(QStringLiteral("approvals"));
    // "处理所选" without a selection does nothing.
    QVERIFY(BrowserDriver::clickButton(w_.get(), QStringLiteral("处理所选")));
    QTest::qWait(300);
    QCOMPARE(visible<ApprovalDialog>(), 0);
    QTreeWidget* t = tree("approvalTree");
    // A double click on the second row (request 32) opens its approval dialog.
    QVERIFY(
        BrowserDriver::click(t->viewport(), t->visualItemRect(t->topLevelItem(1)).center(), 1, 2));
    QTRY_COMPARE_WITH_TIMEOUT(visible<ApprovalDialog>(), 1, kWaitMs);
    ApprovalDialog* d = w_->findChild<ApprovalDialog*>();
    DesktopFixture::activate(d);
    QVERIFY(BrowserDriver::clickButton(d, QStringLiteral("拒绝")));
    QTRY_COMPARE_WITH_TIMEOUT(CtlTestEnv::statusMessage(w_.get()),
                              QStringLiteral("已拒绝 B 的远程申请"), kWaitMs);
    // The deny went to request 32 alone, once.
    QCOMPARE(posts("/api/v1/authz/32/deny"), 1);
    // The count drops from 2 to 1 once the list is refreshed after the decision.
    QTRY_COMPARE_WITH_TIMEOUT(tabText(2), QStringLiteral("待我审批(1)"), kWaitMs);
    // With the server's approvals emptied, the next refresh leaves the title with no count and the
    // list with no rows.
    env_.server().controlPost("/test/state", {{"authz", QJsonObject()}});
    w_->refreshAuthz();
    QTRY_COMPARE_WITH_TIMEOUT(tabText(2), QStringLiteral("待我审批"), kWaitMs);
    QCOMPARE(tree("approvalTree")->topLevelItemCount(), 0);
}

// Requests without an id cannot be told apart: each keeps its own row.
void TestCtlWork::approvalsWithoutIdKeepTheirRows() {
    // A request with no "id" key.
    const auto request = [](const char* device) {
        return QJsonObject{{"status", "waiting"},
                           {"approver", "op1"},
                           {"operator_name", "B"},
                           {"cafe_name", "店"},
                           {"device_name", QString::fromUtf8(device)},
                           {"mode", "view"}};
    };
    QJsonObject withId = request("丙");
    withId.insert("id", 35);
    // Two requests without an id and one with id 35. Unlike duplicate ids, the two without an id
    // are not merged.
    env_.server().controlPost(
        "/test/state",
        {{"authz", QJsonObject{{"a", request("甲")}, {"b", request("乙")}, {"c", withId}}}});
    w_->findChild<QTabWidget*>("workTabs")->setCurrentIndex(2);
    QTRY_COMPARE_WITH_TIMEOUT(tree("approvalTree")->topLevelItemCount(), 3, kWaitMs);
    QCOMPARE(column("approvalTree", 2), (QStringList{"甲", "乙", "丙"}));
    QCOMPARE(tabText(2), QStringLiteral("待我审批(3)"));
}

// ---- Invitations ----

void TestCtlWork::acceptByCodeFromQuickConnect_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("warning");
    // The known code matches invite 900's "code". The unknown one matches nothing on the server.
    QTest::newRow("known code") << "135790"
                                << "";
    QTest::newRow("unknown code") << "246802"
                                  << "接受邀请失败:邀请不存在或已失效";
}

void TestCtlWork::acceptByCodeFromQuickConnect() {
    QFETCH(QString, code);
    QFETCH(QString, warning);
    // Invite 900 is a view-mode invitation from opB for kDevice.
    env_.server().controlPost(
        "/test/state", {{"invites", QJsonObject{{"900", QJsonObject{{"invite_id", 900},
                                                                    {"inviter", "opB"},
                                                                    {"inviter_name", "B"},
                                                                    {"mode", "view"},
                                                                    {"device_sig_id", kDevice},
                                                                    {"device_name", "收银台"},
                                                                    {"code", "135790"}}}}}});
    QString text;
    if (!warning.isEmpty())
        answerWarning(&text);
    // The code is typed with a space after its third digit, e.g. "135 790". Both rows expect one
    // accept POST, so the spaced form is accepted as a code.
    QVERIFY(BrowserDriver::typeInto(CtlTestEnv::edit(w_.get(), "quickConnectEdit"),
                                    code.left(3) + " " + code.mid(3)));
    QTRY_COMPARE_WITH_TIMEOUT(posts("/api/v1/ctrl/invites/accept"), 1, kWaitMs);
    if (!warning.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(text, warning, kWaitMs);
        QTest::qWait(300);
        QVERIFY(calls().isEmpty());
        return;
    }
    // Accepting places a view call to the invited device. It carries a grant and no ticket id.
    QTRY_COMPARE_WITH_TIMEOUT(calls().size(), 1, kWaitMs);
    const QJsonObject call = calls().at(0);
    QCOMPARE(call.value("to").toString(), kDevice);
    QCOMPARE(call.value("mode").toString(), QStringLiteral("view"));
    QVERIFY(!call.value("grant").toString().isEmpty());
    QVERIFY(!call.contains("ticket_id"));
    QVERIFY(env_.logText().contains(
        QStringLiteral("🤝 接受 B 的邀请,协助 收银台(仅查看)")));
}

// ---- Logout and late replies ----

void TestCtlWork::logoutClosesEveryDialog() {
    // A handling ticket for the close question; the notices below open one dialog of each kind.
    setTickets({ticket(41, "handling", "张工")});
    w_->refreshTickets();
    QVERIFY(push(notice("help_notify", ticket(40, "waiting"))));
    QVERIFY(push(notice("authz_notify", {{"id", 8}, {"operator_name", "A"}})));
    QVERIFY(push(notice("assist_invite", {{"invite_id", 3}})));
    // The fourth kind, the outgoing invite dialog, is opened directly.
    w_->openInviteDialog(kDevice);
    QTRY_VERIFY_WITH_TIMEOUT(visible<TicketPopup>() == 1 && visible<ApprovalDialog>() == 1 &&
                                 visible<IncomingInviteDialog>() == 1 &&
                                 visible<InviteDialog>() == 1,
                             kWaitMs);
    // From here on only requests made during and after the logout are in the log.
    env_.server().controlPost("/test/requests/clear");
    // The close question is open when the login ends.
    bool asked = false;
    // When the close question shows, the logout runs from inside its modal loop.
    BrowserDriver::whenReady(this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return false;
        asked = true;
        DesktopFixture::screenshot(QStringLiteral("logout-with-dialogs"));
        w_->logout(false);
        return true;
    });
    // Asked from the event loop: the pop-ups cover the list's button.
    QTimer::singleShot(0, w_.get(), [this] { w_->closeTicket(41); });
    QTRY_VERIFY_WITH_TIMEOUT(asked, kWaitMs);
    // Every dialog, and the question with them, closes with the logout.
    QTRY_VERIFY_WITH_TIMEOUT(visible<TicketPopup>() + visible<ApprovalDialog>() +
                                     visible<IncomingInviteDialog>() + visible<InviteDialog>() ==
                                 0,
                             kWaitMs);
    QTest::qWait(500);
    QJsonArray after = env_.server().requests();
    QStringList paths;
    for (const QJsonValue& v : after)
        paths << v.toObject().value("path").toString();
    // The only request is the logout itself. The cut-short close posted nothing, and nothing was
    // refreshed.
    QCOMPARE(paths, QStringList{QStringLiteral("/api/v1/auth/logout")});
}

// The titles of the work tabs count what this login listed; after it they count nothing.
void TestCtlWork::logoutClearsTheTabCounts() {
    // One waiting ticket and one approval request, so both tab titles carry a count of 1 before
    // the logout.
    setTickets({ticket(61, "waiting")});
    env_.server().controlPost("/test/state",
                              {{"authz", QJsonObject{{"62", QJsonObject{{"id", 62},
                                                                        {"status", "waiting"},
                                                                        {"approver", "op1"},
                                                                        {"operator_name", "B"},
                                                                        {"mode", "view"}}}}}});
    w_->refreshTickets();
    w_->refreshAuthz();
    QTRY_VERIFY_WITH_TIMEOUT(
        tabText(1) == QStringLiteral("求助工单(1)") && tabText(2) == QStringLiteral("待我审批(1)"),
        kWaitMs);
    w_->logout(false);
    // All four titles are back to their plain text right after the logout, with no wait.
    QCOMPARE(tabText(0), QStringLiteral("我的企业"));
    QCOMPARE(tabText(1), QStringLiteral("求助工单"));
    QCOMPARE(tabText(2), QStringLiteral("待我审批"));
    QCOMPARE(tabText(3), QStringLiteral("授权记录"));
}

void TestCtlWork::repliesAfterLogoutPlaceNoCall_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("claim") << "/api/v1/help-tickets/51/claim";
    QTest::newRow("accept") << "/api/v1/ctrl/invites/accept";
}

void TestCtlWork::repliesAfterLogoutPlaceNoCall() {
    QFETCH(QString, path);
    setTickets({ticket(51, "waiting")});
    // Invite 901, in control mode, for the "accept" row.
    env_.server().controlPost(
        "/test/state", {{"invites", QJsonObject{{"901", QJsonObject{{"invite_id", 901},
                                                                    {"inviter", "opB"},
                                                                    {"device_sig_id", kDevice},
                                                                    {"mode", "control"}}}}}});
    // The server holds its reply to this path for 2000 ms, so the logout happens while the reply
    // is still on its way.
    env_.server().controlPost("/test/delay", {{"path", path}, {"ms", 2000}});
    if (path.contains("claim"))
        w_->claimTicket(51);
    else
        w_->acceptInvite(901, QString());
    // The POST has reached the server before the logout, so a reply is still owed.
    QTRY_COMPARE_WITH_TIMEOUT(posts(path), 1, kWaitMs);
    w_->logout(false);
    // The delayed reply arrives (the server served it) and places nothing.
    QTest::qWait(3000);
    QVERIFY(calls().isEmpty());
    // The device received no call either, not even one sent by another route.
    QVERIFY(device_->receivedOf("call").isEmpty());
}

void TestCtlWork::burstOfNoticesDuringASlowList() {
    // Every ticket-list reply is delayed by 1500 ms, so the notices arrive while a refresh is
    // still running.
    env_.server().controlPost("/test/delay", {{"path", "/api/v1/ctrl/help-tickets"}, {"ms", 1500}});
    // Five tickets opened as agents do: each announced while the list is slow.
    for (int i = 0; i < 5; ++i)
        env_.server().controlPost("/test/tickets",
                                  {{"id", 60 + i},
                                   {"cafe_name", "店"},
                                   {"device_sig_id", kDevice},
                                   {"fault_type", QStringLiteral("故障%1").arg(i)}});
    // One pop-up at a time; the others wait for it to close.
    QTRY_COMPARE_WITH_TIMEOUT(tree("ticketTree")->topLevelItemCount(), 5, 30000);
    QCOMPARE(visible<TicketPopup>(), 1);
    // The order of the rows is not checked, so the fault types are sorted before comparing.
    QStringList faults = column("ticketTree", 2);
    faults.sort();
    QCOMPARE(faults, (QStringList{"故障0", "故障1", "故障2", "故障3", "故障4"}));
    // 4000 ms covers more than two delayed refreshes, so any refresh still owed has gone out.
    QTest::qWait(4000);  // any refresh still owed has finished
    // The first refresh and one more after it, not five.
    QCOMPARE(env_.requestCount(kWaitingPath), 2);
    QCOMPARE(tree("ticketTree")->topLevelItemCount(), 5);
}

VEXORA_TEST_DESKTOP_MAIN(TestCtlWork)
#include "tst_CtlWork.moc"
