/*
 * Qt Test suite for the install worker. Some functions are called directly: account checks, the
 * file digest, execute and capture, and the dpkg verify and journal checks. The worker program
 * itself runs as a child to test command-line errors, payload verification and real installs.
 * initTestCase() copies the worker into a folder the test accounts can reach; as root it also
 * creates the accounts through StubSystem and purges left-over stub packages, and
 * cleanupTestCase() undoes all of this. Rows that need root, the accounts or installs skip
 * themselves by checking root_, accounts_ and requireInstall(), and the worker and payload paths
 * come from VEXORA_* environment variables.
 */
#include "installer/worker/PackageCheck.h"
#include "installer/worker/Worker.h"
#include "tests/installer/worker/StubSystem.h"
#include "tests/support/TestMain.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>

using namespace vexora;
using test::ProcessRun;
using test::StubSystem;

namespace {

// How a test copy of the good payload is spoiled.
enum class Spoil { None, FlipByte, OneByteLonger, OneByteShorter, FileLink, DirLink, Missing, Dir };

// Stands for "an ordinary (non-root) account": a test account when the tests run
// as root, the tests' own account otherwise.
const QString kOrdinary = QStringLiteral("@ordinary@");

// Joins a folder with the file name of payload table entry `index`; the table has exactly two
// entries, 0 and 1, as payloadTableMatchesPackages() checks.
QString payloadPath(const QString& dir, int index) {
    return dir + QLatin1Char('/') + QString::fromLatin1(payloadFiles[index].name);
}

// Sets the folder to 0755 and each file entry directly inside it to 0644, so that other accounts
// can enter and read them; this also removes execute bits from those files. Returns true only if
// every change succeeded.
bool chmodTree(const QString& dir) {
    bool ok = QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                             QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                             QFile::ExeOther);
    for (const QFileInfo& f : QDir(dir).entryInfoList(QDir::Files))
        ok = ok && QFile::setPermissions(f.filePath(), QFile::ReadOwner | QFile::WriteOwner |
                                                           QFile::ReadGroup | QFile::ReadOther);
    return ok;
}

// Keeps only the worker's protocol lines from its standard output: lines starting with VEXORA_ and
// the bare PAYLOAD_VERIFIED line. apt's and dpkg's own output between them is dropped.
QStringList protocolLines(const QByteArray& out) {
    QStringList lines;
    for (const QByteArray& line : out.split('\n')) {
        if (line.startsWith("VEXORA_") || line == "PAYLOAD_VERIFIED")
            lines << QString::fromUtf8(line);
    }
    return lines;
}

// Returns the machine hardware name from uname, or an empty string if the call fails;
// initTestCase() skips the whole suite unless it is x86_64.
QString machine() {
    struct utsname info {};
    return ::uname(&info) == 0 ? QString::fromLatin1(info.machine) : QString();
}

}  // namespace

// The worker program end to end: its command line, the payload checks and real
// installs of stub packages through apt-get, plus its operations called directly.
class WorkerTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void payloadTableMatchesPackages();
    void validAccount_data();
    void validAccount();
    void digestMatchesSha256FromAnyOffset();
    void execute_data();
    void execute();
    void captureTakesStandardOutputOnly();
    void damage_data();
    void damage();
    void interruptedByJournalEntries_data();
    void interruptedByJournalEntries();
    void badInput_data();
    void badInput();
    void verifyPayload_data();
    void verifyPayload();
    void install_data();
    void install();
    void aptFailureIsReportedAndNothingRunsAfter();

private:
    QString spoiledPayload(const QTemporaryDir& dir, Spoil spoil, int index);
    ProcessRun runWorker(const QString& worker, const QStringList& args, const QString& runAs,
                         const QString& workingDir = QString());
    void requireInstall();

    // Decides whether kOrdinary rows switch to a test account and whether anything may be
    // installed.
    bool root_ = geteuid() == 0;
    // True only after createAccounts() succeeded; rows that use test accounts skip otherwise.
    bool accounts_ = false;
    QString blocked_;  // why the packages may not be installed here
    // The good worker and payload serve most tests; the broken pair is used only by
    // aptFailureIsReportedAndNothingRunsAfter().
    QString goodWorker_ = qEnvironmentVariable("VEXORA_WORKER_GOOD");
    QString brokenWorker_ = qEnvironmentVariable("VEXORA_WORKER_BROKEN");
    QString goodPayload_ = qEnvironmentVariable("VEXORA_PAYLOAD_GOOD");
    QString brokenPayload_ = qEnvironmentVariable("VEXORA_PAYLOAD_BROKEN");
    QTemporaryDir shared_;  // worker copy readable by the test accounts
    // The account that plays kOrdinary: kDesktopUser as root, otherwise the name of the tests' own
    // user id, or empty when getpwuid finds no entry.
    QString ordinaryName_;
};

