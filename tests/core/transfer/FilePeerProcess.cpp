/*
 * Runs the file peer program named by VEXORA_FILE_PEER as a child process with its own home
 * folders, and turns each stdout line that starts with "EV " into a JSON event. read() is the only
 * parser. Every query and every waiter calls it first, so each answer covers all output printed so
 * far. waitFor polls the output, a condition and the process state until a deadline, and the
 * destructor stops a child that is still running.
 */
#include "tests/core/transfer/FilePeerProcess.h"
#include "core/JsonWire.h"
#include "tests/support/StopProcess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QProcessEnvironment>

namespace vexora::test {

FilePeerProcess::FilePeerProcess() {
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

FilePeerProcess::~FilePeerProcess() {
    kill();
}

void FilePeerProcess::start(const QStringList& args, const QString& netns) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Config and data go under home(), which is a temporary folder or the one taken from
    // shareHome(), so the child never sees the test runner's own HOME.
    env.insert(QStringLiteral("HOME"), home());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home() + QStringLiteral("/.local/share"));
    proc_.setProcessEnvironment(env);
    dieWithParent(proc_);
    const QString program = qEnvironmentVariable("VEXORA_FILE_PEER");
    if (netns.isEmpty()) {
        proc_.start(program, args);
    } else {
        // In a namespace the program started is ip, which runs the peer with the given arguments
        // inside that namespace.
        proc_.start(
            QStringLiteral("ip"),
            QStringList{QStringLiteral("netns"), QStringLiteral("exec"), netns, program} + args);
    }
    proc_.waitForStarted(30000);
}

void FilePeerProcess::read() {
    const QByteArray chunk = proc_.readAllStandardOutput();
    raw_ += chunk;
    // partial_ holds a trailing line that has no newline yet, until a later chunk completes it;
    // raw_ keeps every byte for output().
    partial_ += chunk;
    int nl;
    while ((nl = partial_.indexOf('\n')) >= 0) {
        const QByteArray line = partial_.left(nl);
        partial_.remove(0, nl + 1);
        // Any other line is kept only in raw_.
        if (line.startsWith("EV "))
            events_.append(JsonWire::read(line.mid(3)).object());
    }
}

bool FilePeerProcess::waitFor(const std::function<bool()>& cond, int ms) {
    const QDeadlineTimer deadline(ms);
    for (;;) {
        read();
        // The condition is checked before the deadline, so a condition that is met at expiry still
        // counts; a negative ms never expires.
        if (cond())
            return true;
        if (deadline.hasExpired())
            return false;
        // Once the child has ended no more output can arrive, so one last read decides the answer
        // without waiting out the deadline.
        if (proc_.state() == QProcess::NotRunning) {
            read();
            return cond();
        }
        // Waits at most 50 ms per round, then lets queued events run.
        proc_.waitForReadyRead(50);
        QCoreApplication::processEvents();
    }
}

bool FilePeerProcess::waitExit(int ms) {
    const bool exited = waitFor([this] { return proc_.state() == QProcess::NotRunning; }, ms);
    // Collects whatever the child printed before it exited.
    read();
    return exited;
}

void FilePeerProcess::kill() {
    if (proc_.state() == QProcess::NotRunning)
        return;
    test::stopProcess(proc_);
    read();
}

QList<QJsonObject> FilePeerProcess::events() {
    read();
    return events_;
}

int FilePeerProcess::count(const QString& ev) {
    int n = 0;
    for (const QJsonObject& e : events()) {
        if (e.value(QLatin1String("ev")).toString() == ev)
            ++n;
    }
    return n;
}

bool FilePeerProcess::logged(const QString& part) {
    for (const QJsonObject& e : events()) {
        if (e.value(QLatin1String("ev")).toString() == QLatin1String("log") &&
            e.value(QLatin1String("line")).toString().contains(part))
            return true;
    }
    return false;
}

QList<QJsonObject> FilePeerProcess::finals() {
    QList<QJsonObject> out;
    for (const QJsonObject& e : events()) {
        if (e.value(QLatin1String("ev")).toString() == QLatin1String("progress") &&
            e.value(QLatin1String("done")).toBool())
            out.append(e);
    }
    return out;
}

}  // namespace vexora::test
