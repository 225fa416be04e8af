#pragma once

#include "tests/app/ProgramRun.h"
#include "tests/demo/DemoScreen.h"
#include "tests/session/fixtures/SessionPeerProcess.h"
#include "tests/support/TestServerFixture.h"
#include "tests/support/TrayerFixture.h"

#include <QJsonObject>
#include <QList>
#include <QPoint>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace vexora::test {

// One controller program with a HOME of its own. Its status texts are read
// from its own log.
struct CtlProgram {
    QString name;
    QString user;
    QString password;
    QString ctrl;
    QTemporaryDir home;
    ProgramRun run;
    // Added to the program's environment (a preloaded library and its settings).
    QProcessEnvironment extraEnv;

    QString logPath() const;
    QString log() const;
    bool logged(const QString& text) const { return log().contains(text); }
};

// The desk that the two-program suites share: the test server with operators
// A ("opa") and B ("opb"), two agents (vexora-session-peer), a real tray
// (trayer) on this process's X display, and the controller programs seen and
// driven from outside through X.
class WorkProgramsDesk {
public:
    static constexpr int kWaitMs = 60000;
    static const QString kTitle;    // the main window's title pattern
    static const QString kGuarded;  // B approves calls to it
    static const QString kOpen;     // reachable with the intent's grant
    static const QString kCtrlA;
    static const QString kCtrlB;

    WorkProgramsDesk() = default;
    ~WorkProgramsDesk();
    WorkProgramsDesk(const WorkProgramsDesk&) = delete;
    WorkProgramsDesk& operator=(const WorkProgramsDesk&) = delete;

    // Server, tray and agents; false with a warning on failure.
    bool start();
    void stop();
    // Clears the tickets, invitations and captured messages of an earlier case.
    void clearWork();
    // A ("opa") or B ("opb") started and logged in through its login page.
    std::unique_ptr<CtlProgram> startCtl(const QString& name,
                                         const QProcessEnvironment& extraEnv = {});
    bool login(CtlProgram& c);
    // A case's start: the work cleared, then A and B started and logged in.
    bool startPair(std::unique_ptr<CtlProgram>& a, std::unique_ptr<CtlProgram>& b);
    // A case's end: a screenshot named after it, both programs ended, and true
    // once the server has seen both go.
    bool endPair(std::unique_ptr<CtlProgram>& a, std::unique_ptr<CtlProgram>& b);

    TestServerFixture& server() { return server_; }
    DemoScreen& screen() { return *screen_; }
    SessionPeerProcess& guarded() { return *guarded_; }
    SessionPeerProcess& open() { return *open_; }

    // The viewable windows of `c` whose titles match `pattern`.
    QStringList windows(const CtlProgram& c, const QString& pattern);
    QString findWindow(const CtlProgram& c, const QString& pattern) {
        return windows(c, pattern).value(0);
    }
    // Waits up to `ms` for it; empty when none came.
    QString window(const CtlProgram& c, const QString& pattern, int ms = kWaitMs);
    bool gone(const CtlProgram& c, const QString& pattern, int ms = kWaitMs);
    // The primary (accent) button of `win`, raised first so that nothing covers it.
    QRect primary(const QString& win, const QString& shot);
    // The button left of the primary one in the same row (the dialogs' "拒绝").
    static QPoint leftOf(const QRect& r) { return {r.left() - r.width() / 2 - 8, r.center().y()}; }
    bool quickConnect(CtlProgram& c, const QString& text);

    // The tray balloons that `c` shows now: its viewable tool-tip windows.
    // Qt's own balloon is one, as no notification service runs here.
    QStringList balloons(const CtlProgram& c);

    QList<QJsonObject> callsFrom(const QString& ctrl);
    // The "/api/" requests the server logged whose path starts with `prefix`,
    // only those with a login token of `user` when that is given.
    QList<QJsonObject> requestsTo(const QString& prefix, const QString& user = {});
    // A REST request as the operator `user` is logged in now (its newest token).
    QJsonObject restAs(const QString& user, const QString& path, const QJsonObject& body);

private:
    bool startAgent(std::unique_ptr<SessionPeerProcess>& agent, const QString& id);
    static QRect accentButton(const QImage& shot, const QRect& within);

    TestServerFixture server_;
    std::unique_ptr<DemoScreen> screen_;
    QTemporaryDir scratch_;
    TrayerFixture tray_;
    std::unique_ptr<SessionPeerProcess> guarded_;
    std::unique_ptr<SessionPeerProcess> open_;
};

}  // namespace vexora::test
