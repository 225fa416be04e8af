// The enrolled agent window in this process on a private X desktop against
// the test server: the self-poll and its settings sync (a real tray for the
// tray switch), and the log upload by server request, by hand and offline.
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

// Every wait in this file uses the same limit as ServicesDesk, so a slow desktop or server fails
// all cases alike rather than only some.
constexpr int kWaitMs = ServicesDesk::kWaitMs;
// The largest tail a log upload should carry, 3.5 × 1024 × 1024 bytes. It is smaller than the 5
// MiB log that logUploadSendsTheTail builds, so that case must see the log cut.
constexpr qint64 kTailBytes = 3670016;

}  // namespace

// All cases share one ServicesDesk: the server and desktop start once in initTestCase, and cleanup
// resets the desk after each case.
class TestAgentSelfPoll : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY2(desk_.start(), qPrintable(desk_.server.error())); }
    void cleanup() { desk_.cleanup(); }
    void selfPollSyncsSettings_data();
    void selfPollSyncsSettings();
    void serverShowsTheHiddenTrayAgain();
    void wantLogUploadsOncePerPoll();
    void logUploadSendsTheTail();
    void logAfterASessionHoldsNoSecret();
    void aboutBeforeEnrolmentSendsNothing();
    void offlineUploadLogsTheError();

private:
    ServicesDesk desk_;
};

// Each row gives the HTTP status and body that agent/self answers with, and the four settings
// expected after one poll. logLine is the failure line the agent log must gain; when it is empty,
// no such line may appear.
void TestAgentSelfPoll::selfPollSyncsSettings_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QJsonValue>("reply");
    QTest::addColumn<QStringList>("after");  // name, category, café, password
    QTest::addColumn<QString>("logLine");
    // The values the rows treat as the enrolled starting state. Rows that expect these exact
    // values expect nothing to change.
    const QStringList before{"前台-01", "cashier", "一号店", AgentDesk::kPassword};
    QTest::newRow("four changed") << 200
                                  << QJsonValue(QJsonObject{{"name", "前台-02"},
                                                            {"category", "server"},
                                                            {"cafe_name", "二号店"},
                                                            {"fixed_password", "New-Pw-9"}})
                                  << QStringList{"前台-02", "server", "二号店", "New-Pw-9"} << "";
    QTest::newRow("equal values") << 200
                                  << QJsonValue(
                                         QJsonObject{{"name", "前台-01"},
                                                     {"category", "cashier"},
                                                     {"cafe_name", "一号店"},
                                                     {"fixed_password", AgentDesk::kPassword},
                                                     {"hide_tray", false}})
                                  << before << "";
    QTest::newRow("category only")
        << 200 << QJsonValue(QJsonObject{{"category", "server"}})
        << QStringList{"前台-01", "server", "一号店", AgentDesk::kPassword} << "";
    // An empty password is not applied, so the old password stays.
    QTest::newRow("empty password kept")
        << 200 << QJsonValue(QJsonObject{{"fixed_password", ""}}) << before << "";
    // A password sent as a number rather than a string is skipped.
    QTest::newRow("numeric password ignored")
        << 200 << QJsonValue(QJsonObject{{"fixed_password", 12}}) << before << "";
    // A body that is a JSON array, not an object, changes nothing even though its element has a
    // name.
    QTest::newRow("array body") << 200 << QJsonValue(QJsonArray{QJsonObject{{"name", "x"}}})
                                << before << "";
    // An expired login changes nothing and logs the agent/self failure with the server's reason.
    QTest::newRow("401") << 401 << QJsonValue(QJsonObject{{"name", "x"}}) << before
                         << "⚠ agent/self 失败: 登录已过期，请重新登录";
    // Markup in the name is stored exactly as sent; the label check further down requires plain
    // text, so the tags show literally.
    QTest::newRow("markup name") << 200 << QJsonValue(QJsonObject{{"name", "<b>前台</b>"}})
                                 << QStringList{"<b>前台</b>", "cashier", "一号店",
                                                AgentDesk::kPassword}
                                 << "";
}

