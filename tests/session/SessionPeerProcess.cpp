/*
 * Runs one peer program as a child process with its own temporary HOME and XDG directories. It
 * sends the program JSON commands on stdin, one per line, and collects each stdout line starting
 * with "EV " as a parsed event. read() is the only place output is drained, so the waits, state
 * queries and event lists all call it before they look at events_. Callers that expect a reply
 * note eventCount() or the list size before sending a command, and pass it as `from`. That way an
 * older event with the same name cannot satisfy the wait.
 */
#include "tests/session/SessionPeerProcess.h"
#include "tests/support/StopProcess.h"
#include "tests/support/TestServerFixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QTest>

#include <algorithm>

namespace vexora::test {

SessionPeerProcess::SessionPeerProcess() {
    // Only stdout is captured; stderr goes to the test's own stderr, so diagnostics never mix with
    // the event lines that read() parses.
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

SessionPeerProcess::~SessionPeerProcess() {
    // kill() returns at once for a process that is not running, so destroying a never-started or
    // finished peer costs nothing.
    kill();
}

void SessionPeerProcess::start(const QString& id, const QStringList& args, const QString& netns) {
    id_ = id;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // home() is this object's QTemporaryDir, so each peer has separate config, data and cache
    // directories; logPath() builds on the same directory.
    env.insert(QStringLiteral("HOME"), home());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home() + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home() + QStringLiteral("/.cache"));
    if (!display_.isEmpty())
        env.insert(QStringLiteral("DISPLAY"), display_);
    proc_.setProcessEnvironment(env);
    dieWithParent(proc_);
    // The role is the argument after "--role": {"--role", "agent"} gives "agent" and logPath()
    // then picks agent.log; a trailing "--role" gives an empty role.
    const int at = int(args.indexOf(QStringLiteral("--role")));
    role_ = at >= 0 ? args.value(at + 1) : QString();
    // A start that fails is not reported here; it shows later as running() being false, and
    // waitFor() then returns false.
    const QString program = qEnvironmentVariable("VEXORA_SESSION_PEER");
    const QStringList all = QStringList{QStringLiteral("--id"), id} + args;
    if (netns.isEmpty())
        proc_.start(program, all);
    else
        proc_.start(
            QStringLiteral("ip"),
            QStringList{QStringLiteral("netns"), QStringLiteral("exec"), netns, program} + all);
    proc_.waitForStarted(30000);
}

QString SessionPeerProcess::logPath() const {
    return home() + QStringLiteral("/.config/VexoraNetBar/") +
           (role_ == QLatin1String("agent") ? QStringLiteral("agent.log")
                                            : QStringLiteral("ctl.log"));
}

void SessionPeerProcess::command(const QJsonObject& c) {
    // Compact JSON holds no newline, so the appended '\n' is the only line break and the peer can
    // read one command per line.
    proc_.write(QJsonDocument(c).toJson(QJsonDocument::Compact) + '\n');
    proc_.waitForBytesWritten(5000);
}

void SessionPeerProcess::read() {
    // Output may end mid-line; the unfinished tail stays in partial_ until its newline arrives.
    // For example, "EV {a}\nEV {" yields one event and keeps "EV {".
    partial_ += proc_.readAllStandardOutput();
    qsizetype nl;
    while ((nl = partial_.indexOf('\n')) >= 0) {
        const QByteArray line = partial_.left(nl);
        partial_.remove(0, nl + 1);
        // Lines without the "EV " prefix are dropped; text after the prefix that is not a JSON
        // object yields an empty object.
        if (line.startsWith("EV "))
            events_.append(QJsonDocument::fromJson(line.mid(3)).object());
    }
}

bool SessionPeerProcess::waitFor(const std::function<bool()>& cond, int ms) {
    const QDeadlineTimer deadline(ms);
    for (;;) {
        read();
        // The condition is checked before the deadline and the process state, so events already
        // buffered from a process that has just exited still count, and ms 0 gives one check.
        if (cond())
            return true;
        if (deadline.hasExpired() || proc_.state() == QProcess::NotRunning)
            return false;
        // Each round blocks for at most 20 ms, then runs the event loop so that fixtures living in
        // this thread, such as the test server, keep working.
        proc_.waitForReadyRead(20);
        QCoreApplication::processEvents();
    }
}

QJsonObject SessionPeerProcess::waitEvent(const QString& ev,
                                          const std::function<bool(const QJsonObject&)>& match,
                                          int from, int ms) {
    QJsonObject found;
    waitFor(
        [&] {
            // Each poll rescans from `from`, so the first matching event in order wins, whether it
            // arrived before or during the wait; `found` stays empty on timeout.
            for (qsizetype i = from; i < events_.size(); ++i) {
                const QJsonObject& e = events_.at(i);
                if (e.value(QLatin1String("ev")).toString() == ev && (!match || match(e))) {
                    found = e;
                    return true;
                }
            }
            return false;
        },
        ms);
    return found;
}

QJsonObject SessionPeerProcess::state() {
    read();
    // The index is taken after draining, so any "state" event already printed lies before `from`
    // and is ignored.
    const int from = int(events_.size());
    command({{QStringLiteral("cmd"), QStringLiteral("state")}});
    return waitEvent(QStringLiteral("state"), {}, from);
}

QJsonObject SessionPeerProcess::waitState(const std::function<bool(const QJsonObject&)>& cond,
                                          int ms) {
    QJsonObject last;
    const QDeadlineTimer deadline(ms);
    // Each round sends a fresh state command and waits up to waitEvent's default for the reply.
    // The total can therefore pass `ms`, and an empty object comes back if the peer ended first.
    while (!deadline.hasExpired() && running()) {
        last = state();
        if (cond(last))
            return last;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return last;
}

bool SessionPeerProcess::waitOnline(TestServerFixture& server, int ms) {
    QElapsedTimer t;
    t.start();
    // The first stage may use all of `ms`; the server stage gets what is left, but at least 1000
    // ms. With ms 30000 and 29500 elapsed, it gets 1000.
    if (!waitState([](const QJsonObject& s) { return s.value("online").toBool(); }, ms)
             .value("online")
             .toBool())
        return false;
    return QTest::qWaitFor([&] { return !server.wsClient(id_).isEmpty(); },
                           int(std::max<qint64>(ms - t.elapsed(), 1000)));
}

void SessionPeerProcess::kill() {
    if (proc_.state() == QProcess::NotRunning)
        return;
    proc_.kill();
    // After up to 10 s of waiting, the last output is drained so that events printed before death
    // stay in events().
    proc_.waitForFinished(10000);
    read();
}

void SessionPeerProcess::terminate() {
    if (proc_.state() == QProcess::NotRunning)
        return;
    // The peer is first asked to quit through its command channel; only if it has not exited
    // within 20 s is the process stopped.
    command({{QStringLiteral("cmd"), QStringLiteral("quit")}});
    if (!proc_.waitForFinished(20000))
        stopProcess(proc_);
    read();
}

QList<QJsonObject> SessionPeerProcess::events() {
    // The list is returned after draining, so it includes everything printed so far.
    read();
    return events_;
}

QList<QJsonObject> SessionPeerProcess::eventsNamed(const QString& ev) {
    QList<QJsonObject> out;
    for (const QJsonObject& e : events()) {
        if (e.value(QLatin1String("ev")).toString() == ev)
            out.append(e);
    }
    return out;
}

bool SessionPeerProcess::logged(const QString& part) {
    for (const QJsonObject& e : eventsNamed(QStringLiteral("log"))) {
        // This is a substring match on the "line" field of "log" events, so any log line
        // containing `part` counts.
        if (e.value(QLatin1String("line")).toString().contains(part))
            return true;
    }
    return false;
}

}  // namespace vexora::test