// Stops at the first failing check. As root, stub packages are purged only when
// packagesBlockedReason() is empty, so a real installed package is never touched. The record is
// removed in every case, so no test sees a previous run's files.
void WorkerTest::initTestCase() {
    QVERIFY2(QFileInfo(goodWorker_).isExecutable(), "VEXORA_WORKER_GOOD not built");
    QVERIFY2(QFileInfo(brokenWorker_).isExecutable(), "VEXORA_WORKER_BROKEN not built");
    QVERIFY(QFileInfo::exists(payloadPath(goodPayload_, 1)));
    if (machine() != QLatin1String("x86_64"))
        QSKIP("the worker runs on x86_64 only");
    QVERIFY(shared_.isValid());
    // The build tree may sit in a folder that the test accounts cannot enter.
    QVERIFY(QFile::copy(goodWorker_, shared_.path() + "/worker"));
    QVERIFY(chmodTree(shared_.path()));
    // Restores the execute bits that chmodTree() just removed from the worker copy, giving 0755.
    QVERIFY(QFile::setPermissions(shared_.path() + "/worker",
                                  QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther |
                                      QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup));
    if (root_) {
        // The assignment inside QVERIFY stores the result for the rows that check accounts_ later.
        QVERIFY(accounts_ = StubSystem::createAccounts());
        ordinaryName_ = StubSystem::kDesktopUser;
        blocked_ = StubSystem::packagesBlockedReason();
        if (blocked_.isEmpty())
            QVERIFY(StubSystem::purgePackages());  // a left-over from an interrupted run
    } else {
        const struct passwd* self = ::getpwuid(getuid());
        ordinaryName_ = self != nullptr ? QString::fromUtf8(self->pw_name) : QString();
    }
    StubSystem::removeRecord();
}

// Only a root run made accounts or installed packages, so there is nothing to undo otherwise. The
// purge runs under the same condition as in initTestCase().
void WorkerTest::cleanupTestCase() {
    if (!root_)
        return;
    if (blocked_.isEmpty())
        StubSystem::purgePackages();
    StubSystem::removeRecord();
    StubSystem::removeAccounts();
}

// Skips only the calling test, not the suite. The reason from packagesBlockedReason() becomes the
// skip message.
void WorkerTest::requireInstall() {
    if (!root_)
        QSKIP("needs root: installs packages through apt-get");
    if (!blocked_.isEmpty())
        QSKIP(qPrintable(blocked_));
}

