// The work pop-ups on a real X desktop against the test server, driven by X
// input: the approval dialog (texts, countdown to the request's expiry, one
// decision), the ticket pop-up, the invitation pop-up and the invite dialog
// (colleagues, codes, pushed invitations, failures), with hostile server text.
#include "controller/ApprovalDialog.h"
#include "controller/IncomingInviteDialog.h"
#include "controller/InviteDialog.h"
#include "controller/PopupClock.h"
#include "controller/TicketPopup.h"
#include "controller/WholeText.h"
#include "core/RestClient.h"
#include "tests/session/fixtures/BrowserDriver.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/TestServerFixture.h"
#include "widgets/OutsideText.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTreeWidget>
#include <QtTest>

using namespace vexora;
using namespace vexora::test;

namespace {

// Upper bound for every polled wait in this file. A wait that succeeds ends as soon as its
// condition holds.
constexpr int kWaitMs = 20000;
// 100000 characters, far past the length OutsideText shows, used for every hostile-length field.
const QString kLong(100000, QLatin1Char('W'));

// Seeded accounts. The client's token t-b belongs to opB, so the colleague list holds only A and
// C. C's name carries markup to check that names stay text.
QJsonArray accounts() {
    return {QJsonObject{{"username", "opA"}, {"name", "A"}, {"id", 1}, {"ctrl_id", "C0000000A"}},
            QJsonObject{{"username", "opB"},
                        {"name", "B"},
                        {"id", 2},
                        {"role", "工程师"},
                        {"ctrl_id", "C0000000B"}},
            QJsonObject{
                {"username", "opC"}, {"name", "<i>C</i>"}, {"id", 3}, {"ctrl_id", "C0000000C"}}};
}

}  // namespace

// Each test opens one dialog through show(), which keeps it in dlg_. As a QPointer, dlg_ turns
// null when a dialog deletes itself, which is how tests see it close. Whatever is left is deleted
// in cleanup.
class TestWorkDialogs : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        const QJsonObject seed{{"accounts", accounts()},
                               {"bearer_tokens", QJsonArray{"t-a", "t-b"}},
                               {"bearer_accounts", QJsonObject{{"t-a", "opA"}, {"t-b", "opB"}}}};
        QVERIFY2(server_.start(seed), qPrintable(server_.error()));
        server_.trustCa();
        rest_.baseUrl = server_.apiUrl();
        // Every REST call goes out as opB, the approver named in setAuthz's record.
        rest_.bearerToken = QStringLiteral("t-b");
    }
    void init() {
        // Clears the request log and the canned replies, so requestsTo sees only this test's
        // calls. It also puts the pop-up second back to 1000 ms, since some tests shorten it.
        server_.controlPost(QStringLiteral("/test/requests/clear"));
        server_.controlPost(QStringLiteral("/test/reply/clear"));
        PopupClock::setSecondMs(1000);
    }
    void cleanup() {
        // Resets both the general delay and the one on the authz path, so a slow reply set by one
        // test cannot reach the next.
        server_.controlPost(QStringLiteral("/test/delay"), {{"ms", 0}});
        server_.controlPost(QStringLiteral("/test/delay"),
                            {{"path", "/api/v1/authz/77"}, {"ms", 0}});
        // If the dialog already deleted itself, data() is null and the delete does nothing.
        delete dlg_.data();
    }

    void approvalShowsWhoAsksForWhat_data();
    void approvalShowsWhoAsksForWhat();
    void approvalCountsDownToItsExpiry_data();
    void approvalCountsDownToItsExpiry();
    void approvalDecidesOnce_data();
    void approvalDecidesOnce();
    void longNamesKeepButtonsOnScreen_data();
    void longNamesKeepButtonsOnScreen();
    void ticketPopupShowsTheTicket_data();
    void ticketPopupShowsTheTicket();
    void ticketPopupButtons_data();
    void ticketPopupButtons();
    void ticketPopupClosesByItself();
    void invitePopupShowsTheInvitation();
    void invitePopupAnswers_data();
    void invitePopupAnswers();
    void invitePopupCountsDownAndSendsNothing();
    void inviteDialogListsColleagues();
    void inviteDialogListReplies_data();
    void inviteDialogListReplies();
    void inviteDialogCodeWhenNobodyIsTicked();
    void inviteDialogPushesToTicked();
    void inviteDialogSendReplies_data();
    void inviteDialogSendReplies();

