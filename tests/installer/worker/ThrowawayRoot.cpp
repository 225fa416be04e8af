/*
 * Starts a helper script under setpriv; the script mounts the throw-away root and keeps running.
 * The root is then reached through the helper's process id: host paths through /proc/PID/root, and
 * commands through nsenter into the helper's mount namespace, root and working directory. start()
 * must succeed before any other call, because every path and command line is built from that
 * process id. prepare() is built from addBundle() and run(), and launch() starts a command without
 * waiting and sends its output to a host file.
 */
#include "tests/installer/worker/ThrowawayRoot.h"

#include <QDir>
#include <QFile>

namespace vexora::test {

// Kills the helper only if it is still running; the KILL death signal set in start() takes care of
// the case where the test program dies first.
ThrowawayRoot::~ThrowawayRoot() {
    if (holder_.state() == QProcess::NotRunning)
        return;
    holder_.kill();
    holder_.waitForFinished(10000);
}

// Fails when the temporary folder could not be created, because its path is the script's argument.
// Otherwise reads the helper's merged output until it holds a "ready" line. The loop also ends
// when 30 seconds pass with no new output or when the helper exits. In that case all output
// collected so far becomes the error text.
bool ThrowawayRoot::start(const QString& script) {
    if (!base_.isValid()) {
        error_ = QStringLiteral("no temporary folder: ") + base_.errorString();
        return false;
    }
    holder_.setProcessChannelMode(QProcess::MergedChannels);
    // The root goes with the test program, however that ends.
    holder_.start(QStringLiteral("setpriv"),
                  {QStringLiteral("--pdeathsig"), QStringLiteral("KILL"), script, base_.path()});
    QByteArray said;
    while (!said.contains("ready\n") && holder_.waitForReadyRead(30000))
        said += holder_.readAll();
    if (!said.contains("ready\n")) {
        error_ = QStringLiteral("the throw-away root did not start: ") + QString::fromUtf8(said);
        return false;
    }
    return true;
}

bool ThrowawayRoot::addBundle(const QString& worker, const QString& payload,
                              const QString& bundle) {
    // Both folders are made through the helper's view of the root, so the files land in the
    // overlay and never on the host's own file system.
    const QString bin = hostPath(bundle + QStringLiteral("/bin"));
    const QString debs = hostPath(bundle + QStringLiteral("/payload"));
    const QString program = bin + QStringLiteral("/vexora-install-worker");
    // The worker copy ends up owner-only read, write and execute. QFile::copy does not overwrite
    // an existing file, so a second call with the same bundle fails.
    bool copied =
        QDir().mkpath(bin) && QDir().mkpath(debs) && QFile::copy(worker, program) &&
        QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Copies only plain files ending in .deb. After the first failure, && skips the remaining
    // copies, but the loop still walks every name.
    for (const QString& deb : QDir(payload).entryList({QStringLiteral("*.deb")}, QDir::Files))
        copied =
            copied && QFile::copy(payload + QLatin1Char('/') + deb, debs + QLatin1Char('/') + deb);
    if (!copied)
        error_ = QStringLiteral("cannot copy the worker and its payload into the root");
    return copied;
}

bool ThrowawayRoot::prepare(const QString& worker, const QString& payload, const QString& bundle,
                            const QString& account) {
    // The dpkg --configure -a run finishes whatever interrupted dpkg run was copied from the host,
    // and its result is not checked. The purge and the useradd must both succeed; the error text
    // joins their standard-error outputs.
    if (!addBundle(worker, payload, bundle))
        return false;
    run({QStringLiteral("dpkg"), QStringLiteral("--configure"), QStringLiteral("-a")});
    const ProcessRun purge = run({QStringLiteral("dpkg"), QStringLiteral("--purge"),
                                  StubSystem::kEnterprisePackage, StubSystem::kInputPackage});
    const ProcessRun user = run({QStringLiteral("useradd"), QStringLiteral("--no-create-home"),
                                 QStringLiteral("--home-dir"), QStringLiteral("/nonexistent"),
                                 QStringLiteral("--shell"), QStringLiteral("/bin/bash"), account});
    if (purge.code != 0 || user.code != 0) {
        error_ =
            QStringLiteral("cannot ready the root: ") + QString::fromUtf8(purge.err + user.err);
        return false;
    }
    return true;
}

// For example, helper id 4321 and inside /opt/b give /proc/4321/root/opt/b. The path inside must
// start with a slash for the two parts to join.
QString ThrowawayRoot::hostPath(const QString& inside) const {
    return QStringLiteral("/proc/%1/root%2").arg(holder_.processId()).arg(inside);
}

// -t names the helper; -m, -r and -w take its mount namespace, root and working directory. -- ends
// nsenter's options, so options of the command that follows reach the command.
QStringList ThrowawayRoot::enter() const {
    return {QStringLiteral("nsenter"), QStringLiteral("-t"), QString::number(holder_.processId()),
            QStringLiteral("-m"),      QStringLiteral("-r"), QStringLiteral("-w"),
            QStringLiteral("--")};
}

ProcessRun ThrowawayRoot::run(const QStringList& command, int timeoutMs) const {
    // Drops the leading nsenter of enter(), because StubSystem::run() takes the program
    // separately.
    const QStringList args = enter().mid(1) + command;
    return StubSystem::run(QStringLiteral("nsenter"), args,
                           QProcessEnvironment::systemEnvironment(), QString(), timeoutMs);
}

// QProcess hands the output file to the child itself, so the file keeps collecting output from any
// child that outlives this QProcess. setsid gives the command a session and process group whose id
// equals its process id, so the whole group can be signalled through that id. Waits only for the
// start, not for the end.
std::unique_ptr<QProcess> ThrowawayRoot::launch(const QStringList& command,
                                                const QString& outputFile) const {
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardOutputFile(outputFile);
    // nsenter and setsid replace themselves with the command: its process id is the
    // group's.
    process->start(QStringLiteral("nsenter"),
                   enter() + QStringList{QStringLiteral("setsid")} + command);
    process->waitForStarted();
    return process;
}

}  // namespace vexora::test