// The table built into the test worker describes exactly the stub packages.
void WorkerTest::payloadTableMatchesPackages() {
    // Checks the built-in table against the good payload folder: two entries in a fixed order,
    // each matching the size and the lowercase hex SHA-256 of the file with that name.
    QCOMPARE(payloadFiles.size(), std::size_t(2));
    QCOMPARE(QString(payloadFiles[0].name),
             QString("vexora-input-permissions_1.0.0-1~kylinv10_amd64.deb"));
    QCOMPARE(QString(payloadFiles[1].name),
             QString("vexora-enterprise_1.5.15-1~kylinv10_amd64.deb"));
    for (int i = 0; i < 2; ++i) {
        QFile f(payloadPath(goodPayload_, i));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        QCOMPARE(std::size_t(bytes.size()), payloadFiles[i].size);
        QCOMPARE(QByteArray(payloadFiles[i].sha256),
                 QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    }
}

// Rows marked testAccount name entries of StubSystem's account table, so those accounts must
// exist. The other rows need no test account: each is either root or a name that breaks a rule,
// such as a leading digit or $, a $ that is not last, a space, a slash, a non-ASCII byte or 257
// bytes.
void WorkerTest::validAccount_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("testAccount");

    QTest::newRow("login shell") << StubSystem::kDesktopUser << true << true;
    QTest::newRow("ends in $") << StubSystem::kDollarUser << true << true;
    QTest::newRow("nologin shell") << StubSystem::kNologinUser << false << true;
    QTest::newRow("false shell") << StubSystem::kFalseUser << false << true;
    QTest::newRow("shell not listed") << StubSystem::kUnlistedUser << false << true;
    QTest::newRow("root") << "root" << false << false;
    QTest::newRow("empty") << "" << false << false;
    QTest::newRow("no such account") << "vxw-nobody-here" << false << false;
    QTest::newRow("starts with $") << "$vxw" << false << false;
    QTest::newRow("starts with digit") << "1vxw" << false << false;
    QTest::newRow("$ not last") << "vxw$x" << false << false;
    QTest::newRow("space") << "vxw desk" << false << false;
    QTest::newRow("slash") << "vxw/desk" << false << false;
    QTest::newRow("non-ASCII") << QString::fromUtf8("vxw\xc3\xa9") << false << false;
    QTest::newRow("257 bytes") << QString(257, QLatin1Char('a')) << false << false;
    QTest::newRow("trailing space") << "root " << false << false;
}

void WorkerTest::validAccount() {
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QFETCH(bool, testAccount);
    if (testAccount && !accounts_)
        QSKIP("needs root: creates test accounts with useradd");
    QCOMPARE(Worker::validAccount(name.toStdString()), valid);
}

// Moves the descriptor's offset to byte 100 first. The result must still equal the table's hash of
// the whole file, so Worker::digest has to read from the start, not from the current offset.
void WorkerTest::digestMatchesSha256FromAnyOffset() {
    const QString path = payloadPath(goodPayload_, 1);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    QVERIFY(::lseek(fd, 100, SEEK_SET) == 100);  // digest starts from the beginning anyway
    const std::string digest = Worker::digest(fd);
    ::close(fd);
    QCOMPARE(QByteArray::fromStdString(digest), QByteArray(payloadFiles[1].sha256));
}

// Expected codes: the program's own exit status; 127 when the program cannot be run, which
// includes a bare name because no search path is used; and 128 for a SIGKILL death, not the
// shell's usual 128 plus the signal number.
void WorkerTest::execute_data() {
    QTest::addColumn<QStringList>("argv");
    QTest::addColumn<int>("status");
    QTest::newRow("success") << QStringList{"/bin/sh", "-c", "exit 0"} << 0;
    QTest::newRow("exit status") << QStringList{"/bin/sh", "-c", "exit 7"} << 7;
    QTest::newRow("missing program") << QStringList{"/nonexistent/vxw-program"} << 127;
    QTest::newRow("no search path") << QStringList{"sh", "-c", "exit 0"} << 127;
    QTest::newRow("killed") << QStringList{"/bin/sh", "-c", "kill -KILL $$"} << 128;
}

void WorkerTest::execute() {
    QFETCH(QStringList, argv);
    QFETCH(int, status);
    std::vector<std::string> args;
    for (const QString& a : argv)
        args.push_back(a.toStdString());
    QCOMPARE(Worker::execute(args), status);
}

// capture() must return the exit status and replace the earlier text in `out` with standard output
// only. For a program that cannot be run it must return 127 and leave `out` empty.
void WorkerTest::captureTakesStandardOutputOnly() {
    std::string out = "left from before";
    const int status =
        Worker::capture({"/bin/sh", "-c", "printf 'a\\nb\\n'; echo log >&2; exit 3"}, out);
    QCOMPARE(status, 3);
    QCOMPARE(QByteArray::fromStdString(out), QByteArray("a\nb\n"));
    QCOMPARE(Worker::capture({"/nonexistent/vxw-program"}, out), 127);
    QCOMPARE(QByteArray::fromStdString(out), QByteArray());
}

