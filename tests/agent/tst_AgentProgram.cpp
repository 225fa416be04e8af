// The real agent program on a private X desktop with a real XEmbed tray
// (trayer), driven by X input: the tray icon and its menu, starting minimised
// with and without a tray, hiding the tray, closing, quitting (also during a
// session from a scripted controller) and the second instance.
#include "tests/agent/AgentDesk.h"
#include "tests/app/ProgramRun.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/FileMode.h"
#include "tests/support/TestServerFixture.h"
#include "tests/support/TrayerFixture.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSettings>
#include <QTest>

#include <memory>

using namespace vexora::test;

namespace {

// Upper bound for each wait. qWaitFor returns as soon as its condition holds, so passing runs
// rarely take this long.
constexpr int kWaitMs = 60000;
// The main window and the quit question share this title; the helpers below tell them apart by
// width.
const QString kTitle = QStringLiteral("Vexora企业版被控端");
// The server is seeded with this token and enrolled() writes it to the ini. The agent's log must
// never contain it.
const QString kToken = QStringLiteral("dt-program-secret-0042");

// Returns only the tool's standard output; standard error is dropped. If the tool fails to start
// or exceeds 30 s, the result is empty or partial, which the callers read as "no window".
QString run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// A default XWindow has an empty id, and callers read that as "not found". Because viewable
// defaults to false, a missing window also counts as not viewable.
struct XWindow {
    QString id;
    QString name;
    bool viewable = false;
    bool iconic = false;
    int width = 0;
};

// Every X window of the process, mapped or not.
QList<XWindow> windowsOf(qint64 pid) {
    QList<XWindow> out;
    // Lists the windows xdotool matches to the process id. Every window then costs three more tool
    // runs, so each poll below starts several processes.
    const QStringList ids = run("xdotool", {"search", "--pid", QString::number(pid)})
                                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& id : ids) {
        XWindow w;
        w.id = id;
        w.name = run("xdotool", {"getwindowname", id}).trimmed();
        const QString info = run("xwininfo", {"-id", id});
        w.viewable = info.contains(QLatin1String("Map State: IsViewable"));
        const int at = info.indexOf(QLatin1String("Width: "));
        // "Width: " is 7 characters; the number is the rest of that line. So "  Width: 460\n"
        // gives 460, and a missing field gives 0.
        w.width = at < 0 ? 0 : info.mid(at + 7).section(QLatin1Char('\n'), 0, 0).toInt();
        // Iconic in WM_STATE means the window manager keeps the window minimised; that is
        // different from not being mapped at all.
        w.iconic = run("xprop", {"-id", id, "WM_STATE"}).contains(QLatin1String("Iconic"));
        out.append(w);
    }
    return out;
}

XWindow mainWindow(qint64 pid) {
    for (const XWindow& w : windowsOf(pid)) {
        // 460 is the main window's fixed width. Matching on it keeps the quit question, which has
        // the same title, from being taken for the main window.
        if (w.name == kTitle && w.width == 460)
            return w;
    }
    return {};
}

// The tray icon: the program's small window that the tray has mapped.
XWindow trayIconWindow(qint64 pid) {
    for (const XWindow& w : windowsOf(pid)) {
        // The menu has the same name but is wider than 64 px, so the width check keeps the menu
        // from being taken for the icon.
        if (w.name == QLatin1String("vexora-nb-agent") && w.viewable && w.width <= 64)
            return w;
    }
    return {};
}

bool anyViewable(qint64 pid) {
    for (const XWindow& w : windowsOf(pid)) {
        if (w.viewable)
            return true;
    }
    return false;
}

bool clickIcon(const XWindow& icon, const QStringList& clickArgs) {
    // The pointer moves 8 px into the icon's window before the click. clickArgs choose the button:
    // "1" is a left click, "3" a right click, and "--repeat 2 --delay 80 1" a double left click.
    return DesktopFixture::xdotool(
        QStringList{"mousemove", "--window", icon.id, "8", "8", "click"} + clickArgs);
}

// Opens the tray menu and chooses its last entry, "退出".
bool chooseQuit(qint64 pid, const XWindow& icon) {
    const auto menuUp = [pid] {
        for (const XWindow& w : windowsOf(pid)) {
            if (w.name == QLatin1String("vexora-nb-agent") && w.viewable && w.width > 64)
                return true;
        }
        return false;
    };
    // The && chain means no key is sent unless the click worked and a window wider than the icon
    // (the menu) has mapped.
    return clickIcon(icon, {"3"}) && QTest::qWaitFor(menuUp, kWaitMs) &&
           DesktopFixture::xdotool({"key", "Up", "Return"});
}