private:
    template <class D>
    D* show(D* d) {
        dlg_ = d;
        d->show();
        if (!QTest::qWaitForWindowExposed(d))
            return nullptr;
        DesktopFixture::activate(d);
        return d;
    }
    // Collects the label texts and the WholeText sources, the markup as set rather than as
    // rendered. The expectations are therefore written as escaped HTML.
    QStringList labels() {
        QStringList out;
        for (QLabel* l : dlg_->findChildren<QLabel*>())
            out << l->text();
        for (WholeText* t : dlg_->findChildren<WholeText*>())
            out << t->source();
        return out;
    }
    // An empty prefix returns the first label found, or null in a dialog without labels.
    QLabel* labelStarting(const QString& prefix) {
        for (QLabel* l : dlg_->findChildren<QLabel*>()) {
            if (l->text().startsWith(prefix))
                return l;
        }
        return nullptr;
    }
    // Matches the whole button text exactly and returns null when no button has it.
    QPushButton* button(const QString& text) {
        for (QPushButton* b : dlg_->findChildren<QPushButton*>()) {
            if (b->text() == text)
                return b;
        }
        return nullptr;
    }
    // Compares the whole recorded path, so a request carrying a query string does not match. The
    // colleague list is therefore found by prefix instead.
    QList<QJsonObject> requestsTo(const QString& path) {
        QList<QJsonObject> out;
        for (const QJsonValue& v : server_.requests()) {
            if (v.toObject().value("path").toString() == path)
                out << v.toObject();
        }
        return out;
    }
    // The server records the body as a string. Parsing it back lets bodies be compared as JSON
    // objects, and an empty body gives an empty object.
    QJsonObject body(const QJsonObject& request) {
        return QJsonDocument::fromJson(request.value("body").toString().toUtf8()).object();
    }
    // Replaces the server's authz state with request 77 in the given status, opA asking and opB
    // approving.
    void setAuthz(const QString& status) {
        server_.controlPost("/test/state",
                            {{"authz", QJsonObject{{"77", QJsonObject{{"id", 77},
                                                                      {"status", status},
                                                                      {"approver", "opB"},
                                                                      {"requester", "opA"}}}}}});
    }
    // Waits until the loading text is gone, which also happens after a failed load. The wait's own
    // result is ignored, so each test checks the list or the result label itself.
    InviteDialog* openInvite(const QString& device = QStringLiteral("123456789")) {
        auto* d = show(new InviteDialog(&rest_, device, nullptr));
        if (d)
            (void)QTest::qWaitFor([&] { return !labels().contains("正在加载同事列表…"); }, kWaitMs);
        return d;
    }
    QTreeWidget* colleagues() { return dlg_->findChild<QTreeWidget*>("colleagueList"); }
    QString result() { return dlg_->findChild<QLabel*>("resultLabel")->text(); }
    // Ticks the row named `name` with a click on it and the space bar.
    bool tick(const QString& name) {
        QTreeWidget* tree = colleagues();
        const QList<QTreeWidgetItem*> items = tree->findItems(name, Qt::MatchExactly, 0);
        if (items.isEmpty())
            return false;
        // On the name's column, so that the space bar toggles its check box.
        const QRect r = tree->visualItemRect(items.first());
        // Aims at the middle of column 0 and the row's vertical middle, so the click lands on the
        // name cell whatever the row height.
        const QPoint at(tree->columnViewportPosition(0) + tree->columnWidth(0) / 2, r.center().y());
        // Returns true only once the item reads Checked, so a click that missed the row, or a
        // space that toggled it back off, fails here.
        return BrowserDriver::click(tree->viewport(), at) && DesktopFixture::key("space") &&
               QTest::qWaitFor([&] { return items.first()->checkState(0) == Qt::Checked; },
                               kWaitMs);
    }

    TestServerFixture server_;
    RestClient rest_;
    QPointer<QDialog> dlg_;
};

// ---- Approval dialog ----

void TestWorkDialogs::approvalShowsWhoAsksForWhat_data() {
    // Every server string is HTML-escaped inside the rich label. device_sig_id is shown when
    // device_name is absent, and the mode chooses between the view and control wording.
    QTest::addColumn<QJsonObject>("request");
    QTest::addColumn<QString>("text");
    QTest::newRow("named device") << QJsonObject{{"operator_name", "张工"},
                                                 {"mode", "view"},
                                                 {"cafe_name", "一号店"},
                                                 {"device_name", "收银台"},
                                                 {"device_sig_id", "123456789"}}
                                  << "<b>张工</b> 申请仅查看<br>一号店 · 收银台";
    QTest::newRow("id when unnamed, markup escaped")
        << QJsonObject{{"operator_name", "<i>A&B</i>"},
                       {"mode", "control"},
                       {"cafe_name", "<script>x</script>"},
                       {"device_sig_id", "<b>9</b>"}}
        << "<b>&lt;i&gt;A&amp;B&lt;/i&gt;</b> 申请远程控制<br>&lt;script&gt;x&lt;/script&gt; · "
           "&lt;b&gt;9&lt;/b&gt;";
}

void TestWorkDialogs::approvalShowsWhoAsksForWhat() {
    QFETCH(QJsonObject, request);
    QFETCH(QString, text);
    QVERIFY(show(new ApprovalDialog(&rest_, request, nullptr)));
    DesktopFixture::screenshot(QStringLiteral("approval-%1").arg(QTest::currentDataTag()));
    QCOMPARE(dlg_->windowTitle(), QStringLiteral("远程授权申请"));
    QVERIFY2(labels().contains(text), qPrintable(labels().join('|')));
}

