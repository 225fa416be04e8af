// The agent window in this process on a private X desktop, driven by real X
// input against the test server: enrolment, the register reply, calls from a
// scripted controller under the access policy, and the signalling state.
#include "agent/AgentWindow.h"
#include "core/App.h"
#include "core/CafeConfig.h"
#include "core/Logger.h"
#include "core/RestClient.h"
#include "session/SessionHub.h"
#include "tests/agent/AgentDesk.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/TestServerFixture.h"

#include <QCheckBox>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

// The default wait for a condition in these tests, and also the overall deadline of answerTo's
// repeated calls; waitOnline waits its own 60 s instead.
constexpr int kWaitMs = 30000;

// The agent's settings file inside dataDir(); the enrolment test checks its permission bits after
// the window has written the enrolment into it.
QString iniPath() {
    return dataDir() + QStringLiteral("/agent.ini");
}

// The whole agent log, read afresh on each call and decoded as UTF-8. Tests search it for expected
// lines, and also for a token or password that must never have been written.
QString logText() {
    return QString::fromUtf8(AgentDesk::readFile(logFilePath()));
}

// Searches every push button below `root`, at any depth, for one whose text matches exactly. It
// returns null when none does, so callers check the result with QVERIFY or pass it to
// AgentDesk::click.
QPushButton* buttonWithText(QWidget* root, const QString& text) {
    for (QPushButton* b : root->findChildren<QPushButton*>()) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}

// Walks the server's whole request log and keeps the last request on the register path, so the
// newest one wins when there were several. An empty object means no registration was sent since
// the log was last cleared; the empty-code check depends on that.
QJsonObject lastRegisterRequest(TestServerFixture& server) {
    QJsonObject last;
    for (const QJsonValue& v : server.requests()) {
        const QJsonObject r = v.toObject();
        if (r.value("path").toString() == QLatin1String("/api/v1/agent/register"))
            last = r;
    }
    return last;
}

// The shortened interval of the agent's polls.
constexpr int kShortPollMs = 500;

// Requests of the agent's self and help-ticket polls in the server's log.
int pollRequests(TestServerFixture& server) {
    // Each matching request adds the comparison's bool, 0 or 1, to the count. Both poll paths
    // count the same, so four requests can come from either timer or from both.
    int n = 0;
    for (const QJsonValue& v : server.requests()) {
        const QString path = v.toObject().value("path").toString();
        n += path == QLatin1String("/api/v1/agent/self") ||
             path == QLatin1String("/api/v1/agent/help-tickets/current");
    }
    return n;
}

// The close codes of `deviceId`'s signalling connections, as the server saw them.
QList<int> closeCodes(TestServerFixture& server, const QString& deviceId) {
    // Keeps the server's order of closes and drops those of other devices, so a comparison with a
    // one-element list also proves there was no second close.
    QList<int> out;
    for (const QJsonValue& v : server.controlGet("/test/ws/closes").value("closes").toArray()) {
        if (v.toObject().value("device_id").toString() == deviceId)
            out << v.toObject().value("code").toInt();
    }
    return out;
}

// Sends `call` and returns its answer. Just after the agent came back, the
// server may still take it for offline (the peers' sockets are read in any
// order): the call is then made again.
QJsonObject answerTo(SignalPeer& peer, const QJsonObject& call) {
    // Each try first clears the peer's inbox, so an error or an answer left over from an earlier
    // try is not counted again. A try waits up to 10 s. If an answer came, or nothing at all was
    // heard, the result is returned, with no retry in the silent case. If only an error came, the
    // call is sent again after 200 ms until the 30 s deadline; then an empty object is returned.
    const QString id = call.value("call_id").toString();
    QDeadlineTimer deadline(kWaitMs);
    while (!deadline.hasExpired()) {
        peer.clear();
        peer.send("call", call);
        QJsonObject answer;
        const bool heard = QTest::qWaitFor(
            [&] {
                // The last call_response with this call id wins when several arrived during the
                // wait.
                for (const QJsonObject& m : peer.receivedOf("call_response")) {
                    if (m.value("call_id").toString() == id)
                        answer = m;
                }
                return !answer.isEmpty() || !peer.receivedOf("error").isEmpty();
            },
            10000);
        // Reaching the retry needs both an error and no answer; `heard` is false only when the 10
        // s passed with neither.
        if (!answer.isEmpty() || !heard)
            return answer;
        QTest::qWait(200);
    }
    return {};
}

// Answers the next message box with `key` once it is up; the box runs its own
// event loop inside the click that opened it, so the answer comes from a timer.
// The flag is set once the answer was given.
std::shared_ptr<bool> answerNextBox(const QString& key, const QString& shot) {
    // Shared, so the flag outlives this function; the timer's lambda keeps its own copy to set
    // later, while the caller polls the other copy.
    auto answered = std::make_shared<bool>(false);
    // The timer has no parent and deletes itself with deleteLater once it has found a box. It
    // polls every 100 ms, because the box's own event loop still runs timers.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, key, shot, answered] {
        // Until a visible modal message box exists, the tick does nothing and the next tick tries
        // again.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        // Stopped before the click, since the click runs events in which a further tick would
        // otherwise try to answer the same box a second time.
        timer->stop();
        timer->deleteLater();
        // The screenshot is taken before the answer, so it shows the question still on screen.
        DesktopFixture::screenshot(shot);
        *answered = AgentDesk::click(
            box->button(key == QLatin1String("y") ? QMessageBox::Yes : QMessageBox::No));
    });
    timer->start(100);
    return answered;
}

// The next message box, once up, answered as a person would: "Return" or
// "Escape" pressed on it, or "yes" / "no" clicked. Its text and whether its
// default button is "否" are recorded; the flag is set once it was answered.
struct BoxAnswer {
    // The box's text, copied before it is answered so the caller can compare it after the box is
    // gone.
    QString text;
    // True only when the box has a default button and that button is its "No" button; a box
    // without a default gives false.
    bool defaultIsNo = false;
    bool answered = false;
};

