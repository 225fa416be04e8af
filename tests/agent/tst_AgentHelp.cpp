// The enrolled agent window in this process on a private X desktop with a
// real tray (trayer), driven by X input against the test server: help
// requests from the tray through the ticket's life, the ticket poll's
// replies, cancelling, and the session banner.
#include "agent/AgentWindow.h"
#include "agent/HelpDialog.h"
#include "core/App.h"
#include "core/Logger.h"
#include "core/RestClient.h"
#include "session/SessionHub.h"
#include "tests/agent/AgentDesk.h"
#include "tests/agent/DialogScript.h"
#include "tests/agent/ServicesDesk.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/FileMode.h"
#include "widgets/AboutDialog.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

using namespace vexora;
using namespace vexora::test;

namespace {

// Waits here use the same bound as the shared fixture.
constexpr int kWaitMs = ServicesDesk::kWaitMs;

}  // namespace

class TestAgentHelp : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY2(desk_.start(), qPrintable(desk_.server.error())); }
    void cleanup() { desk_.cleanup(); }
    void helpFromTheTrayFollowsTheTicket();
    void ticketPollReplies_data();
    void ticketPollReplies();
    void cancelOkAndRefused();
    void refusedHelpShowsTheServersText();
    void sessionBannerTicksAndDisconnects();

private:
    ServicesDesk desk_;
};