void TestWorkDialogs::approvalCountsDownToItsExpiry_data() {
    QTest::addColumn<QJsonValue>("expiresIn");  // seconds from now; null: no key
    QTest::addColumn<QString>("serverStatus");  // the request at the server; empty: unknown
    QTest::addColumn<bool>("staysOpen");
    QTest::addColumn<bool>("countdown");
    // A missing or zero expiry means no deadline: no countdown appears and the server is never
    // asked.
    QTest::newRow("no deadline") << QJsonValue() << "waiting" << true << false;
    QTest::newRow("zero") << QJsonValue(0) << "waiting" << true << false;
    QTest::newRow("future") << QJsonValue(30) << "waiting" << true << true;
    // Past by this machine's clock: shown, marked, and closed once the server says so.
    QTest::newRow("past, timed out") << QJsonValue(-5) << "timeout" << false << false;
    QTest::newRow("now, timed out") << QJsonValue(-1) << "timeout" << false << false;
    QTest::newRow("past, handled") << QJsonValue(-5) << "approved" << false << false;
    QTest::newRow("past, unknown") << QJsonValue(-5) << "" << false << false;
    // The server still waits on it (this clock runs ahead): it stays for the approver.
    QTest::newRow("past, still waiting") << QJsonValue(-5) << "waiting" << true << false;
}

void TestWorkDialogs::approvalCountsDownToItsExpiry() {
    QFETCH(QJsonValue, expiresIn);
    QFETCH(QString, serverStatus);
    QFETCH(bool, staysOpen);
    QFETCH(bool, countdown);
    // An empty status empties the authz state, so the server knows no request 77.
    if (serverStatus.isEmpty())
        server_.controlPost("/test/state", {{"authz", QJsonObject()}});
    else
        setAuthz(serverStatus);
    // The server's answer waits, so the dialog is seen before it.
    server_.controlPost("/test/delay", {{"path", "/api/v1/authz/77"}, {"ms", 1500}});
    QJsonObject request{{"id", 77}, {"operator_name", "A"}};
    // QJsonValue().toInt() is 0, so expiresAt is now for the null row. Only a nonzero number is
    // sent as a deadline, and the zero row sends expires_at 0 explicitly.
    const qint64 expiresAt = QDateTime::currentSecsSinceEpoch() + expiresIn.toInt();
    if (expiresIn.isDouble() && expiresIn.toInt() != 0)
        request.insert("expires_at", double(expiresAt));
    else if (expiresIn.isDouble())
        request.insert("expires_at", 0);
    // Shown by hand rather than through show(), so the spy is attached before the window appears
    // and the closing rows can wait for exposure themselves.
    auto* d = new ApprovalDialog(&rest_, request, nullptr);
    QSignalSpy decided(d, &ApprovalDialog::decided);
    dlg_ = d;
    d->show();
    // -1 counts as past, so the "now" row follows the same path as -5.
    const bool past = expiresIn.toInt() < 0;
    const QString asking = QStringLiteral("申请已到期，正在向服务器确认…");
    // A past deadline first shows the "asking the server" text. The dialog then closes after the
    // server's answer with no decision made: no decided signal and no approve or deny request,
    // only the status lookup.
    if (!staysOpen) {
        // Seen before it goes: never closed on this machine's clock alone.
        QVERIFY(QTest::qWaitForWindowExposed(d));
        QVERIFY2(labels().contains(asking), qPrintable(labels().join('|')));
        QTRY_VERIFY_WITH_TIMEOUT(dlg_.isNull(), kWaitMs);
        QCOMPARE(decided.size(), 0);
        QCOMPARE(requestsTo("/api/v1/authz/77/approve").size() +
                     requestsTo("/api/v1/authz/77/deny").size(),
                 0);
        QVERIFY(!requestsTo("/api/v1/authz/77").isEmpty());
        return;
    }
    QVERIFY(QTest::qWaitForWindowExposed(d));
    // Starts from the first label. The loop then takes the one whose style sheet matches that
    // exact string as the status label.
    QLabel* label = labelStarting(QString());
    for (QLabel* l : d->findChildren<QLabel*>()) {
        if (l->styleSheet() == QLatin1String("color:#64748B;"))
            label = l;
    }
    if (countdown) {
        // The seconds left until the deadline, however long the window took to show; a
        // busy machine may skip a second, so the count is read against the clock.
        const QString tail = QStringLiteral(" 秒内未处理将自动超时");
        // Parses the number before the fixed suffix, or -1 while the text lacks the suffix.
        auto shown = [&] {
            return label->text().endsWith(tail) ? label->text().chopped(tail.size()).toInt() : -1;
        };
        const int first = shown();
        const qint64 left = expiresAt - QDateTime::currentSecsSinceEpoch();
        // Allows one second under the time left and two over, and never more than the row's 30.
        // For example, with 28 s left the label may read 27 to 30.
        QVERIFY2(first >= left - 1 && first <= left + 2 && first <= 30,
                 qPrintable(QStringLiteral("%1 with %2 s left").arg(label->text()).arg(left)));
        // The count must fall and still be positive, which shows it ticks with the clock rather
        // than freezing or jumping to the end.
        QTRY_VERIFY_WITH_TIMEOUT(shown() > 0 && shown() < first, kWaitMs);
    } else if (past) {
        // Asked, answered "waiting", asked again a while later: still there, still marked.
        QTRY_VERIFY_WITH_TIMEOUT(requestsTo("/api/v1/authz/77").size() >= 2, kWaitMs);
        QCOMPARE(label->text(), asking);
        // While the server still waits on the request, the decision buttons stay enabled for the
        // approver.
        QVERIFY(button("批准")->isEnabled());
    } else {
        QTest::qWait(1500);  // a tick or two pass; a dialog without a deadline stays
        // Without a deadline the status label stays empty and the server is never asked about the
        // request.
        QVERIFY(label->text().isEmpty());
        QVERIFY(requestsTo("/api/v1/authz/77").isEmpty());
    }
    QVERIFY(!dlg_.isNull() && dlg_->isVisible());
}

