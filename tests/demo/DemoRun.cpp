/*
 * Runs the demo as a fixed table of member-function steps that share this object's state:
 * startDesktops creates the two DemoScreen objects that every later step uses, and launch fills
 * agent_ and ctl_, which the waits then watch. Each step returns false after putting its reason in
 * error_, and runSteps stops at the first such step and tears everything down. Every wait polls
 * screenshots, window lists or the test server for up to kWaitMs, and ends early when either
 * program has exited. stopAll stops the programs first, then the server, then each window manager
 * before its X server.
 */
#include "tests/demo/DemoRun.h"

#include "tests/demo/DemoPattern.h"
#include "tests/support/StopProcess.h"
#include "tests/support/TestEnv.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>

#include <cstdio>
#include <iterator>

namespace vexora::test {
namespace {

// Upper bound in milliseconds for each polling wait in this file: windows, buttons, the pattern on
// either display and xsetroot itself.
constexpr int kWaitMs = 60000;
// The agent's enrolment: its deployment code (read from the cafe.json beside
// the program) gives it this id and fixed password.
const QString kCode = QStringLiteral("DEMO4096ZP");
// The same id and password appear in seed()'s install code and connect intent; enrolAgent treats
// the agent as online once the server has a websocket client under this id.
const QString kAgentId = QStringLiteral("100000001");
const QString kAgentPassword = QStringLiteral("Demo-4096");
const QString kUser = QStringLiteral("demo");
const QString kUserPassword = QStringLiteral("demo-pass-1");
// The account's ctrl_id; startController waits for a websocket client under this id as proof that
// the login worked.
const QString kCtlId = QStringLiteral("C00000001");
// The server approves the operator's connect intent for the agent with this grant.
const QString kGrant = QStringLiteral("demo-grant");
// Regular expressions matched against trimmed window names; the main windows are anchored at both
// ends, while the session and chat titles below match only a prefix.
const QString kAgentTitle = QStringLiteral("^Vexora企业版被控端$");
const QString kCtlTitle = QStringLiteral("^Vexora企业版控制端$");
const QString kSessionTitle = QStringLiteral("^远程会话 — ");
const QString kChatTitle = QStringLiteral("^聊天 — ");

// Flushed so that each line appears at once, even when standard output is a pipe.
void say(const QString& line) {
    std::printf("demo: %s\n", qPrintable(line));
    std::fflush(stdout);
}

// The server's starting data: the install code that maps to the agent's id and fixed password, the
// one grant, the operator's account and a connect intent for the agent that is already approved
// with that grant.
QJsonObject seed() {
    const QJsonObject codes{{kCode, QJsonObject{{"cafe", "演示网吧"},
                                                {"fixed_password", kAgentPassword},
                                                {"device_id", kAgentId}}}};
    const QJsonArray accounts{QJsonObject{{"username", kUser},
                                          {"password", kUserPassword},
                                          {"name", "演示"},
                                          {"role", "管理员"},
                                          {"ctrl_id", kCtlId},
                                          {"ctrl_token", "ctrl-token-demo"}}};
    const QJsonObject intents{{kAgentId, QJsonObject{{"status", "approved"},
                                                     {"grant", kGrant},
                                                     {"device_password", kAgentPassword}}}};
    return {{"install_codes", codes},
            {"grants", QJsonArray{kGrant}},
            {"accounts", accounts},
            {"connect_intents", intents}};
}

}  // namespace

DemoRun::DemoRun(const QString& outDir, const QString& agentProgram, const QString& ctlProgram)
    : outDir_(outDir), agentProgram_(agentProgram), ctlProgram_(ctlProgram) {}

DemoRun::~DemoRun() {
    stopAll();
}

// A failed runSteps has already called stopAll; on success stopAll tears down the server and
// displays that stopPrograms leaves running.
int DemoRun::run() {
    if (!runSteps(true))
        return 1;
    stopAll();
    say(QStringLiteral("screenshot of the controller's display: ") + shotPath_);
    return 0;
}

// Everything but the final stopPrograms step, so the programs keep running for the caller.
bool DemoRun::setUp() {
    return runSteps(false);
}

QString DemoRun::agentId() {
    return kAgentId;
}

QString DemoRun::ctlLogPath() const {
    return scratch_.filePath(QStringLiteral("controller/config/VexoraNetBar/ctl.log"));
}

QString DemoRun::agentLogPath() const {
    return scratch_.filePath(QStringLiteral("agent/config/VexoraNetBar/agent.log"));
}

bool DemoRun::runSteps(bool all) {
    struct Step {
        const char* name;
        bool (DemoRun::*fn)();
    };
    static const Step steps[] = {
        {"X displays with openbox", &DemoRun::startDesktops},
        {"known picture on the agent's display", &DemoRun::showPicture},
        {"test server with a throw-away CA", &DemoRun::startServer},
        {"agent program on display A", &DemoRun::startAgent},
        {"agent joins with its deployment code and goes online", &DemoRun::enrolAgent},
        {"controller program logs in on display B", &DemoRun::startController},
        {"controller connects to the agent's id", &DemoRun::connectToAgent},
        {"agent's picture on the controller's display", &DemoRun::awaitPicture},
        {"stop the agent and the controller", &DemoRun::stopPrograms},
    };
    // The last step stops the programs: set-up leaves them running.
    const int count = int(std::size(steps)) - (all ? 0 : 1);
    // Created before any step because launch writes the .out files here and awaitPicture saves the
    // PNG here.
    QDir().mkpath(outDir_);
    for (int i = 0; i < count; ++i) {
        const Step& s = steps[i];
        say(QString::fromLatin1(s.name));
        // Calls the step through its pointer to member on this object.
        if (!(this->*s.fn)()) {
            say(QStringLiteral("FAILED at step \"%1\": %2").arg(QLatin1String(s.name), error_));
            // Stops everything on the first failure, which is why a failed setUp leaves nothing
            // running.
            stopAll();
            return false;
        }
    }
    return true;
}

// Display A has exactly the pattern's size, 1024x640, so patternOnA can compare a screenshot of A
// to the pattern pixel for pixel.
bool DemoRun::startDesktops() {
    XvfbFixture::Options a;
    a.width = DemoPattern::kWidth;
    a.height = DemoPattern::kHeight;
    // Each window manager starts on the display just started (DISPLAY points there).
    if (!displayA_.start(a) || !openboxA_.start() || !displayB_.start() || !openboxB_.start()) {
        // Joins the error text of all four fixtures, not only the one that failed.
        error_ = displayA_.error() + openboxA_.error() + displayB_.error() + openboxB_.error();
        return false;
    }
    // Made only after all four processes are up; every later step dereferences these.
    screenA_ = std::make_unique<DemoScreen>(displayA_.display(), scratch_.path());
    screenB_ = std::make_unique<DemoScreen>(displayB_.display(), scratch_.path());
    say(QStringLiteral("  display A %1 (agent), display B %2 (controller)")
            .arg(displayA_.display(), displayB_.display()));
    return true;
}

bool DemoRun::showPicture() {
    // The bitmap goes into the scratch folder that xsetroot reads.
    QFile xbm(scratch_.filePath(QStringLiteral("pattern.xbm")));
    if (!xbm.open(QIODevice::WriteOnly) || xbm.write(DemoPattern::xbm()) < 0) {
        error_ = QStringLiteral("cannot write ") + xbm.fileName();
        return false;
    }
    xbm.close();
    QProcess set;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), displayA_.display());
    set.setProcessEnvironment(env);
    set.setProcessChannelMode(QProcess::MergedChannels);
    // QColor::name() yields "#rrggbb", which xsetroot takes as a colour.
    set.start(QStringLiteral("xsetroot"),
              {"-bitmap", xbm.fileName(), "-fg", DemoPattern::foreground().name(), "-bg",
               DemoPattern::background().name()});
    // A timeout counts as failure too; with merged channels, readAll returns stdout and stderr
    // together.
    if (!set.waitForFinished(kWaitMs) || set.exitCode() != 0) {
        error_ = QStringLiteral("xsetroot failed: ") + QString::fromLocal8Bit(set.readAll());
        return false;
    }
    // Confirms that the root window really shows the pattern before the programs start.
    return patternOnA();
}