void TestAgentSelfPoll::selfPollSyncsSettings() {
    QFETCH(int, status);
    QFETCH(QJsonValue, reply);
    QFETCH(QStringList, after);
    QFETCH(QString, logLine);
    AgentWindow* w = desk_.openWindow();
    QVERIFY(w);
    // The ini is made world-readable (0644) first. The case can then tell whether the agent
    // rewrote it as owner-only (0600), which must happen only when a value changed.
    const QString ini = settings().fileName();
    QVERIFY(QFile::setPermissions(
        ini, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    // Content and modification time are kept so the rows that change nothing can prove the file
    // was not even rewritten.
    const QByteArray iniBefore = AgentDesk::readFile(ini);
    const QDateTime mtimeBefore = QFileInfo(ini).lastModified();
    // For example, "empty password kept" expects the starting values, so changed is false and the
    // untouched branch runs.
    const bool changed = after != QStringList{"前台-01", "cashier", "一号店", AgentDesk::kPassword};
    QVERIFY(canReply(desk_.server, "GET", "/api/v1/agent/self", status, reply));
    // Only log text added after this point is searched, so lines from earlier cases cannot satisfy
    // or fail the check.
    const qsizetype logBefore = logText().size();

    QVERIFY(desk_.settled([w] { w->pollSelf(); }));
    DesktopFixture::screenshot(QStringLiteral("self-%1").arg(QTest::currentDataTag()));
    // Exactly one request per poll: the agent must not retry or poll twice.
    QCOMPARE(requestsTo(desk_.server, "GET", "/api/v1/agent/self").size(), 1);
    const QStringList now{settings().value("Agent/DeviceName").toString(),
                          settings().value("Agent/Category").toString(),
                          settings().value("Agent/CafeName").toString(),
                          settings().value("Agent/FixedPassword").toString()};
    QCOMPARE(now, after);
    if (changed) {
        QCOMPARE(fileMode(ini), 0600);
        QSettings onDisk(ini, QSettings::IniFormat);
        QCOMPARE(onDisk.value("Agent/FixedPassword").toString(), after.at(3));
        QCOMPARE(onDisk.value("Agent/DeviceName").toString(), after.at(0));
    } else {
        // Untouched: not rewritten, not even made private.
        QCOMPARE(AgentDesk::readFile(ini), iniBefore);
        QCOMPARE(QFileInfo(ini).lastModified(), mtimeBefore);
        QCOMPARE(fileMode(ini), 0644);
    }
    // Any category other than "server" shows as 办公电脑. With "four changed" the label must read
    // 企业:二号店    设备:前台-02(服务器).
    const QString category = after.at(1) == QLatin1String("server") ? QStringLiteral("服务器")
                                                                    : QStringLiteral("办公电脑");
    QCOMPARE(w->infoLabel->text(),
             QStringLiteral("企业:%1    设备:%2(%3)").arg(after.at(2), after.at(0), category));
    QCOMPARE(w->infoLabel->textFormat(), Qt::PlainText);
    QCOMPARE(w->passwordEdit->text(), after.at(3));
    // No row turns the tray off. Only "equal values" sends hide_tray, and it sends false.
    QVERIFY(!w->hideTray);
    const QString added = logText().mid(logBefore);
    if (!logLine.isEmpty())
        QVERIFY(added.contains(logLine));
    else
        QVERIFY2(!added.contains(QStringLiteral("⚠ agent/self 失败")), qPrintable(added));
}

void TestAgentSelfPoll::serverShowsTheHiddenTrayAgain() {
    QVERIFY(desk_.startTray());
    // The server state makes agent/self report hide_tray true for this device, so the window
    // opened right after starts hidden.
    const QJsonObject hidden{{AgentDesk::kDeviceId, QJsonObject{{"hide_tray", true}}}};
    desk_.server.controlPost("/test/state", {{"agent_self", hidden}});
    AgentWindow* w = desk_.openWindow(true);
    QVERIFY(w);
    QVERIFY(w->hideTray);
    // Clearing the state only changes what the next reply holds. The two checks below show that
    // nothing becomes visible until a poll reads it.
    desk_.server.controlPost("/test/state", {{"agent_self", QJsonObject()}});
    QVERIFY(!w->isVisible());
    QVERIFY(!w->trayIcon || !w->trayIcon->isVisible());

    // A reply without "hide_tray" counts as false.
    QVERIFY(desk_.settled([w] { w->pollSelf(); }));
    QVERIFY(!w->hideTray);
    QVERIFY(w->trayIcon && w->trayIcon->isVisible());
    QCOMPARE(settings().value("Agent/HideTray").toBool(), false);
    QVERIFY(logText().contains(QStringLiteral("服务器允许显示托盘")));
    // The icon is embedded in the running tray.
    QWidget* icon = nullptr;
    // Polls the top-level widgets until a visible one of that class exists, which shows that the
    // tray icon was really shown on the desktop tray, not only flagged visible.
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (QWidget* t : QApplication::topLevelWidgets()) {
                if (t->inherits("QSystemTrayIconSys") && t->isVisible())
                    icon = t;
            }
            return icon != nullptr;
        },
        kWaitMs));
    DesktopFixture::screenshot("selfpoll-tray-shown");

    // Setting the flag again and polling hides the icon, saves the setting and logs the request,
    // so both directions are covered.
    desk_.server.controlPost("/test/state", {{"agent_self", hidden}});
    QVERIFY(desk_.settled([w] { w->pollSelf(); }));
    QVERIFY(w->hideTray);
    QVERIFY(!w->trayIcon->isVisible());
    QCOMPARE(settings().value("Agent/HideTray").toBool(), true);
    QVERIFY(logText().contains(QStringLiteral("服务器要求隐藏托盘")));
}