// The quit question: a second window under the window title.
bool questionUp(qint64 pid) {
    for (const XWindow& w : windowsOf(pid)) {
        // The same title at any width other than 460 can only be the question.
        if (w.name == kTitle && w.viewable && w.width != 460)
            return true;
    }
    return false;
}

bool answerQuestion(qint64 pid, const QString& key) {
    const bool up = QTest::qWaitFor([&] { return questionUp(pid); }, kWaitMs);
    // The screenshot is taken even when the wait failed, so a failure leaves a picture. The key is
    // only sent if the question came up.
    DesktopFixture::screenshot(QStringLiteral("quit-question-") + key);
    return up && DesktopFixture::xdotool({"key", key});
}

bool closeWindow(const XWindow& w) {
    // --sync waits until the window is active, so alt+F4 reaches it and not whatever had focus.
    // --clearmodifiers keeps held keys from changing the shortcut.
    return DesktopFixture::xdotool({"windowactivate", "--sync", w.id}) &&
           DesktopFixture::xdotool({"key", "--clearmodifiers", "alt+F4"});
}

}  // namespace

class TestAgentProgram : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    // Run after every test, so each test begins with no tray, no agent data and default server
    // state for the agent.
    void cleanup();
    void minimisedWithATrayShowsOnlyTheIcon();
    void minimisedWithoutATrayWaitsForOne();
    void hiddenTrayShowsNeither_data();
    void hiddenTrayShowsNeither();
    void closeHidesAndTheTrayMenuQuits();
    void closeQuitsBeforeEnrolment();
    void quitDuringASessionEndsItFirst();
    void secondAgentLeavesAtOnce();
    void serverChangesArriveWithinOnePeriod();
    void helpFromTheTrayMenuWithTheWindowHidden();

private:
    QString dataPath() const;
    void enrolled(bool hideTray = false);
    bool startTray();
    void stopTray();
    bool startAgent(ProgramRun& agent, const QStringList& args = {});
    bool waitOnline();

    // Started once in initTestCase and shared by all tests. Per-test state on it is reset through
    // "/test/state" in cleanup.
    TestServerFixture server_;
    TrayerFixture tray_;
};

void TestAgentProgram::initTestCase() {
    // The program under test comes from the environment; without it nothing can run.
    QVERIFY2(!ProgramRun::path(ProgramRun::Role::Agent).isEmpty(), "VEXORA_AGENT_PROGRAM unset");
    QJsonObject seed = AgentDesk::seed();
    // Maps the device id to the same token that enrolled() writes, so an enrolled agent is
    // accepted.
    seed.insert("devices", QJsonObject{{AgentDesk::kDeviceId, kToken}});
    QVERIFY2(server_.start(seed), qPrintable(server_.error()));
    server_.trustCa({{"api", server_.apiUrl()}});
}

void TestAgentProgram::cleanup() {
    // minimisedWithoutATrayWaitsForOne checks that no tray is running, so no test may leave one
    // behind.
    stopTray();
    // Removing the data directory leaves the next agent unenrolled unless the test calls
    // enrolled() again.
    QDir(dataPath()).removeRecursively();
    // Clears any hide_tray flag or changed details, so they do not reach the next test's
    // self-poll.
    server_.controlPost("/test/state", {{"agent_self", QJsonObject()}});
}

QString TestAgentProgram::dataPath() const {
    return qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/VexoraNetBar");
}