std::shared_ptr<BoxAnswer> answerBoxWith(const QString& how, const QString& shot) {
    // Polled the same way as answerNextBox: every 100 ms, stopping itself and deleting itself once
    // a visible modal box is up.
    auto result = std::make_shared<BoxAnswer>();
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, how, shot, result] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        result->text = box->text();
        result->defaultIsNo =
            box->defaultButton() && box->defaultButton() == box->button(QMessageBox::No);
        // The box is made active first, so that key presses sent through the X server reach it and
        // not the agent window.
        DesktopFixture::activate(box);
        DesktopFixture::screenshot(shot);
        // "yes" and "no" click the matching button. Any other value is handed to
        // DesktopFixture::key as a key name such as "Return" or "Escape", so the box's default or
        // escape button decides.
        if (how == QLatin1String("yes") || how == QLatin1String("no"))
            result->answered = AgentDesk::click(
                box->button(how == QLatin1String("yes") ? QMessageBox::Yes : QMessageBox::No));
        else
            result->answered = DesktopFixture::key(how);
    });
    timer->start(100);
    return result;
}

}  // namespace

// Each test gets at most one agent window, kept in window_, against one test server that is
// started once for the whole run. cleanup closes the window and removes the Agent settings, so
// every test starts unenrolled.
class TestAgentWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    // Tests whose names end in _data supply the rows for the slot that follows them, which QTest
    // runs once per row.
    void enrolsWithTheCodeFromCafeJson();
    void typedCodeIsNormalisedAndABadCodeIsRefused();
    void failedRepliesStoreNothing_data();
    void failedRepliesStoreNothing();
    void hideTrayReadsOnlyABool_data();
    void hideTrayReadsOnlyABool();
    void callsFollowTheAccessPolicy();
    void emptyFixedPasswordNeedsTheServersWord();
    void signallingComesBackAfterAServerRestart();
    void anotherComputerWithTheSameIdIsNamed();
    void rejoinAsksAndKeepsNameAndUse();
    void questionsKeepOnReturn_data();
    void questionsKeepOnReturn();
    void rejoinDuringASessionSaysByeFirst_data();
    void rejoinDuringASessionSaysByeFirst();

private:
    // An enrolled window online, the current one.
    AgentWindow* onlineWindow();
    // Returns null when the window is not exposed within kWaitMs; callers check the pointer with
    // QVERIFY.
    std::unique_ptr<AgentWindow> startWindow();
    void closeWindow();
    bool enrol(AgentWindow* w, const QString& code);
    bool waitOnline(AgentWindow* w);

    // Shared by all tests; a test that changes its canned replies or its trust settings has them
    // reset in cleanup.
    TestServerFixture server_;
    std::unique_ptr<AgentWindow> window_;
    int calls_ = 0;
};

// The logger is opened on logFilePath() so that logText reads what the window writes. The trust
// settings carry a cafe token, which the first test expects to find typed into the code field,
// upper-cased and without its space.
void TestAgentWindow::initTestCase() {
    initApp(0, {});
    Logger::instance().open(logFilePath());
    QVERIFY2(server_.start(AgentDesk::seed()), qPrintable(server_.error()));
    server_.trustCa({{"api", server_.apiUrl()}, {"cafe_token", "ktrm 4096zp"}});
}

// The window is closed before the Agent settings are removed, because closeWindow reads the device
// id from those settings to wait for the server to drop the connection. Canned replies are cleared
// and the cafe token is put back, since some tests replace the trust settings without it.
void TestAgentWindow::cleanup() {
    closeWindow();
    settings().remove(QStringLiteral("Agent"));
    syncSettings();
    server_.controlPost("/test/reply/clear");
    server_.trustCa({{"api", server_.apiUrl()}, {"cafe_token", "ktrm 4096zp"}});
}