// Polls every 200 ms. Because the area is the whole 1024x640 screen, mismatches maps each sample
// to itself: sample x=64 gives int(64.5*1024/1024) = 64.
bool DemoRun::patternOnA() {
    const QDeadlineTimer deadline(kWaitMs);
    QString first;
    int misses = 0;
    do {
        const QImage shot = screenA_->screenshot(QStringLiteral("display-a"));
        misses = DemoPattern::mismatches(shot, QRect(QPoint(0, 0), DemoPattern::size()), &first);
        if (misses == 0)
            return true;
        QTest::qWait(200);
    } while (!deadline.hasExpired());
    // Reports the count and first miss from the last attempt only.
    error_ = QStringLiteral("display A does not show the pattern (%1 samples differ, first %2)")
                 .arg(misses)
                 .arg(first);
    return false;
}

bool DemoRun::startServer() {
    if (!server_.start(seed())) {
        error_ = server_.error();
        return false;
    }
    // Both programs read the server's addresses, its CA and the deployment
    // code from the cafe.json beside the program that this points them at.
    server_.trustCa({{"api", server_.apiUrl()},
                     {"signal", server_.signalUrl().toString()},
                     {"cafe_token", kCode}});
    // No sound server: the programs' audio fails at once instead of spawning
    // a daemon that would outlive the demo.
    qputenv("PULSE_SERVER", "unix:/nonexistent/vexora-demo-pulse");
    // Both addresses are printed so that a failed run's log shows where the programs were sent.
    say(QStringLiteral("  signalling %1, REST %2")
            .arg(server_.signalUrl().toString(), server_.apiUrl()));
    return true;
}