void TestWorkDialogs::approvalDecidesOnce_data() {
    // In the last row the server has already denied the request, so the approval fails and the
    // status stays denied. The dialog still closes with one decided signal, which carries the
    // failure text.
    QTest::addColumn<QString>("press");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("after");
    QTest::newRow("approve") << "批准"
                             << "waiting"
                             << "/api/v1/authz/77/approve"
                             << "已批准 <A> 的远程申请"
                             << "approved";
    QTest::newRow("deny") << "拒绝"
                          << "waiting"
                          << "/api/v1/authz/77/deny"
                          << "已拒绝 <A> 的远程申请"
                          << "denied";
    QTest::newRow("handled by somebody else") << "批准"
                                              << "denied"
                                              << "/api/v1/authz/77/approve"
                                              << "处理失败(可能已被他人处理):申请已处理或已超时"
                                              << "denied";
}

void TestWorkDialogs::approvalDecidesOnce() {
    QFETCH(QString, press);
    QFETCH(QString, state);
    QFETCH(QString, path);
    QFETCH(QString, text);
    QFETCH(QString, after);
    setAuthz(state);
    // The reply waits, so the buttons are seen disabled before it.
    server_.controlPost("/test/delay", {{"path", path}, {"ms", 1500}});
    auto* d =
        show(new ApprovalDialog(&rest_,
                                {{"id", 77},
                                 {"operator_name", "<A>"},
                                 {"expires_at", double(QDateTime::currentSecsSinceEpoch() + 60)}},
                                nullptr));
    QVERIFY(d);
    QSignalSpy decided(d, &ApprovalDialog::decided);
    QVERIFY(BrowserDriver::clickButton(d, press));
    // The buttons are disabled while the delayed reply is pending, so the second press below sends
    // nothing.
    QTRY_VERIFY_WITH_TIMEOUT(!button("批准")->isEnabled() && !button("拒绝")->isEnabled(), kWaitMs);
    DesktopFixture::screenshot(QStringLiteral("decided-%1").arg(QTest::currentDataTag()));
    BrowserDriver::clickButton(d, press);  // a second press reaches a disabled button
    QTRY_VERIFY_WITH_TIMEOUT(dlg_.isNull(), kWaitMs);
    QCOMPARE(decided.size(), 1);
    QCOMPARE(decided.at(0).at(0).toString(), text);
    // Exactly one request reaches the decision path despite the two presses, and its body is an
    // empty JSON object.
    QCOMPARE(requestsTo(path).size(), 1);
    QCOMPARE(body(requestsTo(path).at(0)), QJsonObject());
    // The server's own record confirms the resulting status after the dialog closed.
    const QJsonObject a =
        server_.controlGet("/test/state").value("authz").toObject().value("77").toObject();
    QCOMPARE(a.value("status").toString(), after);
}

// ---- Hostile lengths ----

void TestWorkDialogs::longNamesKeepButtonsOnScreen_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("press");
    QTest::newRow("approval") << "approval"
                              << "拒绝";
    QTest::newRow("ticket") << "ticket"
                            << "稍后";
    QTest::newRow("invitation") << "invitation"
                                << "拒绝";
}

// Puts kLong in each name field. Every button must lie inside the primary screen, and the names
// share one WholeText whose height is bounded and which scrolls.
void TestWorkDialogs::longNamesKeepButtonsOnScreen() {
    QFETCH(QString, kind);
    QFETCH(QString, press);
    setAuthz("waiting");
    QDialog* d = nullptr;
    QSignalSpy* spy = nullptr;
    if (kind == QLatin1String("approval")) {
        auto* a = new ApprovalDialog(
            &rest_,
            {{"id", 77}, {"operator_name", kLong}, {"cafe_name", kLong}, {"device_name", kLong}},
            nullptr);
        spy = new QSignalSpy(a, &ApprovalDialog::decided);
        d = a;
    } else if (kind == QLatin1String("ticket")) {
        d = new TicketPopup({{"id", 5},
                             {"cafe_name", kLong},
                             {"device_name", kLong},
                             {"fault_type", kLong},
                             {"description", kLong}},
                            nullptr);
        // The ticket pop-up has no decision signal. finished is spied, but only the other two
        // kinds check their spy after the press.
        spy = new QSignalSpy(d, &QDialog::finished);
    } else {
        auto* i = new IncomingInviteDialog({{"invite_id", 9},
                                            {"inviter_name", kLong},
                                            {"cafe_name", kLong},
                                            {"device_name", kLong}},
                                           nullptr);
        spy = new QSignalSpy(i, &IncomingInviteDialog::declineInvite);
        d = i;
    }
    // Owns the spy, so it is freed however the test returns.
    std::unique_ptr<QSignalSpy> owned(spy);
    QVERIFY(show(d));
    DesktopFixture::screenshot(QStringLiteral("long-%1").arg(kind));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    for (QPushButton* b : d->findChildren<QPushButton*>()) {
        const QRect r(b->mapToGlobal(QPoint(0, 0)), b->size());
        QVERIFY2(screen.contains(r), qPrintable(b->text()));
    }
    // Every name is there up to the bound, its length noted, in a text of
    // bounded height that scrolls.
    auto* text = d->findChild<WholeText*>();
    QVERIFY(text);
    const QString shown = text->toPlainText();
    // Each long field appears once in its shortened form. That makes three for the approval and
    // the invitation, and four for the ticket, which adds fault_type and description.
    QCOMPARE(shown.count(OutsideText::plain(kLong)), kind == QLatin1String("ticket") ? 4 : 3);
    QVERIFY(text->height() <= WholeText::kMaxHeight);
    QVERIFY(text->verticalScrollBar()->maximum() > 0);
    QVERIFY(text->width() <= screen.width());
    QVERIFY(BrowserDriver::clickButton(d, press));
    QTRY_VERIFY_WITH_TIMEOUT(dlg_.isNull(), kWaitMs);
    if (kind != QLatin1String("ticket"))
        QTRY_COMPARE_WITH_TIMEOUT(spy->size(), 1, kWaitMs);
}

