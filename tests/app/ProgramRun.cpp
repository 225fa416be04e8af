/*
 * Runs one child program through QProcess and keeps its standard output and error in byte buffers.
 * Every reading method calls collect first, so text already consumed by waitForLine is still
 * returned by out and err. The buffers are cleared only by start.
 */
#include "tests/app/ProgramRun.h"

#include <QDeadlineTimer>

namespace vexora::test {

QString ProgramRun::path(Role role) {
    // Empty when the variable is not set.
    return QString::fromLocal8Bit(
        qgetenv(role == Role::Controller ? "VEXORA_CTL_PROGRAM" : "VEXORA_AGENT_PROGRAM"));
}

QProcessEnvironment ProgramRun::desktopEnvironment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("x11"));
    // Keeps the child from seeing a Wayland display next to the forced X platform.
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return env;
}

ProgramRun::~ProgramRun() {
    kill();
}

bool ProgramRun::start(const QString& program, const QStringList& args,
                       const QProcessEnvironment& env) {
    out_.clear();
    err_.clear();
    proc_.setProcessEnvironment(env);
    proc_.start(program, args);
    // False when the program has not started within 30 s.
    return proc_.waitForStarted(30000);
}

void ProgramRun::collect() {
    out_ += proc_.readAllStandardOutput();
    err_ += proc_.readAllStandardError();
}

bool ProgramRun::finish(int timeoutMs) {
    // A run that already ended is not waited on; collect comes after, so its last output is in the
    // buffers.
    const bool done = proc_.state() == QProcess::NotRunning || proc_.waitForFinished(timeoutMs);
    collect();
    return done;
}

QString ProgramRun::waitForLine(const QString& prefix, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    const QByteArray wanted = prefix.toUtf8();
    for (;;) {
        collect();
        for (const QByteArray& line : out_.split('\n')) {
            // The newline check skips an unfinished last line: "window up: Ti" read before the
            // rest arrived does not match as a shorter line.
            if (line.startsWith(wanted) && out_.contains(line + '\n'))
                return QString::fromUtf8(line);
        }
        // Checked after the scan, so a line printed just before the program ended is still found.
        if (proc_.state() == QProcess::NotRunning || deadline.hasExpired())
            return {};
        // At most 1 s per wait, so the deadline is checked again even without output.
        proc_.waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 1000)));
    }
}

void ProgramRun::kill() {
    if (proc_.state() == QProcess::NotRunning)
        return;
    proc_.kill();
    // Waiting after the kill lets collect take the output written before it.
    proc_.waitForFinished(30000);
    collect();
}

QString ProgramRun::out() {
    collect();
    return QString::fromUtf8(out_);
}

QString ProgramRun::err() {
    collect();
    return QString::fromUtf8(err_);
}

}  // namespace vexora::test