// launch does not check whether the start worked; a program that never starts is NotRunning, so
// awaitWindow fails through programsAlive.
bool DemoRun::startAgent() {
    agent_ = launch(agentProgram_, displayA_.display(), QStringLiteral("agent"));
    return !awaitWindow(*screenA_, kAgentTitle, agent_.get()).isEmpty();
}

// Finds the window again, presses the only filled button, then waits for the server to see the
// agent's websocket.
bool DemoRun::enrolAgent() {
    const QString window = awaitWindow(*screenA_, kAgentTitle, agent_.get());
    if (window.isEmpty())
        return false;
    const QRect join = awaitPrimaryButton(*screenA_, window);
    if (join.isNull())
        return false;
    if (!screenA_->click(join.center())) {
        error_ = screenA_->error();
        return false;
    }
    // The lambda also ends the wait when a program exits; the second programsAlive call then tells
    // that case from a success.
    if (!QTest::qWaitFor([&] { return !programsAlive() || !server_.wsClient(kAgentId).isEmpty(); },
                         kWaitMs) ||
        !programsAlive()) {
        // programsAlive has already named the dead program; this text covers only the timeout.
        if (error_.isEmpty())
            error_ = QStringLiteral("agent %1 did not come online").arg(kAgentId);
        return false;
    }
    say(QStringLiteral("  agent %1 online on display A (pid %2)")
            .arg(kAgentId)
            .arg(agent_->processId()));
    // Its window goes out of the way of the picture that the controller must see.
    if (screenA_->xdotool({"windowminimize", "--sync", window}).isNull()) {
        error_ = screenA_->error();
        return false;
    }
    // Checks again that the full pattern shows on A once the window is out of the way.
    return patternOnA() && programsAlive();
}