// ---- Ticket pop-up ----

void TestWorkDialogs::ticketPopupShowsTheTicket_data() {
    // Café and device are in bold, the device id is shown when unnamed, and every server text is
    // escaped. Without a description there is no third line.
    QTest::addColumn<QJsonObject>("ticket");
    QTest::addColumn<QString>("text");
    QTest::newRow("with description")
        << QJsonObject{{"id", 5},
                       {"cafe_name", "一号店"},
                       {"device_name", "收银台"},
                       {"fault_type", "黑屏"},
                       {"description", "开机 <b>黑屏</b>"}}
        << "<b>一号店 · 收银台</b><br>故障:黑屏<br>开机 &lt;b&gt;黑屏&lt;/b&gt;";
    QTest::newRow("no description, id for the device")
        << QJsonObject{{"id", 5},
                       {"cafe_name", "A&B"},
                       {"device_sig_id", "123456789"},
                       {"fault_type", "<i>网络</i>"}}
        << "<b>A&amp;B · 123456789</b><br>故障:&lt;i&gt;网络&lt;/i&gt;";
    // Longer than the 60 characters that balloons show: the pop-up shows it all.
    const QString description = QStringLiteral("开机后黑屏，").repeated(30) + QStringLiteral("完");
    QTest::newRow("long description") << QJsonObject{{"id", 5},
                                                     {"cafe_name", "一号店"},
                                                     {"device_name", "收银台"},
                                                     {"fault_type", "黑屏"},
                                                     {"description", description}}
                                      << "<b>一号店 · 收银台</b><br>故障:黑屏<br>" + description;
}

void TestWorkDialogs::ticketPopupShowsTheTicket() {
    QFETCH(QJsonObject, ticket);
    QFETCH(QString, text);
    QVERIFY(show(new TicketPopup(ticket, nullptr)));
    DesktopFixture::screenshot(QStringLiteral("ticket-%1").arg(QTest::currentDataTag()));
    QCOMPARE(dlg_->windowTitle(), QStringLiteral("新的求助"));
    QVERIFY2(labels().contains(text), qPrintable(labels().join('|')));
    // A text that fits is shown without a scroll bar, on the screen.
    auto* shown = dlg_->findChild<WholeText*>();
    QVERIFY(shown);
    // QTRY lets the layout settle after exposure; a maximum of 0 means nothing scrolls.
    QTRY_COMPARE(shown->verticalScrollBar()->maximum(), 0);
    QVERIFY(QGuiApplication::primaryScreen()->geometry().contains(dlg_->frameGeometry()));
}

void TestWorkDialogs::ticketPopupButtons_data() {
    QTest::addColumn<QString>("press");
    QTest::addColumn<int>("claims");
    // Only the first button emits remoteNow, with the ticket id. Both buttons close the pop-up.
    QTest::newRow("remote now") << "立即远程" << 1;
    QTest::newRow("later") << "稍后" << 0;
}

void TestWorkDialogs::ticketPopupButtons() {
    QFETCH(QString, press);
    QFETCH(int, claims);
    auto* d = show(new TicketPopup({{"id", 4242}, {"cafe_name", "店"}}, nullptr));
    QVERIFY(d);
    QSignalSpy remote(d, &TicketPopup::remoteNow);
    QVERIFY(BrowserDriver::clickButton(d, press));
    QTRY_VERIFY_WITH_TIMEOUT(dlg_.isNull(), kWaitMs);
    QCOMPARE(remote.size(), claims);
    if (claims)
        QCOMPARE(remote.at(0).at(0).toLongLong(), 4242LL);
}