// Drives the whole help path through real X input. A right click on the tray icon opens the menu,
// a left click picks its help item, and the script fills and sends the dialog. Then the ticket is
// followed through handling, a second request while it is open, and closing.
void TestAgentHelp::helpFromTheTrayFollowsTheTicket() {
    QVERIFY(desk_.startTray());
    AgentWindow* w = desk_.openWindow();
    QVERIFY(w);
    // openWindow() stopped the ticket poll; it runs again here so the server's status changes
    // reach the window.
    w->ticketPollTimer->start();
    w->hide();
    QVERIFY(w->trayIcon && w->trayIcon->isVisible());
    QWidget* icon = nullptr;
    QVERIFY(QTest::qWaitFor(
        [&] {
            // The tray icon's own window is the visible top-level widget of class
            // QSystemTrayIconSys; the last one found is kept.
            for (QWidget* t : QApplication::topLevelWidgets()) {
                if (t->inherits("QSystemTrayIconSys") && t->isVisible())
                    icon = t;
            }
            return icon != nullptr;
        },
        kWaitMs));

    HelpDialog* dialog = nullptr;
    bool standsAlone = false;
    // The script's timer keeps running inside the dialog's modal loop. Each step waits for the
    // effect of the one before: an active dialog, the checked fault button, editor focus, the
    // clipboard content, then the pasted text before OK is clicked. The clipboard text carries
    // spaces at both ends; the posted description at the end is compared without them.
    DialogScript script(
        {[&] {
             dialog = DialogScript::modal<HelpDialog>();
             if (!dialog || !dialog->isActiveWindow())
                 return false;
             standsAlone = dialog->parentWidget() == nullptr;
             DesktopFixture::screenshot("help-1-dialog");
             return AgentDesk::click(dialog->group->button(2));
         },
         [&] { return dialog->group->checkedId() == 2 && AgentDesk::click(dialog->editor); },
         [&] { return dialog->editor->hasFocus() && AgentDesk::setClipboard("  无法开机 "); },
         [&] { return AgentDesk::clipboard() == QStringLiteral("  无法开机 "); },
         [&] { return DesktopFixture::key(QStringLiteral("ctrl+v")); },
         [&] {
             if (dialog->editor->toPlainText() != QStringLiteral("  无法开机 "))
                 return false;
             DesktopFixture::screenshot("help-2-filled");
             return AgentDesk::click(dialog->buttons->button(QDialogButtonBox::Ok));
         }});
    // Button 3 at 8,8 inside the icon's window opens the tray's context menu.
    QVERIFY(DesktopFixture::xdotool(
        {"mousemove", "--window", QString::number(icon->winId()), "8", "8", "click", "3"}));
    QMenu* menu = w->trayIcon->contextMenu();
    QVERIFY(QTest::qWaitFor([&] { return menu->isVisible(); }, kWaitMs));
    // The help item is expected as the menu's second action.
    QAction* help = menu->actions().at(1);
    QCOMPARE(help->text(), QStringLiteral("一键求助"));
    // --sync waits until the pointer has moved before the click.
    const QPoint at = menu->mapToGlobal(menu->actionGeometry(help).center());
    QVERIFY(DesktopFixture::xdotool(
        {"mousemove", "--sync", QString::number(at.x()), QString::number(at.y()), "click", "1"}));
    // The ticket id is set only once the POST's reply was handled, so both conditions are awaited
    // together.
    QVERIFY(QTest::qWaitFor([&] { return script.done() && w->ticketId > 0; }, kWaitMs));
    QVERIFY(standsAlone);

    // Exactly one POST is expected. Its body carries the fault of button 2 and the trimmed
    // description, and its headers carry the enrolled device id and token.
    const QList<QJsonObject> posts = requestsTo(desk_.server, "POST", "/api/v1/agent/help-tickets");
    QCOMPARE(posts.size(), 1);
    QCOMPARE(QJsonDocument::fromJson(posts.first().value("body").toString().toUtf8()).object(),
             (QJsonObject{{"fault_type", "死机黑屏"}, {"description", "无法开机"}}));
    const QJsonObject headers = posts.first().value("headers").toObject();
    QCOMPARE(headers.value("x-device-id").toString(), QString(AgentDesk::kDeviceId));
    QCOMPARE(headers.value("x-device-token").toString(), ServicesDesk::kToken);
    QCOMPARE(w->ticketStatus, QStringLiteral("waiting"));
    QCOMPARE(w->ticketFault, QStringLiteral("死机黑屏"));
    QCOMPARE(w->bannerLabel->text(), QStringLiteral("求助已发出(死机黑屏)· 等待接入…"));
    QCOMPARE(w->bannerButton->text(), QStringLiteral("取消"));
    QVERIFY(w->bannerButton->isVisibleTo(w->bannerFrame));
    QVERIFY(!w->bannerFrame->isHidden());
    const qint64 id = w->ticketId;
    QVERIFY(logText().contains(QStringLiteral("🆘 已发出求助 #%1 死机黑屏").arg(id)));
    w->showMainWindow();
    QVERIFY(QTest::qWaitForWindowExposed(w, kWaitMs));
    DesktopFixture::screenshot("help-3-waiting");

    // Taken by an operator: the 15-s poll brings it.
    QVERIFY(
        desk_.server
            .controlPost(QStringLiteral("/test/help-tickets/%1").arg(id), {{"status", "handling"}})
            .value("ok")
            .toBool());
    // The restarted poll timer brings the new status within kWaitMs.
    QTRY_COMPARE_WITH_TIMEOUT(w->ticketStatus, QStringLiteral("handling"), kWaitMs);
    QCOMPARE(w->bannerLabel->text(), QStringLiteral("求助处理中(死机黑屏)· 维护人员已接入"));
    // While handling, the banner shows no cancel button.
    QVERIFY(!w->bannerButton->isVisibleTo(w->bannerFrame));
    QVERIFY(logText().contains(QStringLiteral("🆘 求助 #%1 已被接入处理").arg(id)));
    DesktopFixture::screenshot("help-4-handling");

    // Asking again while one is open: the information box only.
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    // The request log is cleared first, so the empty POST list below covers only this second
    // request.
    DialogScript again({DialogScript::answerBox(&text, &format)});
    desk_.server.controlPost("/test/requests/clear");
    // Deferred with singleShot, so showHelpDialog() and its modal box run inside the wait loop
    // below, where the script answers the box.
    QTimer::singleShot(0, w, [w] { w->showHelpDialog(); });
    QVERIFY(QTest::qWaitFor([&] { return again.done(); }, kWaitMs));
    QCOMPARE(text, QStringLiteral("已有求助在处理中,请稍候运维接入。"));
    QVERIFY(requestsTo(desk_.server, "POST", "/api/v1/agent/help-tickets").isEmpty());

    // Closed: the banner goes.
    desk_.server.controlPost(QStringLiteral("/test/help-tickets/%1").arg(id),
                             {{"status", "closed"}});
    // Closing hides the banner and resets the id to 0 and the status to empty.
    QTRY_VERIFY_WITH_TIMEOUT(w->bannerFrame->isHidden(), kWaitMs);
    QCOMPARE(w->ticketId, 0);
    QCOMPARE(w->ticketStatus, QString());
}

