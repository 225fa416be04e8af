#pragma once

#include "tests/demo/DemoScreen.h"
#include "tests/support/OpenboxFixture.h"
#include "tests/support/TestServerFixture.h"
#include "tests/support/XvfbFixture.h"

#include <QImage>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace vexora::test {

// The demonstration run, step by step: two private desktops, the test server,
// the agent program enrolling on one and the controller program logging in on
// the other, both by X input; the operator connects to the agent by its id
// with the server's approval, and a screenshot of the controller's desktop
// must show the agent's picture. Each step prints one "demo: ..." line; the
// first that fails ends the run with its name. Everything started is stopped
// when this object goes.
class DemoRun {
public:
    // `outDir`: where the screenshot and the programs' own output go.
    // `agentProgram`, `ctlProgram`: the two programs to run.
    DemoRun(const QString& outDir, const QString& agentProgram, const QString& ctlProgram);
    ~DemoRun();
    DemoRun(const DemoRun&) = delete;
    DemoRun& operator=(const DemoRun&) = delete;

    // 0 when every step passed, 1 otherwise.
    int run();

    // For suites that go on from a running session: every step up to the
    // agent's picture on the controller's display, leaving all of it running.
    // On failure everything is stopped and error() says why.
    bool setUp();
    // What the operator types into the quick-connect box (the agent's id by default).
    void setTypedId(const QString& typed) { typedId_ = typed; }
    static QString agentId();
    QString error() const { return error_; }
    DemoScreen& agentScreen() { return *screenA_; }
    DemoScreen& ctlScreen() { return *screenB_; }
    QProcess& agentProcess() { return *agent_; }
    QProcess& ctlProcess() { return *ctl_; }
    // The controller's own log file.
    QString ctlLogPath() const;
    // The agent's own log file.
    QString agentLogPath() const;
    // The session window's picture area on display B, after moving the chat
    // window off it; null while there is none.
    QRect sessionPicture(QImage* shot);

private:
    bool runSteps(bool all);
    bool startDesktops();
    bool showPicture();
    bool startServer();
    bool startAgent();
    bool enrolAgent();
    bool startController();
    bool connectToAgent();
    bool awaitPicture();
    bool stopPrograms();
    void stopAll();

    // Waits until display A shows the whole pattern.
    bool patternOnA();
    // Both programs started so far still running; error_ names the one that is not.
    bool programsAlive();
    // Starts `program` on `display` with a HOME and XDG folders of its own.
    std::unique_ptr<QProcess> launch(const QString& program, const QString& display,
                                     const QString& name);
    // Waits for a viewable window of `proc` titled `pattern` on `screen`.
    QString awaitWindow(DemoScreen& screen, const QString& pattern, QProcess* proc);
    // Waits for the primary button inside `window` of `screen`.
    QRect awaitPrimaryButton(DemoScreen& screen, const QString& window);

    QString outDir_;
    QString agentProgram_;
    QString ctlProgram_;
    QString shotPath_;
    QString typedId_;
    QTemporaryDir scratch_;
    // Declared in start order: they stop in reverse, each window manager
    // before its X server and the programs before the server.
    XvfbFixture displayA_;
    OpenboxFixture openboxA_;
    XvfbFixture displayB_;
    OpenboxFixture openboxB_;
    std::unique_ptr<DemoScreen> screenA_;
    std::unique_ptr<DemoScreen> screenB_;
    TestServerFixture server_;
    std::unique_ptr<QProcess> agent_;
    std::unique_ptr<QProcess> ctl_;
    QString error_;
};

}  // namespace vexora::test