void TestAgentProgram::enrolled(bool hideTray) {
    QDir().mkpath(dataPath());
    // The directory is made owner-only before the ini is written into it.
    QFile::setPermissions(dataPath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QSettings ini(dataPath() + QStringLiteral("/agent.ini"), QSettings::IniFormat);
    ini.setValue("Agent/DeviceId", AgentDesk::kDeviceId);
    ini.setValue("Agent/DeviceToken", kToken);
    ini.setValue("Agent/FixedPassword", AgentDesk::kPassword);
    ini.setValue("Agent/CafeName", "一号店");
    ini.setValue("Agent/WsUrl", server_.signalUrl().toString());
    ini.setValue("Agent/HideTray", hideTray);
    // sync writes the ini to disk now, before the agent starts and reads it.
    ini.sync();
}

bool TestAgentProgram::startTray() {
    return tray_.start();
}

void TestAgentProgram::stopTray() {
    tray_.stop();
}

bool TestAgentProgram::startAgent(ProgramRun& agent, const QStringList& args) {
    return agent.start(ProgramRun::Role::Agent, args);
}

bool TestAgentProgram::waitOnline() {
    // The agent counts as online once the server has a signalling client under its device id.
    return QTest::qWaitFor([&] { return !server_.wsClient(AgentDesk::kDeviceId).isEmpty(); },
                           kWaitMs);
}

void TestAgentProgram::minimisedWithATrayShowsOnlyTheIcon() {
    QVERIFY(startTray());
    enrolled();
    ProgramRun agent;
    QVERIFY(startAgent(agent, {"--minimized"}));
    QVERIFY(waitOnline());
    QVERIFY(QTest::qWaitFor([&] { return !trayIconWindow(agent.pid()).id.isEmpty(); }, kWaitMs));
    DesktopFixture::screenshot("tray-1-icon-only");
    // With a tray, --minimized maps only the icon and never the window.
    QVERIFY(!mainWindow(agent.pid()).viewable);
    const XWindow icon = trayIconWindow(agent.pid());

    // A left click on the icon toggles the window: the first click shows it and the second hides
    // it.
    QVERIFY(clickIcon(icon, {"1"}));
    QVERIFY(QTest::qWaitFor([&] { return mainWindow(agent.pid()).viewable; }, kWaitMs));
    DesktopFixture::screenshot("tray-2-shown");
    QVERIFY(clickIcon(icon, {"1"}));
    QVERIFY(QTest::qWaitFor([&] { return !mainWindow(agent.pid()).viewable; }, kWaitMs));

    // A double click toggles once: the window comes and stays.
    QVERIFY(clickIcon(icon, {"--repeat", "2", "--delay", "80", "1"}));
    QVERIFY(QTest::qWaitFor([&] { return mainWindow(agent.pid()).viewable; }, kWaitMs));
    // The second click of a double click must not hide the window again, so after a second it must
    // still be up.
    QTest::qWait(1000);
    QVERIFY(mainWindow(agent.pid()).viewable);
    DesktopFixture::screenshot("tray-3-after-double-click");
    QVERIFY(agent.running());
}

void TestAgentProgram::minimisedWithoutATrayWaitsForOne() {
    // Relies on cleanup having stopped the tray the previous test started.
    QVERIFY(!TrayerFixture::running());
    enrolled();
    ProgramRun agent;
    QVERIFY(startAgent(agent, {"--minimized"}));
    // Without a tray, --minimized falls back to an iconified main window and no icon.
    QVERIFY(QTest::qWaitFor([&] { return mainWindow(agent.pid()).iconic; }, kWaitMs));
    QVERIFY(trayIconWindow(agent.pid()).id.isEmpty());
    DesktopFixture::screenshot("notray-1-minimised");

    QVERIFY(startTray());
    QVERIFY(QTest::qWaitFor([&] { return !trayIconWindow(agent.pid()).id.isEmpty(); }, kWaitMs));
    DesktopFixture::screenshot("notray-2-icon-after-tray");
    // When the tray comes later, the icon appears but the window stays minimised rather than
    // opening.
    QVERIFY(mainWindow(agent.pid()).iconic);
}

void TestAgentProgram::hiddenTrayShowsNeither_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("plain start") << QStringList();
    QTest::newRow("minimised") << QStringList{"--minimized"};
}

void TestAgentProgram::hiddenTrayShowsNeither() {
    QFETCH(QStringList, args);
    QVERIFY(startTray());
    enrolled(true);
    // The server agrees: its self-poll reply would otherwise show the tray again.
    server_.controlPost(
        "/test/state",
        {{"agent_self", QJsonObject{{AgentDesk::kDeviceId, QJsonObject{{"hide_tray", true}}}}}});
    ProgramRun agent;
    QVERIFY(startAgent(agent, args));
    QVERIFY(waitOnline());
    // Nothing to wait for when nothing should appear: give the window a moment to map.
    QTest::qWait(1500);
    DesktopFixture::screenshot(QStringLiteral("hidetray-%1").arg(QTest::currentDataTag()));
    // Neither the window nor the icon may map. The agent must still be running, so it stays online
    // unseen.
    QVERIFY(!anyViewable(agent.pid()));
    QVERIFY(agent.running());
}