// Each row pairs dpkg --verify output with the summary PackageCheck::damage() must give. Missing
// and changed files are named by path; configuration files marked c are left out. Other flag sets
// are quoted, and an unrecognised line passes through as it is. After eight problems the rest are
// counted: eleven lines give f0 to f7 and 3 more.
void WorkerTest::damage_data() {
    QTest::addColumn<QByteArray>("verify");  // what dpkg --verify printed
    QTest::addColumn<QString>("named");

    QTest::newRow("clean") << QByteArray() << "";
    QTest::newRow("missing") << QByteArray("missing     /usr/bin/vexora-nb-agent\n")
                             << "/usr/bin/vexora-nb-agent missing";
    QTest::newRow("changed, no final newline")
        << QByteArray("??5??????   /usr/bin/vexora-nb-agent") << "/usr/bin/vexora-nb-agent changed";
    QTest::newRow("both, in dpkg's order")
        << QByteArray("missing     /usr/bin/vexora-nb-ctl\n??5??????   /usr/bin/vexora-nb-agent\n")
        << "/usr/bin/vexora-nb-ctl missing, /usr/bin/vexora-nb-agent changed";
    QTest::newRow("a path with spaces")
        << QByteArray("missing     /usr/share/a b.desktop\n") << "/usr/share/a b.desktop missing";
    // The administrator's own configuration is kept on purpose (--force-confold).
    QTest::newRow("configuration file") << QByteArray("??5?????? c /etc/vexora.conf\n") << "";
    QTest::newRow("other flags") << QByteArray("?????????   /usr/bin/x\n")
                                 << "/usr/bin/x differs (?????????"
                                    ")";
    QTest::newRow("unknown layout") << QByteArray("dpkg: warning: odd\n") << "dpkg: warning: odd";
    QByteArray many;
    for (int i = 0; i < 11; ++i)
        many += "missing     /usr/bin/f" + QByteArray::number(i) + "\n";
    QTest::newRow("eleven problems")
        << many
        << "/usr/bin/f0 missing, /usr/bin/f1 missing, /usr/bin/f2 missing, /usr/bin/f3 missing, "
           "/usr/bin/f4 missing, /usr/bin/f5 missing, /usr/bin/f6 missing, /usr/bin/f7 missing "
           "and 3 more";
}

void WorkerTest::damage() {
    QFETCH(QByteArray, verify);
    QFETCH(QString, named);
    QCOMPARE(QString::fromStdString(PackageCheck::damage(verify.toStdString())), named);
}

void WorkerTest::interruptedByJournalEntries_data() {
    QTest::addColumn<QStringList>("entries");  // in dpkg's journal folder "updates"
    QTest::addColumn<QString>("locked");       // a lock file that another owner holds
    QTest::addColumn<bool>("interrupted");
    QTest::newRow("empty journal") << QStringList() << "" << false;
    QTest::newRow("one entry") << QStringList{"0000"} << "" << true;
    QTest::newRow("dpkg's own temporary file only") << QStringList{"tmp.i"} << "" << false;
    QTest::newRow("entry beside it") << QStringList{"tmp.i", "0003"} << "" << true;
    QTest::newRow("not all digits") << QStringList{"0001a"} << "" << false;
    QTest::newRow("no journal folder") << QStringList{"<none>"} << "" << false;
    // A package manager at work has a journal of its own.
    QTest::newRow("entry, apt-get running") << QStringList{"0000"} << "lock-frontend" << false;
    QTest::newRow("entry, dpkg running") << QStringList{"0000"} << "lock" << false;
}