void TestAgentSelfPoll::wantLogUploadsOncePerPoll() {
    AgentWindow* w = desk_.openWindow();
    QVERIFY(w);
    // want_log stays set on the server between polls, so each poll should upload again.
    desk_.server.controlPost(
        "/test/state",
        {{"agent_self", QJsonObject{{AgentDesk::kDeviceId, QJsonObject{{"want_log", true}}}}}});
    const int before = agentLogs(desk_.server).size();
    QVERIFY(desk_.settled([w] { w->pollSelf(); }, 2));
    QVERIFY(desk_.settled([w] { w->pollSelf(); }, 2));
    // Two polls give exactly two uploads and two log lines tagged as a server request: one per
    // poll, none repeated.
    QCOMPARE(agentLogs(desk_.server).size(), before + 2);
    QCOMPARE(logText().count(QStringLiteral("📤 上传日志(服务器请求,")), 2);
    QCOMPARE(agentLogs(desk_.server).last().toObject().value("device_id").toString(),
             QString(AgentDesk::kDeviceId));
}

// From the tray menu with the window hidden: the dialog, the request, the
// banner through the ticket's life as the server moves it on.
namespace {

// What the upload should carry: the log as it stood before the upload line,
// its last bytes from a line start.
QByteArray expectedTail(const QByteArray& log, const QByteArray& uploadLine) {
    // at is the start of the last upload line. lastIndexOf('\n', at) + 1 is the start of that
    // line, so before ends just before it; if no newline precedes it, before is empty.
    const qsizetype at = log.lastIndexOf(uploadLine);
    QByteArray before = log.left(log.lastIndexOf('\n', at) + 1);
    // A log within the limit is carried whole.
    if (before.size() <= kTailBytes)
        return before;
    // Keeps the last kTailBytes and then drops the partial first line. Each line written by this
    // test has at most about 140 bytes, so the result falls between kTailBytes − 200 and
    // kTailBytes.
    before = before.right(kTailBytes);
    return before.mid(before.indexOf('\n') + 1);
}

}  // namespace