void TestAgentProgram::closeHidesAndTheTrayMenuQuits() {
    QVERIFY(startTray());
    enrolled();
    ProgramRun agent;
    QVERIFY(startAgent(agent));
    QVERIFY(QTest::qWaitFor([&] { return mainWindow(agent.pid()).viewable; }, kWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return !trayIconWindow(agent.pid()).id.isEmpty(); }, kWaitMs));
    const XWindow icon = trayIconWindow(agent.pid());

    // Closing an enrolled agent's window only hides it; the process keeps running.
    QVERIFY(closeWindow(mainWindow(agent.pid())));
    QVERIFY(QTest::qWaitFor([&] { return !mainWindow(agent.pid()).viewable; }, kWaitMs));
    DesktopFixture::screenshot("close-1-hidden-with-balloon");
    QVERIFY(agent.running());

    QVERIFY(chooseQuit(agent.pid(), icon));
    // Answering "n" must close the question and leave the agent and its icon in place.
    QVERIFY(answerQuestion(agent.pid(), "n"));
    QVERIFY(QTest::qWaitFor([&] { return !questionUp(agent.pid()); }, kWaitMs));
    QVERIFY(agent.running());
    QVERIFY(!trayIconWindow(agent.pid()).id.isEmpty());

    QVERIFY(chooseQuit(agent.pid(), icon));
    // Answering "y" must end the agent normally with exit code 0.
    QVERIFY(answerQuestion(agent.pid(), "y"));
    QVERIFY(agent.finish(kWaitMs));
    QVERIFY(agent.exitedNormally());
    QCOMPARE(agent.exitCode(), 0);
}

void TestAgentProgram::closeQuitsBeforeEnrolment() {
    // No enrolled() call: cleanup removed the data, so the agent opens its setup page, and closing
    // it quits instead of hiding.
    ProgramRun agent;
    QVERIFY(startAgent(agent));
    QVERIFY(QTest::qWaitFor([&] { return mainWindow(agent.pid()).viewable; }, kWaitMs));
    DesktopFixture::screenshot("close-2-setup-page");
    QVERIFY(closeWindow(mainWindow(agent.pid())));
    QVERIFY(agent.finish(kWaitMs));
    QVERIFY(agent.exitedNormally());
    QCOMPARE(agent.exitCode(), 0);
}

void TestAgentProgram::quitDuringASessionEndsItFirst() {
    QVERIFY(startTray());
    enrolled();
    ProgramRun agent;
    QVERIFY(startAgent(agent, {"--minimized"}));
    QVERIFY(waitOnline());
    QVERIFY(QTest::qWaitFor([&] { return !trayIconWindow(agent.pid()).id.isEmpty(); }, kWaitMs));
    // A scripted controller on the same signalling server as the agent.
    SignalPeer ctl(QStringLiteral("C00000009"));
    QVERIFY(ctl.connectTo(server_));
    const QString callPassword = QString::fromLatin1(AgentDesk::kPassword);
    ctl.send("call", AgentDesk::call(AgentDesk::kDeviceId, "not-it-31", "1700000000091"));
    // A wrong password is turned down with reason "wrong_password". Its value is later checked to
    // be absent from the log.
    QCOMPARE(ctl.waitFor("call_response").value("reason").toString(),
             QStringLiteral("wrong_password"));
    ctl.send("call", AgentDesk::call(AgentDesk::kDeviceId, callPassword, "1700000000092"));
    // Both replies share the name "call_response", so the predicate waits for the one with the
    // accepted call's id.
    const QJsonObject reply = ctl.waitFor("call_response", [](const QJsonObject& m) {
        return m.value("call_id").toString() == QLatin1String("1700000000092");
    });
    QCOMPARE(reply.value("accepted").toBool(), true);

    QVERIFY(chooseQuit(agent.pid(), trayIconWindow(agent.pid())));
    QVERIFY(answerQuestion(agent.pid(), "y"));
    // Quitting during a session tells the controller first: "bye" carries reason
    // "controlled_ended" and the id of the call that was accepted.
    const QJsonObject bye = ctl.waitFor("bye");
    QCOMPARE(bye.value("reason").toString(), QStringLiteral("controlled_ended"));
    QCOMPARE(bye.value("call_id").toString(), QStringLiteral("1700000000092"));
    QVERIFY(agent.finish(kWaitMs));
    QCOMPARE(agent.exitCode(), 0);

    const QByteArray log = AgentDesk::readFile(dataPath() + QStringLiteral("/agent.log"));
    // The log must record the start but hold neither the token, nor the fixed password, nor the
    // wrong password that was tried.
    QVERIFY(log.contains("启动"));
    QVERIFY(!log.contains(kToken.toUtf8()));
    QVERIFY(!log.contains(AgentDesk::kPassword));
    QVERIFY(!log.contains("not-it-31"));
}