// Each row gives the poll's HTTP status and JSON reply, then the expected id, status, fault,
// banner text and a log line to find; an empty log line means nothing is checked.
void TestAgentHelp::ticketPollReplies_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QJsonValue>("reply");
    QTest::addColumn<qint64>("id");
    QTest::addColumn<QString>("ticketStatus");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("banner");  // empty: hidden
    QTest::addColumn<QString>("logLine");
    const QString waiting = QStringLiteral("求助已发出(死机黑屏)· 等待接入…");
    auto ticket = [](const QJsonValue& id, const char* status, const char* fault) {
        return QJsonValue(QJsonObject{
            {"ticket", QJsonObject{{"id", id}, {"status", status}, {"fault_type", fault}}}});
    };
    // Same status: id and fault taken, the banner not redrawn.
    QTest::newRow("same status") << 200 << ticket(8, "waiting", "外设不灵") << qint64(8)
                                 << "waiting"
                                 << "外设不灵" << waiting << "";
    QTest::newRow("handling") << 200 << ticket(8, "handling", "外设不灵") << qint64(8) << "handling"
                              << "外设不灵"
                              << "求助处理中(外设不灵)· 维护人员已接入"
                              << "🆘 求助 #8 已被接入处理";
    // 1e300 does not fit the id, so the id becomes 0 while status and fault are taken, and the log
    // line shows #0.
    QTest::newRow("id 1e300 counts as absent")
        << 200 << ticket(1e300, "handling", "死机黑屏") << qint64(0) << "handling"
        << "死机黑屏"
        << "求助处理中(死机黑屏)· 维护人员已接入"
        << "🆘 求助 #0 已被接入处理";
    // Markup in the fault is shown as plain text; the textFormat check in ticketPollReplies covers
    // it.
    QTest::newRow("markup fault") << 200 << ticket(9, "handling", "<i>蓝屏</i>") << qint64(9)
                                  << "handling"
                                  << "<i>蓝屏</i>"
                                  << "求助处理中(<i>蓝屏</i>)· 维护人员已接入"
                                  << "";
    // A closed ticket clears id and status and hides the banner.
    QTest::newRow("closed") << 200 << ticket(7, "closed", "死机黑屏") << qint64(0) << ""
                            << "死机黑屏"
                            << ""
                            << "";
    // A null ticket ends it the same way; the fault keeps its earlier value.
    QTest::newRow("null") << 200 << QJsonValue(QJsonObject{{"ticket", QJsonValue::Null}})
                          << qint64(0) << ""
                          << "死机黑屏"
                          << ""
                          << "";
    // A refused poll leaves the waiting ticket #7 and its banner as they were.
    QTest::newRow("refused") << 500 << QJsonValue(QJsonObject{{"error", "x"}}) << qint64(7)
                             << "waiting"
                             << "死机黑屏" << waiting << "";
}

