#include "tests/installer/worker/StubSystem.h"
#include "tests/installer/worker/ThrowawayRoot.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMultiMap>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

using vexora::test::ProcessRun;
using vexora::test::StubSystem;
using vexora::test::ThrowawayRoot;

namespace {

const QString kTestDir = QStringLiteral("/opt/vexora-test");
const QString kWorker = kTestDir + QStringLiteral("/bin/vexora-install-worker");
const QString kPayload = kTestDir + QStringLiteral("/payload");
const QString kHold = QStringLiteral("/run/vexora-stub-hold");
const QString kUser = QStringLiteral("vxr-desk");
const QString kAgent = QStringLiteral("/usr/bin/vexora-nb-agent");
const QString kController = QStringLiteral("/usr/bin/vexora-nb-ctl");
const QString kControllerEntry = QStringLiteral("/usr/share/applications/vexora-nb-ctl.desktop");
const QString kInputSetup = QStringLiteral("/usr/lib/vexora-input/vexora-input-setup");
const QString kConfigureLine =
    QStringLiteral("An earlier package installation was interrupted; running dpkg --configure -a");
const QStringList kInstalledLines{"VEXORA_STAGE:verify", "VEXORA_STAGE:packages",
                                  "VEXORA_STAGE:permissions", "VEXORA_RESULT:installed"};

QStringList protocolLines(const QByteArray& out) {
    QStringList lines;
    for (const QByteArray& line : out.split('\n')) {
        if (line.startsWith("VEXORA_"))
            lines << QString::fromUtf8(line);
    }
    return lines;
}

QByteArray described(const ProcessRun& r) {
    return "exit " + QByteArray::number(r.code) + "\n" + r.out.right(3000) + r.err.right(2000);
}

// Opens the writing end of a pipe once a maintainer script waits on it (a pipe
// opened without blocking has a writer only while it has a reader).
int openWhenRead(const QString& fifo, const QProcess& worker, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs && worker.state() == QProcess::Running) {
        const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            return fd;
        QThread::msleep(50);
    }
    return -1;
}

// The state and the parent of a process, from /proc; state 0 when it is gone.
std::pair<char, pid_t> stateAndParent(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {0, 0};
    const QByteArray line = stat.readAll();
    // "pid (name) state ppid ...": the name may hold anything, parentheses too.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 2 || fields[0].isEmpty())
        return {0, 0};
    return {fields[0].at(0), static_cast<pid_t>(fields[1].toInt())};
}

QSet<pid_t> descendants(pid_t root) {
    QMultiMap<pid_t, pid_t> children;
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = static_cast<pid_t>(name.toInt(&number));
        if (number)
            children.insert(stateAndParent(pid).second, pid);
    }
    QSet<pid_t> found;
    QList<pid_t> next{root};
    while (!next.isEmpty()) {
        const pid_t pid = next.takeFirst();
        for (pid_t child : children.values(pid)) {
            if (!found.contains(child)) {
                found.insert(child);
                next << child;
            }
        }
    }
    return found;
}

// Waits until each of the processes has ended (a zombie has ended: its files and
// locks are released).
bool gone(const QSet<pid_t>& processes) {
    QElapsedTimer clock;
    clock.start();
    for (pid_t pid : processes) {
        for (char state = stateAndParent(pid).first; state != 0 && state != 'Z';
             state = stateAndParent(pid).first) {
            if (clock.elapsed() > 300000)
                return false;
            QThread::msleep(20);
        }
    }
    return true;
}

// Kills `leader` and everything below it, as a power cut or "kill" of the whole
// installer would: apt-get runs dpkg in a session of its own, so the process group
// is not enough. The tree is stopped first, so that nothing forks or is orphaned
// while it is gathered; then it waits until all of it is gone (and dpkg's locks
// with it).
bool killTree(QProcess& leader) {
    const auto root = static_cast<pid_t>(leader.processId());
    QSet<pid_t> tree{root};
    ::kill(root, SIGSTOP);
    for (bool grew = true; grew;) {
        grew = false;
        for (pid_t pid : descendants(root)) {
            if (!tree.contains(pid)) {
                ::kill(pid, SIGSTOP);
                tree.insert(pid);
                grew = true;
            }
        }
        QThread::msleep(20);
    }
    for (pid_t pid : tree)
        ::kill(pid, SIGKILL);
    return leader.waitForFinished(60000) && gone(tree);
}

}  // namespace