void TestAgentSelfPoll::logUploadSendsTheTail() {
    AgentWindow* w = desk_.openWindow();
    QVERIFY(w);
    {
        // 5 MiB of lines of varied length, some not ASCII, appended as the logger does.
        QFile log(logFilePath());
        QVERIFY(log.open(QIODevice::Append));
        QByteArray chunk;
        // The condition counts both what the file already holds and the unwritten chunk, so the
        // log ends just over 5 MiB however long it was before.
        for (int i = 0; log.size() + chunk.size() < 5 * 1024 * 1024; ++i) {
            chunk += "[2026-01-01 00:00:00.000] 行 " + QByteArray::number(i) + ' ' +
                     QByteArray(i % 97, 'x') + '\n';
            // Chunks are flushed once they pass 64 KiB, which keeps the buffer small; the final
            // partial chunk is written after the loop.
            if (chunk.size() > 65536) {
                QVERIFY(log.write(chunk) == chunk.size());
                chunk.clear();
            }
        }
        QVERIFY(log.write(chunk) == chunk.size());
    }
    const int before = agentLogs(desk_.server).size();
    bool started = false;
    QString status;
    // The status bar is read right after uploadLogToServer returns, before the reply arrives, so
    // it must show the in-progress message.
    QVERIFY(desk_.settled([&] {
        started = w->uploadLogToServer();
        status = w->statusBar()->currentMessage();
    }));
    QVERIFY(started);
    QCOMPARE(status, QStringLiteral("正在上传日志…"));
    QCOMPARE(agentLogs(desk_.server).size(), before + 1);
    const QJsonObject upload = agentLogs(desk_.server).last().toObject();
    QCOMPARE(upload.value("content_type").toString(), QStringLiteral("text/plain; charset=utf-8"));
    const QByteArray body = logBody(upload);
    const QByteArray log = AgentDesk::readFile(logFilePath());
    // The tag 手动 marks the manual upload line, which the agent writes before it reads the tail.
    const QByteArray expected = expectedTail(log, QByteArray("📤 上传日志(手动,"));
    QVERIFY(expected.size() <= kTailBytes && expected.size() > kTailBytes - 200);
    QCOMPARE(body.size(), expected.size());
    QVERIFY(body == expected);
    // The byte count in the logged line must equal the body actually sent.
    QVERIFY(log.contains(QStringLiteral("📤 上传日志(手动,%1 字节)").arg(body.size()).toUtf8()));
    QVERIFY(log.contains("✓ 日志已上传"));
}

void TestAgentSelfPoll::logAfterASessionHoldsNoSecret() {
    AgentWindow* w = desk_.openWindow();
    QVERIFY(w);
    QVERIFY(desk_.waitOnline());
    const QString self = QString::fromLatin1(AgentDesk::kDeviceId);
    SignalPeer ctl(QStringLiteral("C00000022"));
    QVERIFY(ctl.connectTo(desk_.server));
    // A wrong password is refused first, so the refused secret also passes through the agent and
    // its log.
    ctl.send("call", AgentDesk::call(self, "wrong-secret-55", "1700000000211"));
    QCOMPARE(ctl.waitFor("call_response").value("reason").toString(),
             QStringLiteral("wrong_password"));
    ctl.send("call", AgentDesk::call(self, AgentDesk::kPassword, "1700000000212"));
    const QJsonObject answer = ctl.waitFor("call_response", [](const QJsonObject& m) {
        return m.value("call_id").toString() == QLatin1String("1700000000212");
    });
    QCOMPARE(answer.value("accepted").toBool(), true);
    // The relay token from the accepted call is kept so the check at the end can look for it in
    // the uploaded log.
    const QString relayToken = answer.value("relay").toObject().value("token").toString();
    QVERIFY(!relayToken.isEmpty());
    // The session must really start and end before the upload, so the log covers a whole session.
    QTRY_VERIFY_WITH_TIMEOUT(w->controlled, kWaitMs);
    ctl.send("bye", {{"to", self}, {"call_id", "1700000000212"}, {"reason", "controller_closed"}});
    QTRY_VERIFY_WITH_TIMEOUT(!w->controlled, kWaitMs);

    const int before = agentLogs(desk_.server).size();
    QVERIFY(desk_.settled([w] { QVERIFY(w->uploadLogToServer()); }));
    QCOMPARE(agentLogs(desk_.server).size(), before + 1);
    const QByteArray body = logBody(agentLogs(desk_.server).last());
    // The call id shows that the session was logged, which makes the absence of each secret below
    // meaningful.
    QVERIFY(body.contains("1700000000212"));
    for (const QString& secret : {QString(AgentDesk::kPassword), ServicesDesk::kToken,
                                  QStringLiteral("wrong-secret-55"), relayToken})
        QVERIFY2(!body.contains(secret.toUtf8()), qPrintable(secret));
}