// Starts every row from a waiting ticket #7 with its banner drawn. It serves the row's canned
// reply to one pollTicket() and waits for that single reply.
void TestAgentHelp::ticketPollReplies() {
    QFETCH(int, status);
    QFETCH(QJsonValue, reply);
    QFETCH(qint64, id);
    QFETCH(QString, ticketStatus);
    QFETCH(QString, fault);
    QFETCH(QString, banner);
    QFETCH(QString, logLine);
    AgentWindow* w = desk_.openWindow();
    QVERIFY(w);
    w->ticketId = 7;
    w->ticketStatus = QStringLiteral("waiting");
    w->ticketFault = QStringLiteral("死机黑屏");
    w->updateBanner();
    QVERIFY(canReply(desk_.server, "GET", "/api/v1/agent/help-tickets/current", status, reply));
    QVERIFY(desk_.settled([w] { w->pollTicket(); }));
    DesktopFixture::screenshot(QStringLiteral("ticket-%1").arg(QTest::currentDataTag()));
    QCOMPARE(w->ticketId, id);
    QCOMPARE(w->ticketStatus, ticketStatus);
    QCOMPARE(w->ticketFault, fault);
    QCOMPARE(w->bannerFrame->isHidden(), banner.isEmpty());
    if (!banner.isEmpty())
        QCOMPARE(w->bannerLabel->text(), banner);
    QCOMPARE(w->bannerLabel->textFormat(), Qt::PlainText);
    if (!logLine.isEmpty())
        QVERIFY(logText().contains(logLine));
}

void TestAgentHelp::cancelOkAndRefused() {
    AgentWindow* w = desk_.openWindow();
    QVERIFY(w);
    bool created = false;
    // Posts a ticket straight through the window's REST client and then polls, so the window
    // learns of it. The lambda is false when either reply times out or the POST was not ok.
    const auto create = [&] {
        created = false;
        const bool posted = desk_.settled([&] {
            w->restClient->postJson("/api/v1/agent/help-tickets",
                                    {{"fault_type", "其他"}, {"description", ""}}, w,
                                    [&](const RestReply& r) { created = r.ok; });
        });
        return posted && created && desk_.settled([w] { w->pollTicket(); });
    };
    QVERIFY(create());
    QCOMPARE(w->ticketStatus, QStringLiteral("waiting"));
    const qint64 first = w->ticketId;
    QVERIFY(first > 0);
    QVERIFY(AgentDesk::click(w->bannerButton));
    QTRY_VERIFY_WITH_TIMEOUT(w->bannerFrame->isHidden(), kWaitMs);
    QCOMPARE(w->ticketId, 0);
    QVERIFY(logText().contains(QStringLiteral("已取消求助 #%1").arg(first)));
    QCOMPARE(requestsTo(desk_.server, "POST",
                        QStringLiteral("/api/v1/agent/help-tickets/%1/cancel").arg(first))
                 .size(),
             1);

    // Taken on the server before the agent heard of it: the cancel is refused.
    QVERIFY(create());
    const qint64 second = w->ticketId;
    desk_.server.controlPost(QStringLiteral("/test/help-tickets/%1").arg(second),
                             {{"status", "handling"}});
    // settled() waits for the cancel reply before the window's state is compared.
    QVERIFY(desk_.settled([w] { QVERIFY(AgentDesk::click(w->bannerButton)); }));
    DesktopFixture::screenshot("cancel-refused");
    QVERIFY(logText().contains(QStringLiteral("⚠ 取消求助失败: 求助已被接入,无法取消")));
    QCOMPARE(w->ticketId, second);
    QCOMPARE(w->ticketStatus, QStringLiteral("waiting"));
    QVERIFY(!w->bannerFrame->isHidden());
    QVERIFY(w->bannerButton->isVisible());
    QCOMPARE(w->bannerButton->text(), QStringLiteral("取消"));
}