void TestWorkDialogs::ticketPopupClosesByItself() {
    PopupClock::setSecondMs(200);  // its 15 seconds last 3 s
    auto* d = show(new TicketPopup({{"id", 7}}, nullptr));
    QVERIFY(d);
    QSignalSpy remote(d, &TicketPopup::remoteNow);
    QTest::qWait(1000);  // timers never fire early: still up at 5 of its seconds
    QVERIFY(!dlg_.isNull() && dlg_->isVisible());
    // After its time runs out the pop-up closes by itself without emitting remoteNow.
    QTRY_VERIFY_WITH_TIMEOUT(dlg_.isNull(), kWaitMs);
    QCOMPARE(remote.size(), 0);
}

// ---- Invitation pop-up ----

void TestWorkDialogs::invitePopupShowsTheInvitation() {
    // The inviter's and café's markup is escaped, device_sig_id is shown when there is no device
    // name, and the countdown starts at 60.
    QVERIFY(show(new IncomingInviteDialog({{"invite_id", 9},
                                           {"inviter_name", "<b>A</b>"},
                                           {"mode", "view"},
                                           {"cafe_name", "一号&店"},
                                           {"device_sig_id", "123456789"}},
                                          nullptr)));
    QCOMPARE(dlg_->windowTitle(), QStringLiteral("协助邀请"));
    QVERIFY2(labels().contains(
                 "<b>&lt;b&gt;A&lt;/b&gt;</b> 邀请你协助仅查看<br>一号&amp;店 · 123456789"),
             qPrintable(labels().join('|')));
    QVERIFY(labels().contains("60 秒后自动收起"));
}

void TestWorkDialogs::invitePopupAnswers_data() {
    // The id is passed on only when it is an in-range number. A missing id, 1e300 or text gives 0
    // in the signal, and either button closes the pop-up.
    QTest::addColumn<QJsonValue>("id");
    QTest::addColumn<QString>("press");
    QTest::addColumn<qlonglong>("expected");
    QTest::newRow("accept") << QJsonValue(9) << "接受并连接" << 9LL;
    QTest::newRow("decline") << QJsonValue(9) << "拒绝" << 9LL;
    QTest::newRow("accept without an id") << QJsonValue() << "接受并连接" << 0LL;
    QTest::newRow("id 1e300") << QJsonValue(1e300) << "接受并连接" << 0LL;
    QTest::newRow("id as text") << QJsonValue("7") << "拒绝" << 0LL;
}

void TestWorkDialogs::invitePopupAnswers() {
    QFETCH(QJsonValue, id);
    QFETCH(QString, press);
    QFETCH(qlonglong, expected);
    QJsonObject invite{{"inviter_name", "A"}};
    if (!id.isNull())
        invite.insert("invite_id", id);
    auto* d = show(new IncomingInviteDialog(invite, nullptr));
    QVERIFY(d);
    QSignalSpy accepted(d, &IncomingInviteDialog::acceptInvite);
    QSignalSpy declined(d, &IncomingInviteDialog::declineInvite);
    QVERIFY(BrowserDriver::clickButton(d, press));
    QTRY_VERIFY_WITH_TIMEOUT(dlg_.isNull(), kWaitMs);
    // Picks the spy for the pressed button, then checks that exactly one of the two signals fired.
    QSignalSpy& fired = press == QStringLiteral("拒绝") ? declined : accepted;
    QCOMPARE(accepted.size() + declined.size(), 1);
    QCOMPARE(fired.size(), 1);
    QCOMPARE(fired.at(0).at(0).toLongLong(), expected);
}

void TestWorkDialogs::invitePopupCountsDownAndSendsNothing() {
    PopupClock::setSecondMs(50);  // its 60 seconds last 3 s
    // Reads the number before the first space of the label ending in the countdown suffix, or -1
    // when no label has it.
    const auto countdown = [this] {
        for (const QString& t : labels()) {
            if (t.endsWith(QStringLiteral(" 秒后自动收起")))
                return t.section(QLatin1Char(' '), 0, 0).toInt();
        }
        return -1;
    };
    auto* fresh = new IncomingInviteDialog({{"invite_id", 9}}, nullptr);
    dlg_ = fresh;
    // The first value is read before any event runs: showing the window on a loaded
    // machine may take several of its 50 ms seconds.
    const int first = countdown();
    auto* d = show(fresh);
    QVERIFY(d);
    QSignalSpy accepted(d, &IncomingInviteDialog::acceptInvite);
    QSignalSpy declined(d, &IncomingInviteDialog::declineInvite);
    QList<int> seen;
    // One tick per event-loop pass at most: once shown, polling between passes sees each value.
    while (!dlg_.isNull()) {
        const int now = countdown();
        // Records only changes, so seen holds the sequence of distinct values shown.
        if (now >= 0 && (seen.isEmpty() || seen.last() != now))
            seen << now;
        QTest::qWait(1);
    }
    QString shown;
    for (int v : seen)
        shown += QString::number(v) + QLatin1Char('|');
    // The count starts at 60 before the window shows, ends at 1 before closing, and falls by
    // exactly one at each step. The first value seen may be below 60 when showing took several
    // ticks.
    QCOMPARE(first, 60);
    QVERIFY2(!seen.isEmpty() && seen.first() <= 60 && seen.last() == 1, qPrintable(shown));
    for (int i = 1; i < seen.size(); ++i)
        QVERIFY2(seen.at(i) == seen.at(i - 1) - 1, qPrintable(shown));
    // Expiring sends neither answer.
    QCOMPARE(accepted.size() + declined.size(), 0);
}