// Builds a private admin folder in which both lock files always exist, holds one of them if the
// row asks, and then queries PackageCheck::interrupted() on that folder.
void WorkerTest::interruptedByJournalEntries() {
    QFETCH(QStringList, entries);
    QFETCH(QString, locked);
    QFETCH(bool, interrupted);
    QTemporaryDir admin;
    for (const char* name : {"lock", "lock-frontend"}) {
        QFile lock(admin.filePath(name));
        QVERIFY(lock.open(QIODevice::WriteOnly));
    }
    int held = -1;
    if (!locked.isEmpty()) {
        // An open-file-description lock conflicts with the worker's query even from
        // this process, as dpkg's lock from another would.
        held = ::open(QFile::encodeName(admin.filePath(locked)).constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(held >= 0);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // l_start and l_len are both zero, so the lock covers the whole file.
        QCOMPARE(::fcntl(held, F_OFD_SETLK, &lock), 0);
    }
    if (entries != QStringList{"<none>"}) {
        QVERIFY(QDir().mkpath(admin.filePath("updates")));
        for (const QString& name : entries) {
            QFile f(admin.filePath("updates/" + name));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
    }
    // The lock is released only after the query, so the query sees it held.
    const bool found = PackageCheck::interrupted(admin.path().toStdString());
    if (held >= 0)
        ::close(held);
    QCOMPARE(found, interrupted);
}

// Copies both good payload files into dir/payload, spoils entry `index` as asked, and returns the
// folder to hand to the worker. For DirLink the returned path is a link to that folder instead.
// File operation failures are not checked here.
QString WorkerTest::spoiledPayload(const QTemporaryDir& dir, Spoil spoil, int index) {
    const QString real = dir.path() + "/payload";
    QDir().mkpath(real);
    // QFile::copy does not overwrite, so every call needs a fresh `dir`.
    for (int i = 0; i < 2; ++i)
        QFile::copy(payloadPath(goodPayload_, i), payloadPath(real, i));
    const QString target = payloadPath(real, index);
    QFile f(target);
    switch (spoil) {
        case Spoil::None:
            break;
        // Flips the lowest bit of the middle byte and keeps the size, so only the hash check can
        // fail; in a 1001-byte file this is byte 500.
        case Spoil::FlipByte: {
            f.open(QIODevice::ReadWrite);
            f.seek(f.size() / 2);
            char c = 0;
            f.getChar(&c);
            f.seek(f.size() / 2);
            f.putChar(static_cast<char>(c ^ 0x01));
            break;
        }
        case Spoil::OneByteLonger:
            f.open(QIODevice::Append);
            f.write("x");
            break;
        // Shortens the file through its name, since this QFile is not open.
        case Spoil::OneByteShorter:
            f.resize(f.size() - 1);
            break;
        case Spoil::FileLink:  // the same bytes, reached through a link
            QFile::rename(target, dir.path() + "/elsewhere.deb");
            QFile::link(dir.path() + "/elsewhere.deb", target);
            break;
        // Makes the real folder readable for the test accounts, then returns the link itself, so
        // the worker is given a path that is a symbolic link to a folder.
        case Spoil::DirLink:
            QFile::link(real, dir.path() + "/link");
            chmodTree(real);
            return dir.path() + "/link";
        case Spoil::Missing:
            QFile::remove(target);
            break;
        // Puts an empty folder in place of the file, under the same name.
        case Spoil::Dir:
            QFile::remove(target);
            QDir().mkpath(target);
            break;
    }
    // Closing writes out the FlipByte and OneByteLonger changes before the permissions are set.
    f.close();
    // Opens the temporary folder itself to other accounts too, so a test account can reach the
    // payload inside it.
    chmodTree(dir.path());
    chmodTree(real);
    return real;
}

// A kOrdinary row, when running as root, starts the shared worker copy under setpriv with that
// account's user and group ids and no supplementary groups. Every other row runs the given worker
// directly as the current user. If the ordinary account is unknown, a default ProcessRun comes
// back: code -1 and no output.
ProcessRun WorkerTest::runWorker(const QString& worker, const QStringList& args,
                                 const QString& runAs, const QString& workingDir) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (runAs != kOrdinary || !root_)
        return StubSystem::run(worker, args, env, workingDir, 600000);
    const struct passwd* pw = ::getpwnam(ordinaryName_.toUtf8().constData());
    if (pw == nullptr)
        return {};
    // The leak checker's suppression file lies in the source tree, which the
    // account may not be able to read; the worker needs no suppressions.
    env.remove("LSAN_OPTIONS");
    return StubSystem::run("setpriv",
                           QStringList{"--reuid=" + QString::number(pw->pw_uid),
                                       "--regid=" + QString::number(pw->pw_gid), "--clear-groups",
                                       "--", shared_.path() + "/worker"} +
                               args,
                           env, workingDir, 600000);
}

// Each row gives the arguments, which payload file to spoil and how, who runs the worker, the
// expected error text, whether the verify stage line comes before it, and whether root with the
// test accounts is needed.
void WorkerTest::badInput_data() {
    QTest::addColumn<QStringList>("args");  // "@payload@" stands for the payload copy
    QTest::addColumn<int>("spoil");
    QTest::addColumn<int>("file");
    QTest::addColumn<QString>("runAs");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("verifyStage");
    QTest::addColumn<bool>("needsRoot");

    const QString usage = QStringLiteral(
        "Usage: vexora-install-worker --install|--verify-payload ABSOLUTE_DIRECTORY --user "
        "DESKTOP_USER");
    const QString account = QStringLiteral("Select a valid non-root desktop account");
    const QString mismatch = QStringLiteral("Release SHA-256 mismatch");
    const QString badSize = QStringLiteral("Invalid payload file or size");
    const QString relative = QStringLiteral("Payload path must be absolute");
    const QString d = StubSystem::kDesktopUser;
    const QString p = QStringLiteral("@payload@");
    const auto none = int(Spoil::None);
    const QStringList install{"--install", p, "--user", d};
    const QStringList verify{"--verify-payload", p, "--user", d};

    // The argument-layout rows: three or five arguments, or a third argument other than --user,
    // each give the usage text.
    QTest::newRow("three arguments") << QStringList{"--verify-payload", p, "--user"} << none << 0
                                     << "" << usage << false << false;
    QTest::newRow("five arguments") << QStringList{"--verify-payload", p, "--user", d, "x"} << none
                                    << 0 << "" << usage << false << false;
    QTest::newRow("third argument not --user") << QStringList{"--verify-payload", p, "--users", d}
                                               << none << 0 << "" << usage << false << false;
    QTest::newRow("unknown operation")
        << QStringList{"--uninstall", p, "--user", d} << none << 0 << ""
        << "Unknown operation" << false << false;
    // Needs no root: without root, the tests' own account plays kOrdinary.
    QTest::newRow("--install as non-root user")
        << install << none << 0 << kOrdinary << "Administrator approval is required" << false
        << false;
    // Account errors come with no stage line (verifyStage false); only the payload rows below
    // print the verify stage before their error.
    QTest::newRow("user root") << QStringList{"--install", p, "--user", "root"} << none << 0 << ""
                               << account << false << true;
    QTest::newRow("nologin account")
        << QStringList{"--install", p, "--user", StubSystem::kNologinUser} << none << 0 << ""
        << account << false << true;
    QTest::newRow("unknown account") << QStringList{"--verify-payload", p, "--user", "vxw-nobody"}
                                     << none << 0 << "" << account << false << false;
    QTest::newRow("empty user name") << QStringList{"--verify-payload", p, "--user", ""} << none
                                     << 0 << "" << account << false << false;
    QTest::newRow("relative payload directory") << QStringList{"--install", "payload", "--user", d}
                                                << none << 0 << "" << relative << true << true;
    QTest::newRow("empty payload directory")
        << QStringList{"--install", "", "--user", d} << none << 0 << "" << relative << true << true;
    // The expected texts are the C library's messages for ELOOP and ENOTDIR.
    QTest::newRow("symlinked payload file") << install << int(Spoil::FileLink) << 1 << ""
                                            << "Too many levels of symbolic links" << true << true;
    QTest::newRow("symlinked payload directory") << install << int(Spoil::DirLink) << 0 << ""
                                                 << "Not a directory" << true << true;
    // A trailing slash must not make the link followed.
    QTest::newRow("symlinked payload directory, trailing slash")
        << QStringList{"--install", p + "/", "--user", d} << int(Spoil::DirLink) << 0 << ""
        << "Not a directory" << true << true;
    QTest::newRow("symlinked payload directory, two trailing slashes, verify")
        << QStringList{"--verify-payload", p + "//", "--user", d} << int(Spoil::DirLink) << 0 << ""
        << "Not a directory" << true << true;
    QTest::newRow("missing payload file") << verify << int(Spoil::Missing) << 0 << ""
                                          << "No such file or directory" << true << true;
    // A folder in the place of a payload file gives the size error.
    QTest::newRow("payload file is a directory")
        << install << int(Spoil::Dir) << 0 << "" << badSize << true << true;
    // A flipped byte keeps the size, so the result is the SHA-256 mismatch; a changed size gives
    // the size error instead.
    QTest::newRow("flipped byte, install")
        << install << int(Spoil::FlipByte) << 1 << "" << mismatch << true << true;
    QTest::newRow("flipped byte, verify")
        << verify << int(Spoil::FlipByte) << 0 << "" << mismatch << true << true;
    QTest::newRow("one byte longer")
        << install << int(Spoil::OneByteLonger) << 1 << "" << badSize << true << true;
    QTest::newRow("one byte shorter")
        << install << int(Spoil::OneByteShorter) << 0 << "" << badSize << true << true;
    QTest::newRow("one byte shorter, verify")
        << verify << int(Spoil::OneByteShorter) << 1 << "" << badSize << true << true;
}

// Each failure: the one error line, no stage line past "verify", exit 1, and no
// staging directory left behind (the install rows create one and must remove it).
void WorkerTest::badInput() {
    QFETCH(QStringList, args);
    QFETCH(int, spoil);
    QFETCH(int, file);
    QFETCH(QString, runAs);
    QFETCH(QString, error);
    QFETCH(bool, verifyStage);
    QFETCH(bool, needsRoot);
    if (needsRoot && !accounts_)
        QSKIP("needs root: runs --install and uses test accounts made with useradd");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Every row builds a payload copy, even rows whose arguments contain no @payload@.
    args.replaceInStrings(QStringLiteral("@payload@"),
                          spoiledPayload(dir, static_cast<Spoil>(spoil), file));
    const QSet<QString> before = StubSystem::stagingDirectories();
    // An empty runAs runs the worker as the current user, which is root in the rows that need it.
    const ProcessRun r = runWorker(goodWorker_, args, runAs);
    QCOMPARE(QString::fromUtf8(r.err), "VEXORA_ERROR: " + error + "\n");
    QCOMPARE(QString::fromUtf8(r.out), verifyStage ? QString("VEXORA_STAGE:verify\n") : QString());
    QCOMPARE(r.code, 1);
    QCOMPARE(StubSystem::stagingDirectories(), before);
}

// Rows: as the ordinary account, as root, and as root with two slashes after the folder path.
void WorkerTest::verifyPayload_data() {
    QTest::addColumn<QString>("runAs");
    QTest::addColumn<QString>("suffix");  // after the payload folder's name
    QTest::newRow("ordinary user") << kOrdinary << "";
    QTest::newRow("root") << ""
                          << "";
    QTest::newRow("trailing slashes") << ""
                                      << "//";
}

void WorkerTest::verifyPayload() {
    QFETCH(QString, runAs);
    QFETCH(QString, suffix);
    // An empty runAs means the current user, so that row tests root only when the tests are
    // running as root.
    if (runAs.isEmpty() && !root_)
        QSKIP("needs root: the root row");
    // Without root, the tests' own account plays the desktop user, so it must itself pass
    // validAccount().
    if (!Worker::validAccount(ordinaryName_.toStdString()))
        QSKIP("needs root or a login account: the desktop user must be a valid account");
    QTemporaryDir dir;
    const QString payload = spoiledPayload(dir, Spoil::None, 0);
    const QSet<QString> before = StubSystem::stagingDirectories();
    // Runs inside the temporary folder, which the ordinary account can enter because
    // spoiledPayload() opened it.
    const ProcessRun r =
        runWorker(goodWorker_, {"--verify-payload", payload + suffix, "--user", ordinaryName_},
                  runAs, dir.path());
    // Verification must print the stage line and PAYLOAD_VERIFIED, nothing on standard error, and
    // must leave no staging folder.
    QCOMPARE(QString::fromUtf8(r.err), QString());
    QCOMPARE(QString::fromUtf8(r.out), QString("VEXORA_STAGE:verify\nPAYLOAD_VERIFIED\n"));
    QCOMPARE(r.code, 0);
    QCOMPARE(StubSystem::stagingDirectories(), before);
}

// Each row's account makes the stub setup program behave differently. Exit 0 gives result
// installed and code 0; exit 2 gives input-pending and code 2. Exit 1 or death by a signal gives
// code 1, with the authorization error as the last line.
void WorkerTest::install_data() {
    QTest::addColumn<QString>("user");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("last");  // the last protocol line
    const QString authFailed =
        QStringLiteral("Packages installed, but user authorization failed; see the log");
    // The first row installs onto a system without the packages (purged at start).
    QTest::newRow("installed") << StubSystem::kDesktopUser << 0 << "VEXORA_RESULT:installed";
    QTest::newRow("input pending")
        << StubSystem::kPendingUser << 2 << "VEXORA_RESULT:input-pending";
    QTest::newRow("setup fails") << StubSystem::kFailingUser << 1 << authFailed;
    QTest::newRow("setup killed") << StubSystem::kKilledUser << 1 << authFailed;
}

// Real installs through apt-get, started from a hostile environment and working
// directory that must not reach the setup program.
void WorkerTest::install() {
    QFETCH(QString, user);
    QFETCH(int, code);
    QFETCH(QString, last);
    requireInstall();
    StubSystem::removeRecord();
    QTemporaryDir cwd;
    // Adds a stray variable, puts the test's working folder first on PATH and sets a different
    // DEBIAN_FRONTEND; the setup program's recorded environment must show none of these.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VEXORA_LEAK", "1");
    env.insert("PATH", cwd.path() + ":" + env.value("PATH"));
    env.insert("DEBIAN_FRONTEND", "readline");
    const QSet<QString> before = StubSystem::stagingDirectories();

    // The worker runs directly as the current user, which is root here; the lock retries outlast
    // other package managers on the machine.
    const ProcessRun r = StubSystem::runHoldingOffLock(
        goodWorker_, {"--install", goodPayload_, "--user", user}, env, cwd.path());
    // Every row reaches the permissions stage. For code 1 the last line is an error on standard
    // error rather than a protocol line, so it is checked at the end of err.
    QStringList expected{"VEXORA_STAGE:verify", "VEXORA_STAGE:packages",
                         "VEXORA_STAGE:permissions"};
    if (code != 1)
        expected << last;
    QCOMPARE(protocolLines(r.out), expected);
    if (code == 1)
        QVERIFY2(r.err.endsWith(("VEXORA_ERROR: " + last + "\n").toUtf8()), r.err.constData());
    else
        QVERIFY2(!r.err.contains("VEXORA_ERROR"), r.err.constData());
    QCOMPARE(r.code, code);

    // Installed for real, and left installed when only the setup failed.
    QVERIFY(StubSystem::installed(StubSystem::kInputPackage));
    QVERIFY(StubSystem::installed(StubSystem::kEnterprisePackage));
    QVERIFY(QFileInfo(QStringLiteral("/usr/bin/vexora-nb-agent")).isExecutable());
    // The record must show that the setup program got only --user and the account, ran with / as
    // its working directory, and saw exactly three variables with these values. Blank lines from
    // the split are dropped and the rest sorted before the comparison.
    QCOMPARE(StubSystem::record("args"), ("--user\n" + user + "\n").toUtf8());
    QCOMPARE(StubSystem::record("cwd"), QByteArray("/\n"));
    QByteArrayList seen = StubSystem::record("environ").split('\n');
    seen.removeAll(QByteArray());
    std::sort(seen.begin(), seen.end());
    QCOMPARE(seen, (QByteArrayList{"DEBIAN_FRONTEND=noninteractive", "LC_ALL=C.UTF-8",
                                   "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));
    QCOMPARE(StubSystem::stagingDirectories(), before);
}

// Purges first, then installs with the broken worker and payload. apt must fail at the packages
// stage, the worker must stop there with the no-rollback error, and the setup program must leave
// no record.
void WorkerTest::aptFailureIsReportedAndNothingRunsAfter() {
    requireInstall();
    QVERIFY(StubSystem::purgePackages());
    StubSystem::removeRecord();
    const QSet<QString> before = StubSystem::stagingDirectories();
    const ProcessRun r = StubSystem::runHoldingOffLock(
        brokenWorker_, {"--install", brokenPayload_, "--user", StubSystem::kDesktopUser});
    QCOMPARE(protocolLines(r.out), (QStringList{"VEXORA_STAGE:verify", "VEXORA_STAGE:packages"}));
    QVERIFY2(r.err.endsWith("VEXORA_ERROR: APT installation failed; see the log. No automatic "
                            "rollback was attempted\n"),
             r.err.constData());
    QCOMPARE(r.code, 1);
    QVERIFY(!StubSystem::installed(StubSystem::kEnterprisePackage));
    QVERIFY(StubSystem::record("args").isEmpty());  // the setup program never ran
    QCOMPARE(StubSystem::stagingDirectories(), before);
}

VEXORA_TEST_MAIN(WorkerTest)
#include "tst_Worker.moc"