// The server refuses the POST with markup in its error. The script sends the dialog with its
// default choice and then records the message box. The box must show the error as plain text, no
// ticket may remain, and the body must carry the default fault with an empty description.
void TestAgentHelp::refusedHelpShowsTheServersText() {
    AgentWindow* w = desk_.openWindow();
    QVERIFY(w);
    QVERIFY(canReply(desk_.server, "POST", "/api/v1/agent/help-tickets", 503,
                     QJsonObject{{"error", "<b>维护中</b>"}}));
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    DialogScript script({[&] {
                             auto* dialog = DialogScript::modal<HelpDialog>();
                             return dialog && dialog->isActiveWindow() &&
                                    AgentDesk::click(dialog->buttons->button(QDialogButtonBox::Ok));
                         },
                         DialogScript::answerBox(&text, &format)});
    QPushButton* help = nullptr;
    // Finds the window's help button by its text; the last match is kept.
    for (QPushButton* b : w->findChildren<QPushButton*>()) {
        if (b->text() == QStringLiteral("🆘  一键求助"))
            help = b;
    }
    QVERIFY(help);
    QVERIFY(AgentDesk::click(help));
    QVERIFY(QTest::qWaitFor([&] { return script.done(); }, kWaitMs));
    QCOMPARE(text, QStringLiteral("求助发送失败:<b>维护中</b>"));
    QCOMPARE(format, Qt::PlainText);
    QCOMPARE(w->ticketId, 0);
    QCOMPARE(w->ticketStatus, QString());
    QVERIFY(w->bannerFrame->isHidden());
    const QJsonObject body =
        QJsonDocument::fromJson(requestsTo(desk_.server, "POST", "/api/v1/agent/help-tickets")
                                    .value(0)
                                    .value("body")
                                    .toString()
                                    .toUtf8())
            .object();
    QCOMPARE(body, (QJsonObject{{"fault_type", "无法上网"}, {"description", ""}}));
}

// A controller peer calls the online window while it holds a ticket. The banner must show the
// caller's name as plain text with a running timer. Its disconnect button must end the call with
// controlled_ended, after which the window asks for its ticket again.
void TestAgentHelp::sessionBannerTicksAndDisconnects() {
    AgentWindow* w = desk_.openWindow();
    QVERIFY(w);
    QVERIFY(desk_.waitOnline());
    // A ticket held while the session runs.
    w->ticketId = 31;
    w->ticketStatus = QStringLiteral("waiting");
    w->ticketFault = QStringLiteral("软件异常");
    const QString self = QString::fromLatin1(AgentDesk::kDeviceId);
    SignalPeer ctl(QStringLiteral("C00000021"));
    QVERIFY(ctl.connectTo(desk_.server));
    ctl.send("call", AgentDesk::call(self, AgentDesk::kPassword, "1700000000201",
                                     QStringLiteral("<b>运维</b>")));
    QCOMPARE(ctl.waitFor("call_response").value("accepted").toBool(), true);
    QTRY_VERIFY_WITH_TIMEOUT(w->controlled, kWaitMs);

    // Matches the caller's name with its markup left literal and a timer still under ten seconds.
    const QRegularExpression shown(QStringLiteral("^正在被 <b>运维</b> 远程控制中    00:0\\d$"));
    QVERIFY2(shown.match(w->bannerLabel->text()).hasMatch(), qPrintable(w->bannerLabel->text()));
    QCOMPARE(w->bannerLabel->textFormat(), Qt::PlainText);
    QCOMPARE(w->bannerButton->text(), QStringLiteral("断开"));
    const QString first = w->bannerLabel->text();
    // The text changing shows the timer ticks.
    QTRY_VERIFY_WITH_TIMEOUT(w->bannerLabel->text() != first, kWaitMs);
    QVERIFY(shown.match(w->bannerLabel->text()).hasMatch());
    DesktopFixture::screenshot("session-1-banner");

    // Only the poll at the session's end can ask for the ticket now.
    w->ticketPollTimer->stop();
    // After this clear, any GET of the current ticket can only come from the poll at the session's
    // end.
    desk_.server.controlPost("/test/requests/clear");
    QVERIFY(AgentDesk::click(w->bannerButton));
    const QJsonObject bye = ctl.waitFor("bye");
    QCOMPARE(bye.value("reason").toString(), QStringLiteral("controlled_ended"));
    QCOMPARE(bye.value("call_id").toString(), QStringLiteral("1700000000201"));
    QTRY_VERIFY_WITH_TIMEOUT(!w->controlled, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(
        !requestsTo(desk_.server, "GET", "/api/v1/agent/help-tickets/current").isEmpty(), kWaitMs);
    DesktopFixture::screenshot("session-2-ended");
}

VEXORA_TEST_DESKTOP_MAIN(TestAgentHelp)
#include "tst_AgentHelp.moc"