// ---- Invite dialog ----

void TestWorkDialogs::inviteDialogListsColleagues() {
    // "&", "#" and a blank would end or cut the query value if not encoded.
    QVERIFY(openInvite(QStringLiteral("a&b #c")));
    DesktopFixture::screenshot(QStringLiteral("invite-colleagues"));
    QTreeWidget* tree = colleagues();
    QCOMPARE(tree->topLevelItemCount(), 2);  // everybody but opB with an id
    QCOMPARE(tree->topLevelItem(0)->text(0), QStringLiteral("A"));
    QCOMPARE(tree->topLevelItem(1)->text(0), QStringLiteral("<i>C</i>"));
    QCOMPARE(tree->topLevelItem(0)->text(2), QStringLiteral("离线"));
    // An offline colleague gets the offline text in a fixed color. The account id is kept as the
    // item's UserRole data, and it later fills account_ids.
    QCOMPARE(tree->topLevelItem(0)->foreground(2).color(), QColor(0x94A3B8));
    QCOMPARE(tree->topLevelItem(0)->checkState(0), Qt::Unchecked);
    QCOMPARE(tree->topLevelItem(0)->data(0, Qt::UserRole).toDouble(), 1.0);
    QCOMPARE(result(), QString());
    QList<QJsonObject> gets;
    for (const QJsonValue& v : server_.requests()) {
        if (v.toObject().value("path").toString().startsWith("/api/v1/ctrl/colleagues"))
            gets << v.toObject();
    }
    QCOMPARE(gets.size(), 1);
    // The device id is percent-encoded in the query and decodes back exactly.
    QCOMPARE(gets.at(0).value("path").toString(),
             QStringLiteral("/api/v1/ctrl/colleagues?device_id=a%26b%20%23c"));
    QCOMPARE(QUrlQuery(QUrl(gets.at(0).value("path").toString()).query())
                 .queryItemValue("device_id", QUrl::FullyDecoded),
             QStringLiteral("a&b #c"));
}

// Rows with a repeated id keep the first. An empty list or a failed load puts a message in the
// result label, with the server's markup kept as literal text.
void TestWorkDialogs::inviteDialogListReplies_data() {
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("result");
    QTest::newRow("duplicate ids keep the first")
        << QJsonObject{{"status", 200},
                       {"json", QJsonArray{QJsonObject{{"id", 4}, {"name", "甲"}, {"online", true}},
                                           QJsonObject{{"id", 5}, {"name", "乙"}},
                                           QJsonObject{{"id", 4}, {"name", "丙"}}}}}
        << QStringList{"甲", "乙"} << QString();
    QTest::newRow("nobody") << QJsonObject{{"status", 200}, {"json", QJsonArray()}} << QStringList()
                            << "没有可邀请的同事,可直接生成邀请码";
    QTest::newRow("failed") << QJsonObject{{"status", 500},
                                           {"json", QJsonObject{{"error", "<b>坏了</b>"}}}}
                            << QStringList() << "加载失败:<b>坏了</b>";
}

void TestWorkDialogs::inviteDialogListReplies() {
    QFETCH(QJsonObject, reply);
    QFETCH(QStringList, rows);
    QFETCH(QString, result);
    // The canned reply is matched on method and path and replaces the server's normal colleague
    // list.
    reply.insert("method", "GET");
    reply.insert("path", "/api/v1/ctrl/colleagues");
    server_.controlPost("/test/reply", reply);
    QVERIFY(openInvite());
    QStringList names;
    for (int i = 0; i < colleagues()->topLevelItemCount(); ++i)
        names << colleagues()->topLevelItem(i)->text(0);
    QCOMPARE(names, rows);
    QCOMPARE(this->result(), result);
    QCOMPARE(dlg_->findChild<QLabel*>("resultLabel")->textFormat(), Qt::PlainText);
    // The send button stays enabled after every kind of load, so a code can still be made.
    QVERIFY(button("发送邀请 / 生成邀请码")->isEnabled());
}

// With nobody ticked, the send makes one POST with empty account_ids and the default view mode.
// The server's six-character code is shown in rich text with the mode, and one log line is
// emitted.
void TestWorkDialogs::inviteDialogCodeWhenNobodyIsTicked() {
    auto* d = openInvite();
    QVERIFY(d);
    QSignalSpy log(d, &InviteDialog::logLine);
    QVERIFY(BrowserDriver::clickButton(d, "发送邀请 / 生成邀请码"));
    QTRY_VERIFY_WITH_TIMEOUT(result().startsWith(QStringLiteral("邀请码:")), kWaitMs);
    DesktopFixture::screenshot(QStringLiteral("invite-code"));
    const QList<QJsonObject> posts = requestsTo("/api/v1/ctrl/invites");
    QCOMPARE(posts.size(), 1);
    QCOMPARE(
        body(posts.at(0)),
        (QJsonObject{{"device_id", "123456789"}, {"mode", "view"}, {"account_ids", QJsonArray()}}));
    const QJsonObject invites = server_.controlGet("/test/state").value("invites").toObject();
    QCOMPARE(invites.size(), 1);
    // Takes the code from the server's stored invite, so the shown code is checked against the
    // server's record.
    const QString code = invites.begin()->toObject().value("code").toString();
    QCOMPARE(code.size(), 6);
    QCOMPARE(result(),
             QStringLiteral("邀请码:<b style='font-size:18pt'>%1</b>(仅查看,对方在识别码框输入)")
                 .arg(code));
    QCOMPARE(log.size(), 1);
    QCOMPARE(log.at(0).at(0).toString(), QStringLiteral("🤝 生成邀请码(仅查看)"));
}