// Logs in by keyboard: user, Tab, password, Return, each typed with a delay between keys.
bool DemoRun::startController() {
    ctl_ = launch(ctlProgram_, displayB_.display(), QStringLiteral("controller"));
    const QString window = awaitWindow(*screenB_, kCtlTitle, ctl_.get());
    if (window.isEmpty())
        return false;
    // The user field has the focus on a first start; Tab leads to the password.
    if (screenB_->xdotool({"windowactivate", "--sync", window}).isNull() ||
        !screenB_->type(kUser, QStringLiteral("Tab")) ||
        !screenB_->type(kUserPassword, QStringLiteral("Return"))) {
        error_ = screenB_->error();
        return false;
    }
    // Same early exit as in enrolAgent: success is the server seeing the controller's id online.
    if (!QTest::qWaitFor([&] { return !programsAlive() || !server_.wsClient(kCtlId).isEmpty(); },
                         kWaitMs) ||
        !programsAlive()) {
        if (error_.isEmpty())
            error_ =
                QStringLiteral("the controller did not log in and come online as %1").arg(kCtlId);
        return false;
    }
    say(QStringLiteral("  operator %1 logged in, controller %2 online on display B (pid %3)")
            .arg(kUser, kCtlId)
            .arg(ctl_->processId()));
    return programsAlive();
}

// Clicks the quick-connect field, types the id and presses Return; success is a session window
// owned by the controller.
bool DemoRun::connectToAgent() {
    const QString window = awaitWindow(*screenB_, kCtlTitle, ctl_.get());
    if (window.isEmpty())
        return false;
    const QRect button = awaitPrimaryButton(*screenB_, window);
    if (button.isNull())
        return false;
    // The quick-connect field fills the row left of the mode choice and the button.
    const QRect w = screenB_->geometry(window);
    // Halfway between the window's left edge and the button's left edge, on the button's row; for
    // example, window left 100 and button left 700 give x = 400.
    const QPoint field((w.left() + button.left()) / 2, button.center().y());
    // setTypedId lets a suite type some other text instead of the agent's id.
    const QString typed = typedId_.isEmpty() ? kAgentId : typedId_;
    if (!screenB_->click(field) || !screenB_->type(typed, QStringLiteral("Return"))) {
        error_ = screenB_->error();
        return false;
    }
    const QString session = awaitWindow(*screenB_, kSessionTitle, ctl_.get());
    if (session.isEmpty())
        return false;
    say(QStringLiteral("  session window open on display B"));
    return programsAlive();
}

// misses stays -1 while no picture area has been found, which selects the "no picture" message
// below.
bool DemoRun::awaitPicture() {
    const QDeadlineTimer deadline(kWaitMs);
    QImage shot;
    QString first;
    int misses = -1;
    do {
        if (!programsAlive())
            return false;
        // Also hides the chat window and raises the session window before each screenshot.
        const QRect area = sessionPicture(&shot);
        if (!area.isNull()) {
            misses = DemoPattern::mismatches(shot, area, &first);
            if (misses == 0)
                break;
        }
        QTest::qWait(300);
    } while (!deadline.hasExpired());
    // The last screenshot is saved whether the check passed or not.
    shotPath_ = QDir(outDir_).absoluteFilePath(QStringLiteral("controller-display.png"));
    if (!shot.isNull() && !shot.save(shotPath_, "PNG")) {
        error_ = QStringLiteral("cannot write ") + shotPath_;
        return false;
    }
    if (misses == 0) {
        // Reports how many samples were checked.
        say(QStringLiteral("  all %1 samples match").arg(DemoPattern::samples().size()));
        return programsAlive();
    }
    // -1 means the session window never showed a picture area; any other count comes from the last
    // comparison.
    error_ = misses < 0 ? QStringLiteral("the session window shows no picture of the agent")
                        : QStringLiteral("%1 of %2 samples differ, first %3")
                              .arg(misses)
                              .arg(DemoPattern::samples().size())
                              .arg(first);
    if (!shot.isNull())
        error_ += QStringLiteral(" (last screenshot ") + shotPath_ + QLatin1Char(')');
    return false;
}

// Screenshot is set even when no session window exists; the returned rectangle is null in that
// case.
QRect DemoRun::sessionPicture(QImage* shot) {
    // The chat window opens with the agent's note and may cover the picture.
    const QString chat = screenB_->findWindow(kChatTitle, ctl_->processId());
    if (!chat.isEmpty()) {
        // Unmapped, not minimised: the window manager would minimise the
        // session window with it.
        screenB_->xdotool({"windowunmap", "--sync", chat});
        say(QStringLiteral("  hid the chat window over the picture"));
    }
    const QString session = screenB_->findWindow(kSessionTitle, ctl_->processId());
    if (!session.isEmpty())
        screenB_->xdotool({"windowraise", session});
    *shot = screenB_->screenshot(QStringLiteral("display-b"));
    if (session.isEmpty())
        return {};
    // Searches only inside the session window's geometry for the largest block of the two pattern
    // colours.
    return DemoScreen::pictureArea(*shot, screenB_->geometry(session));
}