void TestAgentProgram::secondAgentLeavesAtOnce() {
    ProgramRun first;
    QVERIFY(startAgent(first));
    QVERIFY(QTest::qWaitFor([&] { return mainWindow(first.pid()).viewable; }, kWaitMs));
    ProgramRun second;
    QVERIFY(startAgent(second));
    QVERIFY(second.finish(kWaitMs));
    QCOMPARE(second.exitCode(), 0);
    // A second instance exits at once with code 0 and a message on standard error; the first keeps
    // running. No tray is needed.
    QVERIFY2(second.err().endsWith(QStringLiteral("已有一个实例在运行,退出。\n")),
             qPrintable(second.err()));
    QVERIFY(first.running());
}

// The self-poll's second request comes a whole period after the first: what
// an operator changed on the server in between reaches the settings (made
// private again) and the access policy.
void TestAgentProgram::serverChangesArriveWithinOnePeriod() {
    enrolled();
    const QString ini = dataPath() + QStringLiteral("/agent.ini");
    // Counts the requests to the self endpoint among all requests the server has logged.
    const auto selfPolls = [this] {
        int n = 0;
        for (const QJsonValue& v : server_.requests()) {
            if (v.toObject().value("path").toString() == QLatin1String("/api/v1/agent/self"))
                ++n;
        }
        return n;
    };
    // Clearing first makes the count start with this agent's own first poll.
    server_.controlPost("/test/requests/clear");
    ProgramRun agent;
    QVERIFY(startAgent(agent));
    QVERIFY(waitOnline());
    // The server state changes only after the first poll, so only the second poll can carry the
    // new details.
    QVERIFY(QTest::qWaitFor([&] { return selfPolls() == 1; }, kWaitMs));
    // The ini is made readable to group and others (0644), so the 0600 check below shows the agent
    // tightened it again.
    QVERIFY(QFile::setPermissions(
        ini, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    const QString fresh = QStringLiteral("New-Pw-2048");
    server_.controlPost("/test/state",
                        {{"agent_self", QJsonObject{{AgentDesk::kDeviceId,
                                                     QJsonObject{{"name", "收银-07"},
                                                                 {"category", "monitor"},
                                                                 {"cafe_name", "三号店"},
                                                                 {"fixed_password", fresh}}}}}});
    // Opens a new QSettings on each call, so each read sees what the agent has written to disk.
    const auto stored = [&](const char* key) {
        return QSettings(ini, QSettings::IniFormat).value(QLatin1String(key)).toString();
    };
    // One period of 120 s, and time for the reply.
    QVERIFY(QTest::qWaitFor([&] { return stored("Agent/FixedPassword") == fresh; }, 150000));
    // Exactly two polls: the change arrived with the second poll, with no extra poll in between.
    QCOMPARE(selfPolls(), 2);
    DesktopFixture::screenshot("selfpoll-after-one-period");
    QCOMPARE(stored("Agent/DeviceName"), QStringLiteral("收银-07"));
    QCOMPARE(stored("Agent/Category"), QStringLiteral("monitor"));
    QCOMPARE(stored("Agent/CafeName"), QStringLiteral("三号店"));
    QCOMPARE(fileMode(ini), 0600);

    SignalPeer ctl(QStringLiteral("C00000010"));
    QVERIFY(ctl.connectTo(server_));
    // The old fixed password is now refused; only the new one from the server is accepted.
    ctl.send("call", AgentDesk::call(AgentDesk::kDeviceId, AgentDesk::kPassword, "1700000000101"));
    QCOMPARE(ctl.waitFor("call_response").value("reason").toString(),
             QStringLiteral("wrong_password"));
    ctl.send("call", AgentDesk::call(AgentDesk::kDeviceId, fresh, "1700000000102"));
    const QJsonObject reply = ctl.waitFor("call_response", [](const QJsonObject& m) {
        return m.value("call_id").toString() == QLatin1String("1700000000102");
    });
    QCOMPARE(reply.value("accepted").toBool(), true);
    // Ends the session from the controller's side before the test finishes.
    ctl.send("bye", {{"to", AgentDesk::kDeviceId},
                     {"call_id", "1700000000102"},
                     {"reason", "controller_closed"}});
    // The new password must not reach the log either.
    QVERIFY(
        !AgentDesk::readFile(dataPath() + QStringLiteral("/agent.log")).contains(fresh.toUtf8()));
}

// The help dialog driven by the keyboard alone: arrows move the fault type,
// Tab reaches the editor, Shift+Tab leaves it, Return sends.
void TestAgentProgram::helpFromTheTrayMenuWithTheWindowHidden() {
    QVERIFY(startTray());
    enrolled();
    server_.controlPost("/test/requests/clear");
    ProgramRun agent;
    QVERIFY(startAgent(agent, {"--minimized"}));
    QVERIFY(waitOnline());
    QVERIFY(QTest::qWaitFor([&] { return !trayIconWindow(agent.pid()).id.isEmpty(); }, kWaitMs));
    QVERIFY(!mainWindow(agent.pid()).viewable);
    const auto dialogUp = [&] {
        for (const XWindow& w : windowsOf(agent.pid())) {
            if (w.name == QStringLiteral("一键求助") && w.viewable)
                return true;
        }
        return false;
    };
    // A right click opens the tray menu even though the main window is hidden.
    QVERIFY(clickIcon(trayIconWindow(agent.pid()), {"3"}));
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (const XWindow& w : windowsOf(agent.pid())) {
                if (w.name == QLatin1String("vexora-nb-agent") && w.viewable && w.width > 64)
                    return true;
            }
            return false;
        },
        kWaitMs));
    // Two Downs from the freshly opened menu, then Return, open the help dialog.
    QVERIFY(DesktopFixture::xdotool({"key", "Down", "Down", "Return"}));
    QVERIFY(QTest::qWaitFor(dialogUp, kWaitMs));
    QTest::qWait(500);
    DesktopFixture::screenshot("program-help-1-dialog");
    QVERIFY(AgentDesk::setClipboard("  无法开机 "));
    // The clipboard is read back until it holds the text, so the paste below does not race the
    // clipboard owner.
    QTRY_COMPARE_WITH_TIMEOUT(AgentDesk::clipboard(), QStringLiteral("  无法开机 "), kWaitMs);
    // Two Rights move the fault type two steps. Tab moves into the editor, and ctrl+v pastes the
    // text with its spaces.
    QVERIFY(DesktopFixture::xdotool({"key", "Right", "Right", "Tab", "ctrl+v"}));
    QTest::qWait(500);
    DesktopFixture::screenshot("program-help-2-filled");
    // Shift+Tab leaves the editor first, so Return sends the form instead of adding a line break.
    QVERIFY(DesktopFixture::xdotool({"key", "shift+Tab", "Return"}));
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (const QJsonValue& v : server_.requests()) {
                if (v.toObject().value("path").toString() ==
                    QLatin1String("/api/v1/agent/help-tickets"))
                    return true;
            }
            return false;
        },
        kWaitMs));
    DesktopFixture::screenshot("program-help-3-sent");
    QJsonObject post;
    // Keeps the last matching request, in case the form was posted more than once.
    for (const QJsonValue& v : server_.requests()) {
        if (v.toObject().value("path").toString() == QLatin1String("/api/v1/agent/help-tickets"))
            post = v.toObject();
    }
    // The pasted "  无法开机 " arrives without its surrounding spaces, and the fault type is the one
    // two Rights reached.
    QCOMPARE(QJsonDocument::fromJson(post.value("body").toString().toUtf8()).object(),
             (QJsonObject{{"fault_type", "死机黑屏"}, {"description", "无法开机"}}));
    // The request authenticates with the device id and token from the ini, which the server
    // reports under lower-case header names.
    QCOMPARE(post.value("headers").toObject().value("x-device-id").toString(),
             QString(AgentDesk::kDeviceId));
    QCOMPARE(post.value("headers").toObject().value("x-device-token").toString(), kToken);
    // Sending help from the tray must not bring the main window up.
    QVERIFY(!mainWindow(agent.pid()).viewable);
}

VEXORA_TEST_DESKTOP_MAIN(TestAgentProgram)
#include "tst_AgentProgram.moc"