// The real worker repairing what an earlier install left, each run in a throw-away
// root of this system (see ThrowawayRoot) with the stub packages: files of the
// packages damaged after an install, an install killed with all its children half
// way, and the staging folders of runs that died.
class WorkerRepairTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void secondRunRepairsDamage_data();
    void secondRunRepairsDamage();
    void rebuiltReleaseIsApplied_data();
    void rebuiltReleaseIsApplied();
    void newerVersionStaysInstalled();
    void damageThatStaysIsNamed_data();
    void damageThatStaysIsNamed();
    void installKilledHalfWayIsFinished_data();
    void installKilledHalfWayIsFinished();
    void runningWorkersFolderStays_data();
    void runningWorkersFolderStays();
    void abandonedFoldersOnly_data();
    void abandonedFoldersOnly();

private:
    ProcessRun install() const {
        return root_->run({kWorker, "--install", kPayload, "--user", kUser});
    }
    QString inRoot(const QString& path) const { return root_->hostPath(path); }
    QByteArray verifyOutput() const;
    QStringList stagingFolders() const;
    QString heldLog() const { return logs_.filePath(QStringLiteral("held-worker.log")); }
    QByteArray heldOutput() const;
    void expectRepaired(const ProcessRun& second);

    QString script_ = qEnvironmentVariable("VEXORA_THROWAWAY_ROOT");
    QString worker_ = qEnvironmentVariable("VEXORA_WORKER_GOOD");
    QString payload_ = qEnvironmentVariable("VEXORA_PAYLOAD_GOOD");
    std::unique_ptr<ThrowawayRoot> root_;
    QTemporaryDir logs_;
};

void WorkerRepairTest::initTestCase() {
    if (::geteuid() != 0)
        QSKIP("needs root: mounts a throw-away root and installs packages in it");
    QVERIFY(QFileInfo(script_).isExecutable());
    QVERIFY(QFileInfo(worker_).isExecutable());
    QVERIFY(QFileInfo(payload_).isDir());
}

// A fresh root each time, readied for an install.
void WorkerRepairTest::init() {
    root_ = std::make_unique<ThrowawayRoot>();
    QVERIFY2(root_->start(script_), qPrintable(root_->error()));
    QVERIFY2(root_->prepare(worker_, payload_, kTestDir, kUser), qPrintable(root_->error()));
    QVERIFY(QDir().mkpath(inRoot(kHold)));
}

void WorkerRepairTest::cleanup() {
    root_.reset();
}

QByteArray WorkerRepairTest::verifyOutput() const {
    const ProcessRun r =
        root_->run({"dpkg", "--verify", StubSystem::kEnterprisePackage, StubSystem::kInputPackage});
    return r.code == 0 ? r.out : "dpkg --verify failed: " + described(r);
}

QByteArray WorkerRepairTest::heldOutput() const {
    QFile f(heldLog());
    return f.open(QIODevice::ReadOnly) ? f.readAll().right(4000) : QByteArray();
}