// Fails if either program has already exited; otherwise stops the controller before the agent.
bool DemoRun::stopPrograms() {
    if (!programsAlive())
        return false;
    stopProcess(*ctl_, 20000);
    stopProcess(*agent_, 20000);
    return true;
}

// any is computed before the resets, so the closing line prints only when something was running; a
// second call finds the pointers already reset.
void DemoRun::stopAll() {
    const bool any = agent_ || ctl_ || server_.running() || displayA_.running();
    if (ctl_)
        stopProcess(*ctl_, 20000);
    if (agent_)
        stopProcess(*agent_, 20000);
    ctl_.reset();
    agent_.reset();
    // The CA trust is undone before the server stops.
    server_.untrustCa();
    server_.stop();
    openboxB_.stop();
    displayB_.stop();
    openboxA_.stop();
    displayA_.stop();
    if (any)
        say(QStringLiteral(
            "stopped the agent, the controller, the test server, openbox and both X servers"));
}

// A program not yet launched (null pointer) counts as alive; as a side effect, error_ is set for
// the one that has exited.
bool DemoRun::programsAlive() {
    if (agent_ && agent_->state() == QProcess::NotRunning)
        error_ = QStringLiteral("the agent program has exited");
    else if (ctl_ && ctl_->state() == QProcess::NotRunning)
        error_ = QStringLiteral("the controller program has exited");
    else
        return true;
    return false;
}

std::unique_ptr<QProcess> DemoRun::launch(const QString& program, const QString& display,
                                          const QString& name) {
    // Each program its own HOME and XDG folders: its settings, and the
    // single-instance lock in its data folder, are its own.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Gives each program its own HOME and XDG folders under a scratch subfolder named after it.
    TestEnv::giveOwnFolders(env, scratch_.filePath(name));
    env.insert(QStringLiteral("DISPLAY"), display);
    // The programs are made to use X even if the host session is Wayland, so they draw on the Xvfb
    // display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("x11"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(env);
    // Their messages go to the run's log; their standard output beside the screenshot.
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->setStandardOutputFile(QDir(outDir_).filePath(name + QStringLiteral(".out")));
    dieWithParent(*p, SIGTERM);
    p->start(program, {});
    return p;
}

// Returns an empty id on timeout or when a program exits, with error_ set in both cases.
QString DemoRun::awaitWindow(DemoScreen& screen, const QString& pattern, QProcess* proc) {
    QString id;
    (void)QTest::qWaitFor(
        [&] {
            if (!programsAlive())
                return true;
            // findWindow limits the search to windows of this pid and matches titles itself.
            id = screen.findWindow(pattern, proc->processId());
            return !id.isEmpty();
        },
        kWaitMs);
    // When a program has exited, programsAlive has already written error_.
    if (id.isEmpty() && programsAlive())
        error_ =
            QStringLiteral("no window titled \"%1\" on display %2").arg(pattern, screen.display());
    return id;
}

// Takes a fresh screenshot each poll, because the button may not be drawn yet when the window
// maps.
QRect DemoRun::awaitPrimaryButton(DemoScreen& screen, const QString& window) {
    QRect button;
    (void)QTest::qWaitFor(
        [&] {
            if (!programsAlive())
                return true;
            const QImage shot = screen.screenshot(QStringLiteral("buttons"));
            // primaryButton needs at least 20 rows in a row, each with 30 or more fill pixels,
            // inside the window.
            button = DemoScreen::primaryButton(shot, screen.geometry(window));
            return !button.isNull();
        },
        kWaitMs);
    if (button.isNull() && programsAlive())
        error_ = QStringLiteral("no button to press in window %1 on display %2")
                     .arg(window, screen.display());
    return button;
}

}  // namespace vexora::test