void TestWorkDialogs::inviteDialogPushesToTicked() {
    auto* d = openInvite();
    QVERIFY(d);
    QSignalSpy log(d, &InviteDialog::logLine);
    // Ticking A and C puts their ids, 1 and 3, in account_ids in list order.
    QVERIFY(tick("A"));
    QVERIFY(tick("<i>C</i>"));
    QRadioButton* control = nullptr;
    for (auto* r : d->findChildren<QRadioButton*>()) {
        if (r->text() == QStringLiteral("可控制"))
            control = r;
    }
    // Clicks near the radio's left edge at mid-height, then waits for it to read checked.
    QVERIFY(BrowserDriver::click(control, QPoint(8, control->height() / 2)));
    QTRY_VERIFY_WITH_TIMEOUT(control->isChecked(), kWaitMs);
    QVERIFY(BrowserDriver::clickButton(d, "发送邀请 / 生成邀请码"));
    QTRY_VERIFY_WITH_TIMEOUT(result().startsWith(QStringLiteral("已邀请:")), kWaitMs);
    DesktopFixture::screenshot(QStringLiteral("invite-sent"));
    QCOMPARE(
        body(requestsTo("/api/v1/ctrl/invites").at(0)),
        (QJsonObject{
            {"device_id", "123456789"}, {"mode", "control"}, {"account_ids", QJsonArray{1, 3}}}));
    // Nobody is online here: each name carries "(离线)"; markup stays text.
    QCOMPARE(result(), QStringLiteral("已邀请:A(离线)、<i>C</i>(离线)"));
    QCOMPARE(dlg_->findChild<QLabel*>("resultLabel")->textFormat(), Qt::PlainText);
    QCOMPARE(log.at(0).at(0).toString(),
             QStringLiteral("🤝 已邀请 A(离线),<i>C</i>(离线)(远程控制)"));
    // The ticks stay after a successful send.
    QCOMPARE(colleagues()->topLevelItem(0)->checkState(0), Qt::Checked);
}

void TestWorkDialogs::inviteDialogSendReplies_data() {
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QString>("result");
    QTest::addColumn<Qt::TextFormat>("format");
    // A failed send shows the server's error as plain text. A 200 with neither code nor names
    // shows the bare prefix. A returned code is escaped and shown in rich text with the mode.
    QTest::newRow("failed") << QJsonObject{{"status", 403},
                                           {"json", QJsonObject{{"error", "<i>无权</i>"}}}}
                            << "邀请失败:<i>无权</i>" << Qt::PlainText;
    QTest::newRow("neither code nor names")
        << QJsonObject{{"status", 200}, {"json", QJsonObject()}} << "已邀请:" << Qt::PlainText;
    QTest::newRow("code with markup")
        << QJsonObject{{"status", 200}, {"json", QJsonObject{{"code", "<i>1</i>"}}}}
        << "邀请码:<b style='font-size:18pt'>&lt;i&gt;1&lt;/i&gt;</b>(远程控制,对方在识别码框输入)"
        << Qt::RichText;
}

void TestWorkDialogs::inviteDialogSendReplies() {
    QFETCH(QJsonObject, reply);
    QFETCH(QString, result);
    QFETCH(Qt::TextFormat, format);
    reply.insert("method", "POST");
    reply.insert("path", "/api/v1/ctrl/invites");
    server_.controlPost("/test/reply", reply);
    auto* d = openInvite();
    QVERIFY(d);
    QVERIFY(tick("A"));
    QRadioButton* control = nullptr;
    for (auto* r : d->findChildren<QRadioButton*>()) {
        if (r->text() == QStringLiteral("可控制"))
            control = r;
    }
    QVERIFY(BrowserDriver::click(control, QPoint(8, control->height() / 2)));
    QTRY_VERIFY_WITH_TIMEOUT(control->isChecked(), kWaitMs);
    QVERIFY(BrowserDriver::clickButton(d, "发送邀请 / 生成邀请码"));
    // The reply arrives asynchronously, so the result label is polled until it matches.
    QTRY_COMPARE_WITH_TIMEOUT(this->result(), result, kWaitMs);
    QCOMPARE(dlg_->findChild<QLabel*>("resultLabel")->textFormat(), format);
    // The ticks and the rights stay for another try.
    QCOMPARE(colleagues()->topLevelItem(0)->checkState(0), Qt::Checked);
    QVERIFY(control->isChecked());
    QVERIFY(button("发送邀请 / 生成邀请码")->isEnabled());
}

VEXORA_TEST_DESKTOP_MAIN(TestWorkDialogs)
#include "tst_WorkDialogs.moc"
