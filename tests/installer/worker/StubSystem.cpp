/*
 * Runs system tools as child processes on behalf of the worker tests: useradd, getent and userdel
 * for the test accounts, dpkg-query and dpkg for the stub packages, and plain file reads and
 * deletes for the stub setup program's record folder. Every tool call goes through run(), which
 * waits with a timeout and leaves code -1 for a crash or a hang. runHoldingOffLock() wraps run()
 * so that dpkg calls can outlast another package manager's lock. Callers check
 * packagesBlockedReason() before purgePackages(), because the purge removes any package that
 * carries the two stub names.
 */
#include "tests/installer/worker/StubSystem.h"

#include <QDir>
#include <QProcess>
#include <QThread>
#include <QtDebug>

namespace vexora::test {

namespace {

// Folder the stub setup program writes its record files into; record() reads single files from it
// and removeRecord() deletes it whole.
const QString kRecordDir = QStringLiteral("/var/lib/vexora-input-stub");
// Text every stub package carries in its Description; an installed package under a stub name
// without it counts as a real package.
const QString kStubMarker = QStringLiteral("VEXORA-WORKER-TEST-STUB");

// Pairs a test account with the login shell useradd gives it. The name is held by reference, which
// binds to the static StubSystem constants, so it stays valid for the program's life.
struct Account {
    const QString& name;
    const char* shell;
};

// The one account table: createAccounts() and removeAccounts() both walk it, so an entry added
// here is both made and removed. The shells are a usual login shell, /bin/sh, two shells that
// refuse logins, and one that is not in /etc/shells.
QList<Account> accounts() {
    return {{StubSystem::kDesktopUser, "/bin/bash"},
            {StubSystem::kPendingUser, "/bin/bash"},
            {StubSystem::kFailingUser, "/bin/bash"},
            {StubSystem::kKilledUser, "/bin/bash"},
            {StubSystem::kDollarUser, "/bin/sh"},
            {StubSystem::kNologinUser, "/usr/sbin/nologin"},
            {StubSystem::kFalseUser, "/bin/false"},
            {StubSystem::kUnlistedUser, "/usr/local/bin/vxw-unlisted-shell"}};
}

// True when the joined standard output and standard error show that dpkg or apt stopped only
// because another process held a package-manager lock. This is the one failure runHoldingOffLock()
// retries.
bool lockBusy(const ProcessRun& r) {
    const QByteArray all = r.out + r.err;
    return all.contains("Could not get lock") ||
           all.contains("Unable to acquire the dpkg frontend lock") ||
           all.contains("lock was locked by another process") ||
           all.contains("database is locked by another process");
}

// Prints one field of a package through a dpkg-query -f format and returns its standard output.
// The exit code is ignored, so any failure that prints nothing yields an empty string, as for an
// unknown package.
QString queryPackage(const QString& package, const char* format) {
    return QString::fromUtf8(
        StubSystem::run("dpkg-query", {"-W", "-f", QString::fromLatin1(format), package}).out);
}

}  // namespace

const QString StubSystem::kInputPackage = QStringLiteral("vexora-input-permissions");
const QString StubSystem::kEnterprisePackage = QStringLiteral("vexora-enterprise");
const QString StubSystem::kDesktopUser = QStringLiteral("vxw-desk");
const QString StubSystem::kPendingUser = QStringLiteral("vxw-pending");
const QString StubSystem::kFailingUser = QStringLiteral("vxw-fail");
const QString StubSystem::kKilledUser = QStringLiteral("vxw-kill");
const QString StubSystem::kDollarUser = QStringLiteral("vxw-mach$");
const QString StubSystem::kNologinUser = QStringLiteral("vxw-nologin");
const QString StubSystem::kFalseUser = QStringLiteral("vxw-false");
const QString StubSystem::kUnlistedUser = QStringLiteral("vxw-unlisted");

// Checks both stub names in turn. A name with an empty status, or with the status not-installed,
// is free. An installed name is accepted only when its Description contains kStubMarker. The first
// real package found ends the loop, and its name goes into the reason. An empty result means both
// names are free or are stubs.
QString StubSystem::packagesBlockedReason() {
    for (const QString& package : {kInputPackage, kEnterprisePackage}) {
        const QString status = queryPackage(package, "${db:Status-Status}");
        if (status.isEmpty() || status == QLatin1String("not-installed"))
            continue;
        if (!queryPackage(package, "${Description}").contains(kStubMarker))
            return QStringLiteral("a real %1 package is installed here; the test would replace it")
                .arg(package);
    }
    return {};
}

// Creates every table account with no home directory. Any account left from an earlier run would
// make useradd fail, so all of them are removed first. Stops at the first useradd failure and
// returns false; the accounts made before that stay until removeAccounts() runs.
bool StubSystem::createAccounts() {
    removeAccounts();  // left over from an interrupted run
    for (const Account& a : accounts()) {
        const ProcessRun r = run("useradd", {"--no-create-home", "--home-dir", "/nonexistent",
                                             "--shell", a.shell, a.name});
        if (r.code != 0) {
            qWarning() << "useradd" << a.name << r.err;
            return false;
        }
    }
    return true;
}

// Deletes only the table accounts that getent still finds, so it works when none, some or all of
// them exist. userdel's result is not checked.
void StubSystem::removeAccounts() {
    for (const Account& a : accounts()) {
        if (run("getent", {"passwd", a.name}).code == 0)
            run("userdel", {a.name});
    }
}

// Requires an exact match on dpkg's three-word status. An unknown package, a half-installed one,
// or one removed with its configuration kept gives false.
bool StubSystem::installed(const QString& package) {
    return queryPackage(package, "${Status}") == QLatin1String("install ok installed");
}

// Purges both names in one dpkg call and waits out a busy lock. Success needs exit code 0 and also
// neither package still reported as installed afterwards.
bool StubSystem::purgePackages() {
    const ProcessRun r = runHoldingOffLock("dpkg", {"--purge", kEnterprisePackage, kInputPackage});
    if (r.code != 0)
        qWarning() << "dpkg --purge:" << r.out << r.err;
    return r.code == 0 && !installed(kEnterprisePackage) && !installed(kInputPackage);
}

// Returns the whole record file. If the file cannot be opened, returns an empty array, for example
// when the setup program has not run since removeRecord().
QByteArray StubSystem::record(const QString& name) {
    QFile f(kRecordDir + QLatin1Char('/') + name);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

void StubSystem::removeRecord() {
    QDir(kRecordDir).removeRecursively();
}

// The exit code counts only for a normal exit. On a timeout the process is killed and code stays
// -1, and a crash or a program that never starts also leaves -1. Output is read after the wait, so
// text written before a kill is still returned.
ProcessRun StubSystem::run(const QString& program, const QStringList& args,
                           const QProcessEnvironment& env, const QString& workingDir,
                           int timeoutMs) {
    QProcess p;
    p.setProcessEnvironment(env);
    if (!workingDir.isEmpty())
        p.setWorkingDirectory(workingDir);
    p.start(program, args);
    ProcessRun r;
    if (!p.waitForFinished(timeoutMs)) {
        qWarning() << program << args << "did not finish:" << p.errorString();
        p.kill();
        p.waitForFinished();
    } else if (p.exitStatus() == QProcess::NormalExit) {
        r.code = p.exitCode();
    }
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

ProcessRun StubSystem::runHoldingOffLock(const QString& program, const QStringList& args,
                                         const QProcessEnvironment& env,
                                         const QString& workingDir) {
    // Retries only a lock failure, with 5 seconds between attempts, and gives each run up to 10
    // minutes. Attempts 0 to 120 make up to 121 runs and 120 sleeps, about 10 minutes of waiting
    // in all. Success, any other failure, or the last attempt returns that attempt's result.
    for (int attempt = 0;; ++attempt) {
        ProcessRun r = run(program, args, env, workingDir, 600000);
        if (r.code == 0 || !lockBusy(r) || attempt >= 120)
            return r;
        qInfo() << "dpkg lock busy; waiting before trying" << program << "again";
        QThread::sleep(5);
    }
}

// Lists the entries in /var/tmp whose names begin with vexora-install-, hidden and system entries
// included. The result is a set, so a listing taken before a worker run compares with one taken
// after it regardless of order.
QSet<QString> StubSystem::stagingDirectories() {
    const QStringList names =
        QDir(QStringLiteral("/var/tmp"))
            .entryList({QStringLiteral("vexora-install-*")},
                       QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    return QSet<QString>(names.begin(), names.end());
}

}  // namespace vexora::test