QStringList WorkerRepairTest::stagingFolders() const {
    return QDir(inRoot("/var/tmp"))
        .entryList({"vexora-install-*"},
                   QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// The second run said "installed", and the system holds what the release holds:
// dpkg finds nothing wrong and the programs start.
void WorkerRepairTest::expectRepaired(const ProcessRun& second) {
    QVERIFY2(second.code == 0, described(second).constData());
    QCOMPARE(protocolLines(second.out), kInstalledLines);
    QCOMPARE(verifyOutput(), QByteArray());
    for (const QString& program : {kAgent, kController}) {
        const ProcessRun started = root_->run({program});
        QCOMPARE(started.code, 0);
        QCOMPARE(started.out, "stub " + QFileInfo(program).fileName().toUtf8() + "\n");
    }
    QVERIFY(QFileInfo::exists(inRoot(kControllerEntry)));
    QVERIFY(QFileInfo(inRoot(kInputSetup)).isExecutable());
    QCOMPARE(stagingFolders(), QStringList());
}

void WorkerRepairTest::secondRunRepairsDamage_data() {
    QTest::addColumn<QStringList>("deleted");
    QTest::addColumn<QString>("zeroed");
    QTest::addColumn<QByteArray>("found");  // what dpkg --verify finds before the second run

    QTest::newRow("nothing damaged") << QStringList() << QString() << QByteArray();
    QTest::newRow("agent deleted")
        << QStringList{kAgent} << QString() << QByteArray("missing     /usr/bin/vexora-nb-agent\n");
    QTest::newRow("agent overwritten with zeros")
        << QStringList() << kAgent << QByteArray("??5??????   /usr/bin/vexora-nb-agent\n");
    QTest::newRow("controller and its menu entry deleted")
        << QStringList{kController, kControllerEntry} << QString()
        << QByteArray(
               "missing     /usr/bin/vexora-nb-ctl\n"
               "missing     /usr/share/applications/vexora-nb-ctl.desktop\n");
    QTest::newRow("input setup program deleted")
        << QStringList{kInputSetup} << QString()
        << QByteArray("missing     /usr/lib/vexora-input/vexora-input-setup\n");
}

// Installed, damaged, installed again at the same version: the second run puts the
// release's files back.
void WorkerRepairTest::secondRunRepairsDamage() {
    QFETCH(QStringList, deleted);
    QFETCH(QString, zeroed);
    QFETCH(QByteArray, found);

    const ProcessRun first = install();
    QVERIFY2(first.code == 0, described(first).constData());
    QCOMPARE(verifyOutput(), QByteArray());

    for (const QString& path : deleted)
        QVERIFY(QFile::remove(inRoot(path)));
    if (!zeroed.isEmpty()) {
        QFile f(inRoot(zeroed));
        QVERIFY(f.open(QIODevice::ReadWrite));
        const qint64 size = f.size();
        QVERIFY(f.write(QByteArray(size, '\0')) == size);
    }
    QCOMPARE(verifyOutput(), found);

    expectRepaired(install());
}

void WorkerRepairTest::rebuiltReleaseIsApplied_data() {
    QTest::addColumn<bool>("rebuilt");
    QTest::newRow("rebuilt with the same versions") << true;
    QTest::newRow("control: the same build again") << false;
}

// A release built again without a new version number is still what gets installed.
void WorkerRepairTest::rebuiltReleaseIsApplied() {
    QFETCH(bool, rebuilt);
    const QString other = QStringLiteral("/opt/vexora-rebuilt");
    QVERIFY2(root_->addBundle(qEnvironmentVariable("VEXORA_WORKER_REBUILT"),
                              qEnvironmentVariable("VEXORA_PAYLOAD_REBUILT"), other),
             qPrintable(root_->error()));
    const ProcessRun first = install();
    QVERIFY2(first.code == 0, described(first).constData());

    const ProcessRun second = rebuilt
                                  ? root_->run({other + "/bin/vexora-install-worker", "--install",
                                                other + "/payload", "--user", kUser})
                                  : install();
    expectRepaired(second);
    QFile agent(inRoot(kAgent));
    QVERIFY(agent.open(QIODevice::ReadOnly));
    QCOMPARE(agent.readAll().endsWith("# rebuilt\n"), rebuilt);
}

// Installing again never goes back to an older release: with a newer enterprise
// package installed, the run is refused and nothing changes.
void WorkerRepairTest::newerVersionStaysInstalled() {
    const ProcessRun newer =
        root_->run({"sh", "-euc",
                    "cd /tmp; dpkg-deb -R \"$1\"/vexora-enterprise_*.deb newer;"
                    "sed -i 's/^Version: .*/Version: 1.5.16-1~kylinv10/' newer/DEBIAN/control;"
                    "dpkg-deb --root-owner-group -b newer newer.deb >/dev/null; dpkg -i newer.deb",
                    "sh", kPayload});
    QVERIFY2(newer.code == 0, described(newer).constData());
    const QByteArray before = verifyOutput();

    const ProcessRun again = install();
    QCOMPARE(again.code, 1);
    QVERIFY2(again.err.contains("VEXORA_ERROR: APT installation failed") &&
                 (again.out + again.err).contains("Packages were downgraded"),
             described(again).constData());
    const ProcessRun version =
        root_->run({"dpkg-query", "-W", "-f", "${Version}", StubSystem::kEnterprisePackage});
    QCOMPARE(version.out, QByteArray("1.5.16-1~kylinv10"));
    QCOMPARE(verifyOutput(), before);
    QCOMPARE(stagingFolders(), QStringList());
}

void WorkerRepairTest::damageThatStaysIsNamed_data() {
    QTest::addColumn<bool>("spoil");
    QTest::newRow("set-up step spoils the agent") << true;
    QTest::newRow("control: nothing spoils it") << false;
}

// A file that is still wrong after apt-get (the stub's set-up step overwrites the
// agent) fails the run with a line naming it, before the input set-up runs.
void WorkerRepairTest::damageThatStaysIsNamed() {
    QFETCH(bool, spoil);
    const ProcessRun first = install();
    QVERIFY2(first.code == 0, described(first).constData());
    if (spoil) {
        QFile marker(inRoot(kHold + "/spoil-agent"));
        QVERIFY(marker.open(QIODevice::WriteOnly));
    }
    QVERIFY(QFile::remove(inRoot("/var/lib/vexora-input-stub/args")));

    const ProcessRun second = install();
    if (!spoil) {
        expectRepaired(second);
        return;
    }
    QCOMPARE(second.code, 1);
    QCOMPARE(protocolLines(second.out),
             (QStringList{"VEXORA_STAGE:verify", "VEXORA_STAGE:packages"}));
    QVERIFY2(second.err.endsWith("VEXORA_ERROR: Installed files do not match the release: "
                                 "/usr/bin/vexora-nb-agent changed\n"),
             described(second).constData());
    QVERIFY(!QFileInfo::exists(inRoot("/var/lib/vexora-input-stub/args")));
    QCOMPARE(stagingFolders(), QStringList());
}

void WorkerRepairTest::installKilledHalfWayIsFinished_data() {
    QTest::addColumn<QString>("script");       // the maintainer script that holds
    QTest::addColumn<bool>("installedFirst");  // a second install is cut short
    QTest::addColumn<bool>("kill");

    QTest::newRow("killed while unpacking") << "preinst" << false << true;
    QTest::newRow("killed while setting up") << "postinst" << false << true;
    QTest::newRow("reinstall killed while unpacking") << "preinst" << true << true;
    QTest::newRow("control: held, then let go") << "preinst" << false << false;
}

// The worker, apt-get, dpkg and the maintainer script killed together at a known
// point: the next run finishes dpkg's interrupted work itself (and says so), installs,
// and removes the staging folder that the killed run left.
void WorkerRepairTest::installKilledHalfWayIsFinished() {
    QFETCH(QString, script);
    QFETCH(bool, installedFirst);
    QFETCH(bool, kill);

    if (installedFirst) {
        const ProcessRun first = install();
        QVERIFY2(first.code == 0, described(first).constData());
    }
    const QString fifo = inRoot(kHold + "/" + script);
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const auto held = root_->launch({kWorker, "--install", kPayload, "--user", kUser}, heldLog());
    const int hold = openWhenRead(fifo, *held, 300000);
    QVERIFY2(hold >= 0, heldOutput().constData());
    const QStringList left = stagingFolders();
    QCOMPARE(left.size(), 1);
    if (kill) {
        QVERIFY(killTree(*held));
        ::close(hold);
        // What the fault looked like: apt-get refuses, and the staging folder stays.
        const ProcessRun check = root_->run({"apt-get", "check"});
        QVERIFY2(check.out.contains("dpkg was interrupted") ||
                     check.err.contains("dpkg was interrupted"),
                 described(check).constData());
        QCOMPARE(stagingFolders(), left);
    } else {
        QCOMPARE(::write(hold, "\n", 1), ssize_t(1));
        ::close(hold);
        QVERIFY(held->waitForFinished(300000));
        QCOMPARE(held->exitCode(), 0);
    }
    QVERIFY(QFile::remove(fifo));

    const ProcessRun next = install();
    QCOMPARE(next.out.contains(kConfigureLine.toUtf8()), kill);
    expectRepaired(next);
}

void WorkerRepairTest::runningWorkersFolderStays_data() {
    QTest::addColumn<bool>("workerKilled");
    QTest::newRow("worker running") << false;
    QTest::newRow("worker killed alone, its apt-get running") << true;
}

// A worker held in its install keeps its staging folder locked, and so does its
// apt-get if the worker dies alone: a second worker started meanwhile (which then
// finds the package manager busy) leaves the folder alone, and the first install
// finishes from it.
void WorkerRepairTest::runningWorkersFolderStays() {
    QFETCH(bool, workerKilled);
    const QString fifo = inRoot(kHold + "/preinst");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const auto held = root_->launch({kWorker, "--install", kPayload, "--user", kUser}, heldLog());
    const int hold = openWhenRead(fifo, *held, 300000);
    QVERIFY2(hold >= 0, heldOutput().constData());
    const QStringList running = stagingFolders();
    QCOMPARE(running.size(), 1);
    const QStringList staged = QDir(inRoot("/var/tmp/" + running[0])).entryList(QDir::Files);
    const QSet<pid_t> below = descendants(static_cast<pid_t>(held->processId()));
    if (workerKilled) {
        held->kill();
        QVERIFY(held->waitForFinished(60000));
    }

    const ProcessRun other = install();
    QCOMPARE(other.code, 1);
    QVERIFY2(other.err.contains("VEXORA_ERROR: APT installation failed"),
             described(other).constData());
    QCOMPARE(stagingFolders(), running);
    QCOMPARE(QDir(inRoot("/var/tmp/" + running[0])).entryList(QDir::Files), staged);

    QCOMPARE(::write(hold, "\n", 1), ssize_t(1));
    ::close(hold);
    QVERIFY(QFile::remove(fifo));
    if (!workerKilled) {
        QVERIFY(held->waitForFinished(300000));
        QVERIFY2(held->exitCode() == 0, heldOutput().constData());
        QCOMPARE(stagingFolders(), QStringList());
    } else {
        // apt-get finished the install from the folder; the folder of the dead worker
        // goes with the next run.
        QVERIFY(gone(below));
        QVERIFY2(heldOutput().contains("Setting up vexora-enterprise"), heldOutput().constData());
        QCOMPARE(stagingFolders(), running);
        const ProcessRun next = install();
        QVERIFY(!next.out.contains(kConfigureLine.toUtf8()));
        expectRepaired(next);
    }
    QCOMPARE(verifyOutput(), QByteArray());
}

void WorkerRepairTest::abandonedFoldersOnly_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");  // how the entry is made (see the test)
    QTest::addColumn<bool>("removed");

    QTest::newRow("abandoned: its lock is free") << "vexora-install-Ab12Cd"
                                                 << "unlocked" << true;
    QTest::newRow("abandoned, a link inside") << "vexora-install-Ln0Out"
                                              << "link inside" << true;
    QTest::newRow("no lock, unchanged for two days") << "vexora-install-Old000"
                                                     << "old" << true;
    QTest::newRow("no lock, made just now") << "vexora-install-New000"
                                            << "new" << false;
    QTest::newRow("its lock held") << "vexora-install-Lock00"
                                   << "locked" << false;
    QTest::newRow("owned by another account") << "vexora-install-Other0"
                                              << "other owner" << false;
    QTest::newRow("open to others") << "vexora-install-Open00"
                                    << "open" << false;
    QTest::newRow("a folder inside") << "vexora-install-Nest00"
                                     << "folder inside" << false;
    QTest::newRow("a link named like one") << "vexora-install-Link00"
                                           << "link" << false;
    QTest::newRow("name too long") << "vexora-install-Ab12Cd7"
                                   << "unlocked" << false;
    QTest::newRow("another program's name") << "vexora-installer-Ab12C"
                                            << "unlocked" << false;
}

// What a run removes from /var/tmp before it stages: only root's private folders
// named as the worker names them that no running worker holds; never through a
// link, never anything that is not its own.
void WorkerRepairTest::abandonedFoldersOnly() {
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(bool, removed);

    const QString path = inRoot("/var/tmp/" + name);
    const QString outside = inRoot(kTestDir + "/outside");
    QVERIFY(QDir().mkpath(outside));
    QFile keep(outside + "/keep");
    QVERIFY(keep.open(QIODevice::WriteOnly) && keep.write("keep") == 4);
    keep.close();
    const QByteArray native = QFile::encodeName(path);

    if (kind == "link") {
        QFile lock(outside + "/lock");
        QVERIFY(lock.open(QIODevice::WriteOnly));
        QCOMPARE(::symlink(QFile::encodeName(kTestDir + "/outside").constData(), native), 0);
    } else {
        QCOMPARE(::mkdir(native.constData(), 0700), 0);
        if (kind != "old" && kind != "new") {
            QFile lock(path + "/lock");
            QVERIFY(lock.open(QIODevice::WriteOnly));
        }
        QFile staged(path + "/vexora-enterprise_1.5.15-1~kylinv10_amd64.deb");
        QVERIFY(staged.open(QIODevice::WriteOnly));
        staged.close();
        if (kind == "link inside")
            QCOMPARE(::symlink(QFile::encodeName(kTestDir + "/outside/keep").constData(),
                               (native + "/inside").constData()),
                     0);
        if (kind == "folder inside")
            QVERIFY(QDir().mkpath(path + "/inside"));
        if (kind == "other owner")
            QCOMPARE(::chown(native.constData(), 65534, 65534), 0);
        if (kind == "open")
            QCOMPARE(::chmod(native.constData(), 0755), 0);
        if (kind == "old") {
            const struct timespec twoDaysAgo = {::time(nullptr) - 2 * 24 * 3600, 0};
            const struct timespec times[2] = {twoDaysAgo, twoDaysAgo};
            QCOMPARE(::utimensat(AT_FDCWD, native.constData(), times, 0), 0);
        }
    }
    int held = -1;
    if (kind == "locked") {
        held = ::open(QFile::encodeName(path + "/lock").constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(held >= 0);
        QCOMPARE(::flock(held, LOCK_EX | LOCK_NB), 0);
    }

    const ProcessRun run = install();
    if (held >= 0)
        ::close(held);
    QVERIFY2(run.code == 0, described(run).constData());
    QCOMPARE(QFileInfo::exists(path) || QFileInfo(path).isSymLink(), !removed);
    if (kind == "link")
        QVERIFY(QFileInfo(path).isSymLink() && QFileInfo::exists(outside + "/lock"));
    if (kind == "folder inside")
        QVERIFY(QFileInfo(path + "/inside").isDir());
    // Nothing reached through a link was touched.
    QFile kept(outside + "/keep");
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("keep"));
    // The run's own folder is gone as well.
    QStringList others = stagingFolders();
    others.removeAll(name);
    QCOMPARE(others, QStringList());
}

VEXORA_TEST_MAIN(WorkerRepairTest)
#include "tst_WorkerRepair.moc"
