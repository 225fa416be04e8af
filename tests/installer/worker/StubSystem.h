#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QSet>
#include <QString>
#include <QStringList>

namespace vexora::test {

// What one run of a program left behind.
struct ProcessRun {
    int code = -1;  // exit code; -1 when it crashed or did not finish
    QByteArray out;
    QByteArray err;
};

// The machine-wide state the install worker tests change, and its clean-up: test
// accounts made with useradd, the stub packages installed through the worker, and
// the record that the stub setup program writes. Needs root.
class StubSystem {
public:
    static const QString kInputPackage;
    static const QString kEnterprisePackage;

    // Accounts by purpose; the stub setup program answers by the name.
    static const QString kDesktopUser;   // setup exits 0
    static const QString kPendingUser;   // setup exits 2
    static const QString kFailingUser;   // setup exits 1
    static const QString kKilledUser;    // setup dies by a signal
    static const QString kDollarUser;    // name ending in "$"
    static const QString kNologinUser;   // shell /usr/sbin/nologin
    static const QString kFalseUser;     // shell /bin/false
    static const QString kUnlistedUser;  // shell not in /etc/shells

    // Empty when the tests may install and purge the stub packages here, else why not.
    static QString packagesBlockedReason();

    static bool createAccounts();
    static void removeAccounts();

    // "install ok installed" for the package.
    static bool installed(const QString& package);
    // Purges both stub packages (only stubs: callers check packagesBlockedReason()).
    static bool purgePackages();

    // Files the stub setup program wrote on its last run: "environ", "cwd", "args".
    static QByteArray record(const QString& name);
    static void removeRecord();

    // Runs a program; waits up to `timeoutMs`.
    static ProcessRun run(const QString& program, const QStringList& args,
                          const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
                          const QString& workingDir = QString(), int timeoutMs = 120000);
    // As run(), but waits and tries again while another package manager holds the
    // dpkg lock (other jobs on a shared machine may run apt-get at the same time).
    static ProcessRun runHoldingOffLock(
        const QString& program, const QStringList& args,
        const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
        const QString& workingDir = QString());

    // Names of the worker staging directories under /var/tmp.
    static QSet<QString> stagingDirectories();
};

}  // namespace vexora::test
