/*
 * Brings up polkit for one test in a fixed order: the system bus, the rules file, polkitd, then a
 * poll that asks pkcheck about every rule until polkitd answers by them. A bus or polkitd found
 * already running is used as it is and never owned. Only processes started here sit in bus_ and
 * polkitd_, so stop() ends just those, after removing the rules file. Every helper tool runs with
 * a bounded wait, so a hung tool becomes a failure instead of a stuck test.
 */
#include "tests/support/PolkitFixture.h"
#include "tests/support/StopProcess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>

#include <pwd.h>

namespace vexora::test {

namespace {

const QString kRulesDir = QStringLiteral("/etc/polkit-1/rules.d");
const QString kPolkitd = QStringLiteral("/usr/lib/polkit-1/polkitd");
constexpr int kStartMs = 15000;
constexpr int kPollMs = 50;

bool busAnswers() {
    QLocalSocket socket;
    socket.connectToServer(PolkitFixture::kSystemBusSocket);
    return socket.waitForConnected(2000);
}

// Exit code of `program`, or -1 when it runs past 10 s (it is then killed and reaped) or does not
// exit normally; `out` is filled only after a normal finish.
int run(const QString& program, const QStringList& args, QByteArray* out = nullptr) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (out != nullptr)
        *out = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// A failing dbus-send, as when no bus answers, reads as false, the same as a name nobody owns.
bool polkitdOnBus() {
    QByteArray out;
    const int code =
        run(QStringLiteral("dbus-send"),
            {QStringLiteral("--system"), QStringLiteral("--print-reply"),
             QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
             QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
             QStringLiteral("string:org.freedesktop.PolicyKit1")},
            &out);
    return code == 0 && out.contains("boolean true");
}

// Backslashes are doubled before quotes are escaped, so the backslashes added for quotes are not
// doubled again: the text a"b becomes "a\"b" with its surrounding quotes.
QString jsString(const QString& s) {
    QString escaped = s;
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    escaped.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

// Polls every 50 ms for up to 15 s and gives up early when `process` is given and has exited, so a
// daemon that dies at start fails at once; with nullptr only the deadline ends the wait.
template <typename Ready>
bool waitUntil(Ready ready, QProcess* process) {
    QDeadlineTimer deadline(kStartMs);
    while (!ready()) {
        if (deadline.hasExpired() || (process && process->state() == QProcess::NotRunning))
            return false;
        QThread::msleep(kPollMs);
    }
    return true;
}

}  // namespace

const QString PolkitFixture::kSystemBusSocket = QStringLiteral("/run/dbus/system_bus_socket");

PolkitFixture::~PolkitFixture() {
    stop();
}

// Earlier setup is torn down first. polkitd needs the bus to take its name, and the rules are
// written before it starts so that a fresh polkitd reads them at start. A failure at any step
// undoes what was made.
bool PolkitFixture::start(const QList<ExecRule>& rules) {
    stop();
    rules_ = rules;
    if (!startBus() || !writeRules() || !startPolkitd() || !waitForRules()) {
        stop();
        return false;
    }
    return true;
}

bool PolkitFixture::startBus() {
    if (busAnswers())
        return true;
    // A socket left by a bus that is gone would keep a new one from listening.
    QFile::remove(kSystemBusSocket);
    bus_ = std::make_unique<QProcess>();
    // In a container without CAP_SYS_RESOURCE it says "Failed to set fd limit": it
    // cannot raise its open-file limit to 65536 and goes on with the one it has,
    // far more than one test's few connections.
    bus_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    dieWithParent(*bus_);
    bus_->start(
        QStringLiteral("dbus-daemon"),
        {QStringLiteral("--system"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile")});
    if (!waitUntil(busAnswers, bus_.get())) {
        error_ = QStringLiteral("the system bus did not come up: ") + bus_->errorString();
        return false;
    }
    return true;
}

bool PolkitFixture::startPolkitd() {
    if (polkitdOnBus())
        return true;  // it reloads the rules folder by itself when a file changes
    polkitd_ = std::make_unique<QProcess>();
    polkitd_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    dieWithParent(*polkitd_);
    polkitd_->start(kPolkitd, {QStringLiteral("--no-debug")});
    if (!waitUntil(polkitdOnBus, polkitd_.get())) {
        error_ = QStringLiteral("polkitd did not take its bus name: ") + polkitd_->errorString();
        return false;
    }
    return true;
}

bool PolkitFixture::writeRules() {
    QString text = QStringLiteral("// Written by a test; removed when it ends.\n");
    text += QStringLiteral("polkit.addRule(function(action, subject) {\n");
    text += QStringLiteral("    if (action.id != \"org.freedesktop.policykit.exec\") return;\n");
    // Each rule becomes one if-statement. For user "tester", program "/usr/bin/true" and allow set
    // it reads: if (subject.user == "tester" && action.lookup("program") == "/usr/bin/true")
    // return polkit.Result.YES. A request that matches no rule returns nothing, which leaves the
    // decision to the other rules files.
    for (const ExecRule& rule : rules_) {
        text += QStringLiteral("    if (subject.user == %1 && action.lookup(\"program\") == %2)\n")
                    .arg(jsString(rule.user), jsString(rule.program));
        text += rule.allow ? QStringLiteral("        return polkit.Result.YES;\n")
                           : QStringLiteral("        return polkit.Result.NO;\n");
    }
    text += QStringLiteral("});\n");
    // Sorted before the distribution's rules, so these decide first.
    rulesFile_ = kRulesDir +
                 QStringLiteral("/10-vexora-test-%1.rules").arg(QCoreApplication::applicationPid());
    // The process id in the name keeps test processes from overwriting each other's files. The
    // write counts only when every UTF-8 byte went out.
    QFile f(rulesFile_);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        f.write(text.toUtf8()) != text.toUtf8().size()) {
        error_ = QStringLiteral("cannot write ") + rulesFile_;
        return false;
    }
    f.close();
    // polkitd reads the rules as its own user.
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    return true;
}

int PolkitFixture::check(const QString& user, const QString& program) {
    const struct passwd* pw = ::getpwnam(user.toLocal8Bit().constData());
    if (pw == nullptr)
        return -1;
    // pkcheck asks about a process: one of the user's own stands in for pkexec's caller.
    QProcess subject;
    // setpriv gives the sleeping process the user's real and effective uid and gid with no
    // supplementary groups, so pkcheck judges a live process of that user. It is stopped once
    // pkcheck answers.
    subject.start(QStringLiteral("setpriv"),
                  {QStringLiteral("--reuid=%1").arg(pw->pw_uid),
                   QStringLiteral("--regid=%1").arg(pw->pw_gid), QStringLiteral("--clear-groups"),
                   QStringLiteral("--"), QStringLiteral("sleep"), QStringLiteral("60")});
    if (!subject.waitForStarted())
        return -1;
    const int code =
        run(QStringLiteral("pkcheck"),
            {QStringLiteral("--action-id"), QStringLiteral("org.freedesktop.policykit.exec"),
             QStringLiteral("--process"), QString::number(subject.processId()),
             QStringLiteral("--detail"), QStringLiteral("program"), program});
    stopProcess(subject, 2000);
    return code;
}

bool PolkitFixture::waitForRules() {
    const bool ready = waitUntil(
        [this] {
            for (const ExecRule& rule : rules_) {
                // A rule holds when pkcheck's authorised-or-not answer equals allow. All rules are
                // checked on every poll, so the wait ends only when every one is answered by the
                // new file.
                if ((check(rule.user, rule.program) == 0) != rule.allow)
                    return false;
            }
            return true;
        },
        nullptr);
    if (!ready)
        error_ = QStringLiteral("polkitd does not answer by the test's rules");
    return ready;
}

void PolkitFixture::stop() {
    // The rules file goes first, then polkitd before the bus it is connected to.
    if (!rulesFile_.isEmpty())
        QFile::remove(rulesFile_);
    rulesFile_.clear();
    if (polkitd_)
        stopProcess(*polkitd_, 5000);
    polkitd_.reset();
    if (bus_) {
        stopProcess(*bus_, 5000);
        QFile::remove(kSystemBusSocket);  // the bus leaves its socket behind
    }
    bus_.reset();
}

}  // namespace vexora::test