void TestAgentSelfPoll::aboutBeforeEnrolmentSendsNothing() {
    // The window is built directly with no enrolment, bypassing openWindow, so the agent has no
    // device id to upload under.
    desk_.window = std::make_unique<AgentWindow>();
    AgentWindow* w = desk_.window.get();
    w->start();
    QVERIFY(QTest::qWaitForWindowExposed(w, kWaitMs));
    const int before = agentLogs(desk_.server).size();
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    // The frameless dialog may still be settling when the first click comes:
    // the click is made again while no box answers it.
    const auto uploadButton = [] {
        auto* about = DialogScript::modal<AboutDialog>();
        QPushButton* upload = nullptr;
        for (QPushButton* b : about ? about->findChildren<QPushButton*>() : QList<QPushButton*>()) {
            if (b->text() == QStringLiteral("上传日志"))
                upload = b;
        }
        return upload;
    };
    // With ticks++ % 30, the Upload button is clicked on the first tick and then on every
    // thirtieth, until a message box answers.
    int ticks = 0;
    const std::function<bool()> answer = DialogScript::answerBox(&text, &format);
    DialogScript script({[&] {
                             if (answer())
                                 return true;
                             QPushButton* upload = uploadButton();
                             if (upload && ticks++ % 30 == 0) {
                                 DesktopFixture::screenshot("about-1-dialog");
                                 DialogScript::rawClick(upload);
                             }
                             return false;
                         },
                         [&] {
                             if (auto* about = DialogScript::modal<AboutDialog>())
                                 about->reject();
                             return true;
                         }});
    QPushButton* aboutButton = nullptr;
    for (QPushButton* b : w->statusBar()->findChildren<QPushButton*>()) {
        if (b->text() == QStringLiteral("关于"))
            aboutButton = b;
    }
    QVERIFY(aboutButton);
    QVERIFY(AgentDesk::click(aboutButton));
    QVERIFY(QTest::qWaitFor([&] { return script.done(); }, kWaitMs));
    QCOMPARE(text, QStringLiteral("还没加入企业,无法上传日志"));
    // Waits half a second so that an upload sent late would still reach the server before the
    // count is compared.
    QTest::qWait(500);
    QCOMPARE(agentLogs(desk_.server).size(), before);
    // The agent must not even start an empty manual upload.
    QVERIFY(!logText().contains(QStringLiteral("📤 上传日志(手动,0")));
}

void TestAgentSelfPoll::offlineUploadLogsTheError() {
    AgentWindow* w = desk_.openWindow();
    QVERIFY(w);
    // The base URL is pointed at an address the case expects to fail, so the upload fails with a
    // network error.
    w->restClient->baseUrl = QStringLiteral("https://127.0.0.1:1");
    QVERIFY(desk_.settled([w] { w->uploadLog(QStringLiteral("手动")); }));
    const QString log = logText();
    const qsizetype at = log.lastIndexOf(QStringLiteral("⚠ 日志上传失败: 网络错误："));
    QVERIFY2(at >= 0, qPrintable(log.right(400)));
    // The newline must come more than 20 characters after the prefix starts. That means the
    // failure line carries detail beyond the bare prefix.
    QVERIFY(log.indexOf(QLatin1Char('\n'), at) > at + 20);
}

VEXORA_TEST_DESKTOP_MAIN(TestAgentSelfPoll)
#include "tst_AgentSelfPoll.moc"
