#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace vexora::test {

// One run of a desktop program (paths from
// VEXORA_CTL_PROGRAM and VEXORA_AGENT_PROGRAM), its output collected. The
// destructor kills a run that is still going.
class ProgramRun {
public:
    enum class Role { Controller, Agent };

    static QString path(Role role);
    // This process's environment for a program on the X display in DISPLAY:
    // the X platform, an X11 session and no Wayland display.
    static QProcessEnvironment desktopEnvironment();

    ProgramRun() = default;
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // Starts `program` directly (a role's program, or e.g. "unshare" wrapping it).
    bool start(const QString& program, const QStringList& args,
               const QProcessEnvironment& env = desktopEnvironment());
    bool start(Role role, const QStringList& args,
               const QProcessEnvironment& env = desktopEnvironment()) {
        return start(path(role), args, env);
    }
    // Waits for the end of the run; false when it is still going after `timeoutMs`.
    bool finish(int timeoutMs = 120000);
    // Waits for a line of standard output that starts with `prefix` and returns it
    // (without the newline); empty when the run ended or the time ran out first.
    QString waitForLine(const QString& prefix, int timeoutMs = 120000);
    bool running() const { return proc_.state() != QProcess::NotRunning; }
    void kill();
    qint64 pid() const { return proc_.processId(); }

    QString out();
    QString err();
    int exitCode() const { return proc_.exitCode(); }
    bool exitedNormally() const { return proc_.exitStatus() == QProcess::NormalExit; }

private:
    void collect();

    QProcess proc_;
    QByteArray out_;
    QByteArray err_;
};

}  // namespace vexora::test