// The session's host window is the hub's, not a child of the agent window, and
// uses its signalling client: it goes first.
void TestAgentWindow::closeWindow() {
    // Without a window there is nothing to close. Posted deletions are flushed before the window
    // is destroyed, so objects that the hangup scheduled for deletion go first. The wait for the
    // server is skipped when no id was ever stored; otherwise a timeout only logs a warning and
    // does not fail the test.
    if (!window_)
        return;
    SessionHub* hub = window_->sessionHub;
    if (hub->inSession())
        hub->hangup(QStringLiteral("controlled_ended"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    window_.reset();
    // The next window's connection must not be mistaken for this one.
    const QString id = settings().value("Agent/DeviceId").toString();
    if (!id.isEmpty() && !QTest::qWaitFor([&] { return server_.wsClient(id).isEmpty(); }, kWaitMs))
        qWarning("the server still holds the closed connection");
}

// start() is called before the exposure wait, so whatever the window does at startup has already
// begun when this returns.
std::unique_ptr<AgentWindow> TestAgentWindow::startWindow() {
    auto w = std::make_unique<AgentWindow>();
    w->start();
    if (!QTest::qWaitForWindowExposed(w.get(), kWaitMs))
        return nullptr;
    return w;
}

// The code is set directly rather than typed. Enrolment counts as done once the stacked pages show
// page 1; it is false if the click fails or the page does not change within kWaitMs.
bool TestAgentWindow::enrol(AgentWindow* w, const QString& code) {
    w->codeEdit->setText(code);
    return AgentDesk::click(w->joinButton) &&
           QTest::qWaitFor([&] { return w->pages->currentIndex() == 1; }, kWaitMs);
}

// Waits up to 60 s, twice kWaitMs, for the online status text.
bool TestAgentWindow::waitOnline(AgentWindow* w) {
    return QTest::qWaitFor([&] { return w->statusLabel->text() == QStringLiteral("● 在线待命"); },
                           60000);
}

// The code comes from the cafe configuration and the source label names the path that
// loadCafeConfig reports. No tray icon exists before enrolment, and one click on join both
// registers and connects.
void TestAgentWindow::enrolsWithTheCodeFromCafeJson() {
    window_ = startWindow();
    AgentWindow* w = window_.get();
    QVERIFY(w);
    QString cafePath;
    loadCafeConfig(&cafePath);
    QCOMPARE(w->codeEdit->text(), QStringLiteral("KTRM4096ZP"));
    QCOMPARE(w->codeSourceLabel->text(), QStringLiteral("已从 %1 读取").arg(cafePath));
    QCOMPARE(w->pages->currentIndex(), 0);
    QCOMPARE(w->statusLabel->text(), QStringLiteral("● 未连接"));
    QVERIFY(!w->trayIcon);
    DesktopFixture::screenshot("enrol-1-setup-page");

    QVERIFY(AgentDesk::click(w->joinButton));
    QTRY_COMPARE_WITH_TIMEOUT(w->pages->currentIndex(), 1, kWaitMs);
    QVERIFY(waitOnline(w));
    DesktopFixture::screenshot("enrol-2-online");

    const QJsonObject body =
        QJsonDocument::fromJson(lastRegisterRequest(server_).value("body").toString().toUtf8())
            .object();
    // QJsonObject keeps its keys sorted, so the expected list is written in alphabetical order,
    // and the comparison proves the body holds exactly these six keys.
    QCOMPARE(body.keys(),
             (QStringList{"category", "hostname", "install_token", "name", "os", "version"}));
    QCOMPARE(body.value("install_token").toString(), QStringLiteral("KTRM4096ZP"));
    QCOMPARE(body.value("category").toString(), QStringLiteral("cashier"));
    QCOMPARE(body.value("os").toString(), QStringLiteral("linux"));
    QCOMPARE(body.value("version").toString(), QStringLiteral("1.5.15"));

    const QString token = settings().value("Agent/DeviceToken").toString();
    QVERIFY(!token.isEmpty());
    QCOMPARE(settings().value("Agent/DeviceId").toString(), QString(AgentDesk::kDeviceId));
    QCOMPARE(settings().value("Agent/FixedPassword").toString(), QString(AgentDesk::kPassword));
    QCOMPARE(settings().value("Agent/CafeName").toString(), QStringLiteral("一号店"));
    QCOMPARE(settings().value("Agent/CafeToken").toString(), QStringLiteral("KTRM4096ZP"));
    // The mask keeps the user, group and other bits and drops the owner bits, so only the user's
    // read and write may be left, meaning no access for group or others; for the folder the user's
    // execute bit is added.
    QCOMPARE(QFileInfo(iniPath()).permissions() & 0x0777, QFile::ReadUser | QFile::WriteUser);
    const QFile::Permissions dirPerms = QFileInfo(dataDir()).permissions() & 0x0777;
    QCOMPARE(dirPerms, QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);

    // The token that the agent says hello with is the one stored in the settings, and the REST
    // client holds the same one.
    const QJsonObject hello = server_.wsClient(AgentDesk::kDeviceId).value("hello").toObject();
    QCOMPARE(hello.value("device_id").toString(), QString(AgentDesk::kDeviceId));
    QCOMPARE(hello.value("token").toString(), token);
    QCOMPARE(w->restClient->deviceToken, token);

    // The nine-digit id is shown in groups of three, while the copy button below puts the
    // ungrouped id on the clipboard.
    QCOMPARE(w->deviceIdLabel->text(), QStringLiteral("123 456 789"));
    QVERIFY(w->infoLabel->text().startsWith(QStringLiteral("企业:一号店    设备:")));
    QCOMPARE(w->passwordEdit->echoMode(), QLineEdit::Password);
    QVERIFY(AgentDesk::click(buttonWithText(w->pages->widget(1), QStringLiteral("复制"))));
    QTRY_COMPARE_WITH_TIMEOUT(AgentDesk::clipboard(), QString(AgentDesk::kDeviceId), kWaitMs);
    QVERIFY(AgentDesk::click(w->passwordToggleButton));
    QTRY_COMPARE(w->passwordEdit->echoMode(), QLineEdit::Normal);
    QCOMPARE(w->passwordToggleButton->text(), QStringLiteral("隐藏"));
    DesktopFixture::screenshot("enrol-3-password-shown");

    // The success line names the id and the cafe, and the log never holds the token or the fixed
    // password.
    const QString log = logText();
    QVERIFY(log.contains(QStringLiteral("✓ 注册成功 device_id=123456789 企业=一号店")));
    QVERIFY(!log.contains(token));
    QVERIFY(!log.contains(QString(AgentDesk::kPassword)));
}

void TestAgentWindow::typedCodeIsNormalisedAndABadCodeIsRefused() {
    // Trusted without a cafe token, so the window finds no code and asks for one.
    server_.trustCa({{"api", server_.apiUrl()}});
    window_ = startWindow();
    AgentWindow* w = window_.get();
    QVERIFY(w);
    QCOMPARE(w->codeEdit->text(), QString());
    QCOMPARE(w->codeSourceLabel->text(), QStringLiteral("未找到部署码文件,请手动输入"));
    QVERIFY(logText().contains(QStringLiteral("未注册,进入首次设置页(部署码未找到)")));

    QVERIFY(AgentDesk::click(w->codeEdit));
    QTRY_VERIFY(w->codeEdit->hasFocus());
    // Typed " kt rm40" and pasted "\t96zp\n" add up to "KTRM4096ZP": spaces, tab and newline are
    // dropped, letters are upper-cased, and the cursor ends at position 10, after all ten
    // characters.
    QVERIFY(DesktopFixture::type(QStringLiteral(" kt rm40")));
    QVERIFY(AgentDesk::setClipboard("\t96zp\n"));
    QTRY_COMPARE_WITH_TIMEOUT(AgentDesk::clipboard(), QStringLiteral("\t96zp\n"), kWaitMs);
    QVERIFY(DesktopFixture::key(QStringLiteral("ctrl+v")));
    QTRY_COMPARE_WITH_TIMEOUT(w->codeEdit->text(), QStringLiteral("KTRM4096ZP"), kWaitMs);
    QCOMPARE(w->codeEdit->cursorPosition(), 10);
    DesktopFixture::screenshot("code-1-normalised");

    // Select-all followed by typing replaces the whole code, so "nope nope" becomes "NOPENOPE".
    QVERIFY(DesktopFixture::key(QStringLiteral("ctrl+a")));
    QVERIFY(DesktopFixture::type(QStringLiteral("nope nope")));
    QTRY_COMPARE(w->codeEdit->text(), QStringLiteral("NOPENOPE"));
    QVERIFY(AgentDesk::click(w->joinButton));
    QTRY_COMPARE_WITH_TIMEOUT(w->setupErrorLabel->text(), QStringLiteral("部署码无效或已停用"),
                              kWaitMs);
    DesktopFixture::screenshot("code-2-refused");
    // The refusal was about that code: correcting it takes the red line away.
    QVERIFY(AgentDesk::click(w->codeEdit));
    QTRY_VERIFY(w->codeEdit->hasFocus());
    QVERIFY(DesktopFixture::key(QStringLiteral("BackSpace")));
    QTRY_COMPARE(w->codeEdit->text(), QStringLiteral("NOPENOP"));
    QTRY_COMPARE(w->setupErrorLabel->text(), QString());
    DesktopFixture::screenshot("code-3-edited");
    QVERIFY(w->joinButton->isEnabled());
    QCOMPARE(w->joinButton->text(), QStringLiteral("加入并待命被控"));
    QCOMPARE(w->pages->currentIndex(), 0);
    // A refused code leaves neither an id nor a token in the settings.
    QVERIFY(!settings().contains("Agent/DeviceId"));
    QVERIFY(!settings().contains("Agent/DeviceToken"));
    QVERIFY(logText().contains(QStringLiteral("✗ 注册失败: 部署码无效或已停用")));

    // An empty code asks for one and sends nothing.
    server_.controlPost("/test/requests/clear");
    w->codeEdit->clear();
    QVERIFY(AgentDesk::click(w->joinButton));
    QTRY_COMPARE(w->setupErrorLabel->text(), QStringLiteral("请输入部署码"));
    QVERIFY(lastRegisterRequest(server_).isEmpty());
}

void TestAgentWindow::failedRepliesStoreNothing_data() {
    // Each row gives the canned status and body of the register reply and the text the error label
    // must start with. Malformed success bodies all end in the same "注册失败".
    QTest::addColumn<int>("status");
    QTest::addColumn<QJsonValue>("json");  // null: no canned reply, the port is refused
    QTest::addColumn<QString>("error");
    QTest::newRow("ok without device_id")
        << 200 << QJsonValue(QJsonObject{{"device_token", "t"}}) << "注册失败";
    QTest::newRow("numeric device_id")
        << 200 << QJsonValue(QJsonObject{{"device_id", 123456789}, {"device_token", "t"}})
        << "注册失败";
    QTest::newRow("device_token absent")
        << 200 << QJsonValue(QJsonObject{{"device_id", "123456789"}}) << "注册失败";
    QTest::newRow("device_token empty")
        << 200 << QJsonValue(QJsonObject{{"device_id", "123456789"}, {"device_token", ""}})
        << "注册失败";
    QTest::newRow("JSON array") << 200 << QJsonValue(QJsonArray{QJsonObject{{"device_id", "1"}}})
                                << "注册失败";
    // The server's error text is shown as it stands, markup included; the test checks below that
    // the label draws it as plain text.
    QTest::newRow("500 with markup in error")
        << 500 << QJsonValue(QJsonObject{{"error", "<b>维护中</b><img src=x>"}})
        << "<b>维护中</b><img src=x>";
    QTest::newRow("500 without error") << 500 << QJsonValue(QJsonObject{}) << "请求失败（500）";
    QTest::newRow("refused port") << 0 << QJsonValue() << "网络错误：";
}

void TestAgentWindow::failedRepliesStoreNothing() {
    QFETCH(int, status);
    QFETCH(QJsonValue, json);
    QFETCH(QString, error);
    window_ = startWindow();
    AgentWindow* w = window_.get();
    QVERIFY(w);
    if (json.isNull()) {
        w->restClient->baseUrl = QStringLiteral("https://127.0.0.1:1");
    } else {
        QVERIFY(server_
                    .controlPost("/test/reply", {{"method", "POST"},
                                                 {"path", "/api/v1/agent/register"},
                                                 {"status", status},
                                                 {"json", json}})
                    .value("ok")
                    .toBool());
    }
    QVERIFY(AgentDesk::click(w->joinButton));
    QTRY_VERIFY_WITH_TIMEOUT(!w->setupErrorLabel->text().isEmpty(), kWaitMs);
    DesktopFixture::screenshot(QStringLiteral("reply-%1").arg(QTest::currentDataTag()));
    QVERIFY2(w->setupErrorLabel->text().startsWith(error), qPrintable(w->setupErrorLabel->text()));
    QCOMPARE(w->setupErrorLabel->textFormat(), Qt::PlainText);
    QVERIFY(w->joinButton->isEnabled());
    QCOMPARE(w->pages->currentIndex(), 0);
    QVERIFY(!w->registering);
    const QStringList stored = settings().allKeys().filter(QStringLiteral("Agent/"));
    QVERIFY2(stored.isEmpty(), qPrintable(stored.join(',')));
}

// Only a JSON true hides the tray; the string "true" and the number 1 count as not hidden, the
// same as false.
void TestAgentWindow::hideTrayReadsOnlyABool_data() {
    QTest::addColumn<QJsonValue>("hideTray");
    QTest::addColumn<bool>("hidden");
    QTest::newRow("string true") << QJsonValue("true") << false;
    QTest::newRow("number 1") << QJsonValue(1) << false;
    QTest::newRow("bool false") << QJsonValue(false) << false;
    QTest::newRow("bool true") << QJsonValue(true) << true;
}

// The cafe name carries markup to show that the info label draws it as plain text. A hidden tray
// means neither the window nor the tray icon is visible, and the setting is stored as the same
// bool.
void TestAgentWindow::hideTrayReadsOnlyABool() {
    QFETCH(QJsonValue, hideTray);
    QFETCH(bool, hidden);
    window_ = startWindow();
    AgentWindow* w = window_.get();
    QVERIFY(w);
    const QJsonObject reply{{"device_id", "555000111"},
                            {"device_token", "tok-555"},
                            {"fixed_password", "pw"},
                            {"cafe", QJsonObject{{"name", "<i>三号店</i>"}}},
                            {"ws_url", server_.signalUrl().toString()},
                            {"hide_tray", hideTray}};
    server_.controlPost(
        "/test/reply",
        {{"method", "POST"}, {"path", "/api/v1/agent/register"}, {"status", 200}, {"json", reply}});
    QVERIFY(AgentDesk::click(w->joinButton));
    QTRY_COMPARE_WITH_TIMEOUT(w->pages->currentIndex(), 1, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(w->isVisible(), !hidden, kWaitMs);
    DesktopFixture::screenshot(QStringLiteral("hidetray-%1").arg(QTest::currentDataTag()));
    QCOMPARE(w->hideTray, hidden);
    QCOMPARE(settings().value("Agent/HideTray").toBool(), hidden);
    QCOMPARE(w->trayIcon && w->trayIcon->isVisible(), !hidden);
    QCOMPARE(w->infoLabel->textFormat(), Qt::PlainText);
    QVERIFY(w->infoLabel->text().startsWith(QStringLiteral("企业:<i>三号店</i>")));
}

// A wrong password is refused and a right one accepted. Unticking "allow control" keeps the
// running session but refuses the next call with denied_by_user, and that choice outlasts a
// restart. A view-only call is named in the tooltip. Throughout, the log never holds the wrong
// password, the right one or the token.
void TestAgentWindow::callsFollowTheAccessPolicy() {
    window_ = startWindow();
    AgentWindow* w = window_.get();
    QVERIFY(w);
    QVERIFY(enrol(w, AgentDesk::kCode));
    QVERIFY(waitOnline(w));
    const QString self = QString::fromLatin1(AgentDesk::kDeviceId);
    SignalPeer ctl(QStringLiteral("C00000001"));
    SignalPeer other(QStringLiteral("C00000002"));
    QVERIFY(ctl.connectTo(server_));
    QVERIFY(other.connectTo(server_));

    ctl.send("call", AgentDesk::call(self, "wrong-pw-77", "1700000000001"));
    QJsonObject reply = ctl.waitFor("call_response");
    QCOMPARE(reply.value("accepted").toBool(), false);
    QCOMPARE(reply.value("reason").toString(), QStringLiteral("wrong_password"));
    QVERIFY(!w->controlled);

    // The fourth argument is the controller's name, with markup, which the tooltip must escape.
    ctl.send("call", AgentDesk::call(self, AgentDesk::kPassword, "1700000000002",
                                     QStringLiteral("<b>运维</b>")));
    reply = ctl.waitFor("call_response", [](const QJsonObject& m) {
        return m.value("call_id").toString() == QLatin1String("1700000000002");
    });
    QCOMPARE(reply.value("accepted").toBool(), true);
    QTRY_VERIFY_WITH_TIMEOUT(w->controlled, kWaitMs);
    QCOMPARE(w->controllerName, QStringLiteral("<b>运维</b>"));
    QVERIFY(w->bannerTimer->isActive());
    QVERIFY(w->trayIcon);
    // A name from outside stays literal in the tooltip, which Qt would draw as rich text.
    QCOMPARE(w->trayIcon->toolTip(),
             QStringLiteral("<qt>正在被 &lt;b&gt;运维&lt;/b&gt; 远程控制</qt>"));
    DesktopFixture::screenshot("calls-1-controlled");

    // Unticking mid-session keeps the session and refuses the next call.
    QVERIFY(AgentDesk::clickCheck(w->allowControlCheck));
    QTRY_VERIFY(!w->allowControlCheck->isChecked());
    QCOMPARE(settings().value("Agent/AllowControl").toBool(), false);
    QVERIFY(w->sessionHub->inSession());
    QVERIFY(w->controlled);
    // The second peer calls while the first one's session is still running.
    other.send("call", AgentDesk::call(self, AgentDesk::kPassword, "1700000000003"));
    reply = other.waitFor("call_response");
    QCOMPARE(reply.value("reason").toString(), QStringLiteral("denied_by_user"));
    QVERIFY(w->sessionHub->inSession());
    QVERIFY(logText().contains(QStringLiteral("✕ 已关闭被控")));

    ctl.send("bye", {{"to", self}, {"call_id", "1700000000002"}, {"reason", "controller_closed"}});
    QTRY_VERIFY_WITH_TIMEOUT(!w->controlled, kWaitMs);
    QVERIFY(!w->bannerTimer->isActive());
    QCOMPARE(w->trayIcon->toolTip(), QStringLiteral("Vexora企业版被控端"));

    // The switch survives a restart.
    closeWindow();
    window_ = startWindow();
    w = window_.get();
    QVERIFY(w);
    QVERIFY(waitOnline(w));
    QVERIFY(!w->allowControlCheck->isChecked());
    other.clear();
    // Sent with answerTo, since just after the restart the server may not yet count the agent as
    // online.
    reply = answerTo(other, AgentDesk::call(self, AgentDesk::kPassword, "1700000000004"));
    QCOMPARE(reply.value("reason").toString(), QStringLiteral("denied_by_user"));

    // A view-only session names itself so in the tooltip.
    QVERIFY(AgentDesk::clickCheck(w->allowControlCheck));
    QTRY_VERIFY(w->allowControlCheck->isChecked());
    // An empty name, so the tooltip falls back to the caller's id, C00000002.
    QJsonObject view = AgentDesk::call(self, AgentDesk::kPassword, "1700000000005", {});
    view.insert("mode", "view");
    other.send("call", view);
    QTRY_VERIFY_WITH_TIMEOUT(w->controlled, kWaitMs);
    QCOMPARE(w->trayIcon->toolTip(), QStringLiteral("正在被 C00000002 远程查看"));

    const QString log = logText();
    QVERIFY(!log.contains(QStringLiteral("wrong-pw-77")));
    QVERIFY(!log.contains(QString(AgentDesk::kPassword)));
    QVERIFY(!log.contains(settings().value("Agent/DeviceToken").toString()));
}

// With an empty fixed password, a call without anything and a call claiming authz_verified are
// both refused as wrong_password, while a call carrying the grant is accepted. Each reply is
// matched by its call id, so the order of the replies does not matter.
void TestAgentWindow::emptyFixedPasswordNeedsTheServersWord() {
    window_ = startWindow();
    AgentWindow* w = window_.get();
    QVERIFY(w);
    QVERIFY(enrol(w, AgentDesk::kEmptyPwCode));
    QVERIFY(waitOnline(w));
    QCOMPARE(w->passwordEdit->text(), QString());
    const QString self = QString::fromLatin1(AgentDesk::kEmptyPwDeviceId);
    SignalPeer ctl(QStringLiteral("C00000003"));
    QVERIFY(ctl.connectTo(server_));

    // Only the server's word counts: what a caller writes under "authz_verified"
    // is replaced by the server's own verdict on the grant.
    const struct {
        const char* callId;
        const char* key;
        QJsonValue value;
        bool accepted;
    } calls[] = {
        {"1700000000011", nullptr, {}, false},
        {"1700000000013", "authz_verified", true, false},
        {"1700000000012", "grant", AgentDesk::kGrant, true},
    };
    // Only the rows that name a key add a field to the call; the first row sends the bare call.
    for (const auto& c : calls) {
        QJsonObject call = AgentDesk::call(self, QString(), QString::fromLatin1(c.callId));
        if (c.key)
            call.insert(QLatin1String(c.key), c.value);
        ctl.send("call", call);
        const QJsonObject reply = ctl.waitFor("call_response", [&](const QJsonObject& m) {
            return m.value("call_id").toString() == QLatin1String(c.callId);
        });
        QVERIFY2(!reply.isEmpty(), c.callId);
        QCOMPARE(reply.value("accepted").toBool(), c.accepted);
        if (!c.accepted) {
            QCOMPARE(reply.value("reason").toString(), QStringLiteral("wrong_password"));
            QVERIFY(!w->controlled);
        }
    }
    QTRY_VERIFY_WITH_TIMEOUT(w->controlled, kWaitMs);
}

// After a server restart the status shows the reconnecting text, then online again, and a call
// made then is accepted. answerTo retries, since the server may briefly still count the agent as
// offline.
void TestAgentWindow::signallingComesBackAfterAServerRestart() {
    window_ = startWindow();
    AgentWindow* w = window_.get();
    QVERIFY(w);
    QVERIFY(enrol(w, AgentDesk::kCode));
    QVERIFY(waitOnline(w));
    QVERIFY2(server_.restart(), qPrintable(server_.error()));
    QTRY_COMPARE_WITH_TIMEOUT(w->statusLabel->text(), QStringLiteral("● 离线,重连中…"), kWaitMs);
    DesktopFixture::screenshot("restart-1-offline");
    QVERIFY(waitOnline(w));
    DesktopFixture::screenshot("restart-2-online");

    SignalPeer ctl(QStringLiteral("C00000004"));
    QVERIFY(ctl.connectTo(server_));
    const QJsonObject reply =
        answerTo(ctl, AgentDesk::call(AgentDesk::kDeviceId, AgentDesk::kPassword, "1700000000021"));
    QCOMPARE(reply.value("accepted").toBool(), true);
    QTRY_VERIFY_WITH_TIMEOUT(w->controlled, kWaitMs);
}

// A scripted twin says hello with the agent's id, as a second computer
// installed from the same disk image would: the server gives it the id.
void TestAgentWindow::anotherComputerWithTheSameIdIsNamed() {
    // After the twin's hello the agent shows a notice and a status naming the id, and its tooltip
    // says so too. Three seconds later the agent is still not connected while the server holds the
    // twin.
    window_ = startWindow();
    AgentWindow* w = window_.get();
    QVERIFY(w);
    QVERIFY(enrol(w, AgentDesk::kCode));
    QVERIFY(waitOnline(w));
    QVERIFY(w->sharedIdLabel->isHidden());
    QVERIFY(w->trayIcon);
    QCOMPARE(w->trayIcon->toolTip(), QStringLiteral("Vexora企业版被控端"));

    auto twin = std::make_unique<SignalPeer>(QString(AgentDesk::kDeviceId));
    QVERIFY(twin->connectTo(server_));
    QTRY_COMPARE_WITH_TIMEOUT(w->statusLabel->text(), QStringLiteral("● 识别码在另一台电脑上在线"),
                              kWaitMs);
    QVERIFY(w->sharedIdLabel->isVisible());
    const QString notice = w->sharedIdLabel->text();
    QVERIFY2(notice.contains(QStringLiteral("识别码 123 456 789 正在另一台电脑上在线")),
             qPrintable(notice));
    QVERIFY(notice.contains(QStringLiteral("重新加入企业")));
    QVERIFY(w->trayIcon->toolTip().contains(QStringLiteral("正在另一台电脑上在线")));
    DesktopFixture::screenshot("twin-1-told");
    // Longer than the short back-off of 1 s: the agent leaves the id to the twin.
    QTest::qWait(3000);
    QVERIFY(!w->signaling->isConnected());
    QVERIFY(!server_.wsClient(AgentDesk::kDeviceId).isEmpty());
    QCOMPARE(w->statusLabel->text(), QStringLiteral("● 识别码在另一台电脑上在线"));
    QVERIFY(logText().contains(QStringLiteral("⚠ 识别码 123456789 已在另一处连接")));

    // The twin goes away; once the agent's connection has stayed up long
    // enough (its signalling client reports it) the notice goes too.
    twin.reset();
    w->signaling->reconnectNow();
    QVERIFY(waitOnline(w));
    QVERIFY(w->sharedIdLabel->isVisible());  // not yet settled
    emit w->signaling->replacedSettled();
    QVERIFY(w->sharedIdLabel->isHidden());
    QCOMPARE(w->trayIcon->toolTip(), QStringLiteral("Vexora企业版被控端"));
    DesktopFixture::screenshot("twin-2-settled");
}

// Name and category chosen before enrolment survive a rejoin, and so does the cafe token. The
// first question is answered "n" and changes nothing; "y" clears the enrolment, closes the
// connection normally and stops both polls.
void TestAgentWindow::rejoinAsksAndKeepsNameAndUse() {
    window_ = startWindow();
    AgentWindow* w = window_.get();
    QVERIFY(w);
    w->nameEdit->setText(QStringLiteral("前台-01"));
    // The third radio stores the category "server", which the info label shows as "(服务器)".
    w->categoryRadios[2]->setChecked(true);
    QVERIFY(enrol(w, AgentDesk::kCode));
    QVERIFY(waitOnline(w));
    QCOMPARE(settings().value("Agent/Category").toString(), QStringLiteral("server"));
    QVERIFY(w->infoLabel->text().endsWith(QStringLiteral("设备:前台-01(服务器)")));
    QPushButton* rejoin = buttonWithText(w->pages->widget(1), QStringLiteral("重新加入企业…"));
    QVERIFY(rejoin);

    auto answered = answerNextBox(QStringLiteral("n"), "rejoin-1-question");
    QVERIFY(AgentDesk::click(rejoin));
    QTRY_VERIFY_WITH_TIMEOUT(*answered, kWaitMs);
    QTRY_VERIFY(!QApplication::activeModalWidget());
    QCOMPARE(w->pages->currentIndex(), 1);
    QVERIFY(w->signaling->isConnected());
    QVERIFY(w->isRegistered());

    // The polls run every 2 min and 15 s; shortened here so that their absence
    // later can be seen in seconds. They are seen to run first.
    w->selfPollTimer->setInterval(kShortPollMs);
    w->ticketPollTimer->setInterval(kShortPollMs);
    server_.controlPost("/test/requests/clear");
    QTRY_VERIFY_WITH_TIMEOUT(pollRequests(server_) >= 4, kWaitMs);
    // The ws log is cleared, so the close codes read later come only from the rejoin.
    server_.controlPost("/test/ws/clear");

    answered = answerNextBox(QStringLiteral("y"), "rejoin-2-question");
    QVERIFY(AgentDesk::click(rejoin));
    QTRY_VERIFY_WITH_TIMEOUT(*answered, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(w->pages->currentIndex(), 0, kWaitMs);
    DesktopFixture::screenshot("rejoin-3-setup-page");
    QVERIFY(!w->isRegistered());
    QTRY_VERIFY_WITH_TIMEOUT(server_.wsClient(AgentDesk::kDeviceId).isEmpty(), kWaitMs);
    QVERIFY(!w->signaling->isConnected());
    // One close, with code 1000 (a normal closure); a second close or any other code would fail
    // the comparison.
    QCOMPARE(closeCodes(server_, AgentDesk::kDeviceId), QList<int>{1000});
    QVERIFY(!w->selfPollTimer->isActive());
    QVERIFY(!w->ticketPollTimer->isActive());
    // A poll already on its way may still arrive; none after that.
    QTest::qWait(kShortPollMs);
    server_.controlPost("/test/requests/clear");
    QTest::qWait(4 * kShortPollMs);
    QCOMPARE(pollRequests(server_), 0);
    QCOMPARE(w->nameEdit->text(), QStringLiteral("前台-01"));
    QVERIFY(w->categoryRadios[2]->isChecked());
    QCOMPARE(w->codeEdit->text(), QStringLiteral("KTRM4096ZP"));
    QVERIFY(w->trayIcon && w->trayIcon->isVisible());
    // Enrolment keys are gone, while name, category and cafe token stay, so the setup page comes
    // back already filled in.
    for (const char* gone :
         {"DeviceId", "DeviceToken", "FixedPassword", "CafeName", "WsUrl", "HideTray"})
        QVERIFY2(!settings().contains(QStringLiteral("Agent/") + QLatin1String(gone)), gone);
    for (const char* kept : {"DeviceName", "Category", "CafeToken"})
        QVERIFY2(settings().contains(QStringLiteral("Agent/") + QLatin1String(kept)), kept);

    // Joining again carries the previous identity in the device headers.
    server_.controlPost("/test/requests/clear");
    // The new register request carries the old id in its x-device-id header.
    QVERIFY(enrol(w, AgentDesk::kCode));
    const QJsonObject headers = lastRegisterRequest(server_).value("headers").toObject();
    QCOMPARE(headers.value("x-device-id").toString(), QString(AgentDesk::kDeviceId));
    QVERIFY(waitOnline(w));
}

// Replaces window_ with a fresh enrolled window; null if the start, the enrolment or the wait for
// online fails.
AgentWindow* TestAgentWindow::onlineWindow() {
    window_ = startWindow();
    AgentWindow* w = window_.get();
    return w && enrol(w, AgentDesk::kCode) && waitOnline(w) ? w : nullptr;
}

void TestAgentWindow::questionsKeepOnReturn_data() {
    // Which question is asked, how it is answered (a key name, or "yes" for a click), and whether
    // the enrolment and the agent must be kept.
    QTest::addColumn<QString>("question");  // "rejoin" or "quit"
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("kept");
    QTest::newRow("rejoin, Return") << "rejoin"
                                    << "Return" << true;
    QTest::newRow("rejoin, Escape") << "rejoin"
                                    << "Escape" << true;
    QTest::newRow("rejoin, 是 clicked") << "rejoin"
                                        << "yes" << false;
    QTest::newRow("quit, Return") << "quit"
                                  << "Return" << true;
    QTest::newRow("quit, 是 clicked") << "quit"
                                      << "yes" << false;
}

// Return on its own (or Escape) never clears the enrolment or ends the agent:
// "否" is the default. Clicking "是" is the control.
void TestAgentWindow::questionsKeepOnReturn() {
    QFETCH(QString, question);
    QFETCH(QString, how);
    QFETCH(bool, kept);
    AgentWindow* w = onlineWindow();
    QVERIFY(w);
    const QString shot = QStringLiteral("ask-%1-%2").arg(question, how);
    // Set up before the question is asked, because the box runs its own event loop inside the
    // click or the confirmQuit call.
    const auto answer = answerBoxWith(how, shot);
    if (question == QLatin1String("rejoin")) {
        QPushButton* rejoin = buttonWithText(w->pages->widget(1), QStringLiteral("重新加入企业…"));
        QVERIFY(rejoin);
        QVERIFY(AgentDesk::click(rejoin));
    } else {
        // As the tray menu's "退出" asks it.
        w->confirmQuit();
    }
    QTRY_VERIFY_WITH_TIMEOUT(answer->answered, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeModalWidget(), kWaitMs);
    // Every row also checks that "否" is the box's default button and that the text belongs to the
    // question asked.
    QVERIFY(answer->defaultIsNo);
    QCOMPARE(answer->text, question == QLatin1String("rejoin")
                               ? QStringLiteral("清除本机的企业注册信息并重新加入?\n"
                                                "(换部署码 / 设备被后台删除时使用)")
                               : QStringLiteral("退出后运维将无法远程维护本机,确定退出?"));
    // Kept rows wait half a second for any late effect and then expect everything unchanged. A
    // rejoin with "是" goes back to the setup page, and a quit with "是" sets quitting and hides the
    // tray icon.
    if (kept) {
        QTest::qWait(500);
        QVERIFY(w->isRegistered());
        QVERIFY(!w->quitting);
        QCOMPARE(w->pages->currentIndex(), 1);
        QVERIFY(w->signaling->isConnected());
        QVERIFY(!server_.wsClient(AgentDesk::kDeviceId).isEmpty());
    } else if (question == QLatin1String("rejoin")) {
        QTRY_COMPARE_WITH_TIMEOUT(w->pages->currentIndex(), 0, kWaitMs);
        QVERIFY(!w->isRegistered());
    } else {
        QVERIFY(w->quitting);
        QVERIFY(!w->trayIcon->isVisible());
    }
}

void TestAgentWindow::rejoinDuringASessionSaysByeFirst_data() {
    QTest::addColumn<bool>("yes");
    QTest::newRow("rejoined") << true;
    QTest::newRow("not rejoined") << false;
}

// Rejoining during a session ends it with a bye to the controller before the
// agent leaves the server; "否" (the control) leaves the session running.
void TestAgentWindow::rejoinDuringASessionSaysByeFirst() {
    // A session is set up through answerTo first. The ws log is then cleared, so the close codes
    // afterwards come only from the rejoin.
    QFETCH(bool, yes);
    AgentWindow* w = onlineWindow();
    QVERIFY(w);
    const QString self = QString::fromLatin1(AgentDesk::kDeviceId);
    SignalPeer ctl(QStringLiteral("C00000001"));
    QVERIFY(ctl.connectTo(server_));
    const QString callId = QStringLiteral("1700000000101");
    const QJsonObject reply = answerTo(ctl, AgentDesk::call(self, AgentDesk::kPassword, callId));
    QCOMPARE(reply.value("accepted").toBool(), true);
    QTRY_VERIFY_WITH_TIMEOUT(w->controlled, kWaitMs);
    QVERIFY(w->sessionHub->inSession());
    server_.controlPost("/test/ws/clear");

    const auto answer = answerBoxWith(
        yes ? "yes" : "no", QStringLiteral("rejoin-in-session-%1").arg(yes ? "yes" : "no"));
    QPushButton* rejoin = buttonWithText(w->pages->widget(1), QStringLiteral("重新加入企业…"));
    QVERIFY(rejoin);
    QVERIFY(AgentDesk::click(rejoin));
    QTRY_VERIFY_WITH_TIMEOUT(answer->answered, kWaitMs);
    // For "否", one second without a bye, with the session, the controlled state and the connection
    // all still up, is taken as proof that the session was left alone.
    if (!yes) {
        QTest::qWait(1000);
        QVERIFY(ctl.receivedOf("bye").isEmpty());
        QVERIFY(w->sessionHub->inSession());
        QVERIFY(w->controlled);
        QVERIFY(w->signaling->isConnected());
        return;
    }
    // The controller hears the bye: it went out before the agent's connection closed.
    const QJsonObject bye = ctl.waitFor("bye");
    QCOMPARE(bye.value("call_id").toString(), callId);
    QCOMPARE(bye.value("reason").toString(), QStringLiteral("controlled_ended"));
    QTRY_VERIFY_WITH_TIMEOUT(server_.wsClient(self).isEmpty(), kWaitMs);
    QCOMPARE(closeCodes(server_, self), QList<int>{1000});
    QVERIFY(!w->sessionHub->inSession());
    QVERIFY(!w->controlled);
    QTRY_COMPARE_WITH_TIMEOUT(w->pages->currentIndex(), 0, kWaitMs);
    QVERIFY(!w->isRegistered());
    DesktopFixture::screenshot("rejoin-in-session-setup-page");
}

VEXORA_TEST_DESKTOP_MAIN(TestAgentWindow)
#include "tst_AgentWindow.moc"
