// The agent's autostart entry as the desktop reads it: `gio launch` of the
// written entry starts the program at an awkward path with "--minimized"; the
// box follows the file; writes and removals that fail (a full disk, a folder
// where the entry or its folder should be) leave the entry and the box true.
#include "agent/AgentWindow.h"
#include "agent/AutostartEntry.h"
#include "core/App.h"
#include "core/Logger.h"
#include "core/Signaling.h"
#include "tests/agent/AgentDesk.h"
#include "tests/support/TestMain.h"
#include "tests/support/TestServerFixture.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace vexora;
using namespace vexora::test;

namespace {

// Upper bound for each wait in this suite.
constexpr int kWaitMs = 30000;

QString logText() {
    return QString::fromUtf8(AgentDesk::readFile(logFilePath()));
}

// True only when the file opened, was truncated and took every byte.
bool writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// Sets APPIMAGE for the life of the object.
class AppImage {
public:
    // had_ records whether APPIMAGE was set at all. The destructor can then tell an unset variable
    // from an empty one: it restores the old value or unsets it.
    explicit AppImage(const QString& path)
        : old_(qgetenv("APPIMAGE")), had_(qEnvironmentVariableIsSet("APPIMAGE")) {
        qputenv("APPIMAGE", QFile::encodeName(path));
    }
    ~AppImage() {
        if (had_)
            qputenv("APPIMAGE", old_);
        else
            qunsetenv("APPIMAGE");
    }

private:
    QByteArray old_;
    bool had_;
};

}  // namespace

// Each case gets a fresh temporary folder for its programs. cleanup() removes whatever the case
// left at the entry's path or its folder.
class TestAgentAutostart : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void gioLaunchStartsTheProgram_data();
    void gioLaunchStartsTheProgram();
    void missingFolderIsCreated();
    void untickRemovesTickRewritesWhole();
    void enrolmentRewritesAndTicks();
    void failedRemovalKeepsTheBoxTicked();
    void fullDiskKeepsThePreviousEntry();
    void folderThatIsAFileLeavesTheBoxUnticked();

private:
    QString path() const { return AutostartEntry::path(); }
    QString folder() const { return QFileInfo(path()).absolutePath(); }

    TestServerFixture server_;
    std::unique_ptr<QTemporaryDir> programs_;
    // True only when running as root and both the new mount namespace and the recursive private
    // remount of "/" succeeded. fullDiskKeepsThePreviousEntry skips otherwise.
    bool privateMounts_ = false;
    // Mount point to detach in cleanup(); empty when nothing is mounted.
    QString mounted_;
};

// The recursive private remount of "/" keeps the tmpfs mounted later from propagating through
// mounts shared with the host.
void TestAgentAutostart::initTestCase() {
    initApp(0, {});
    Logger::instance().open(logFilePath());
    QVERIFY2(server_.start(AgentDesk::seed()), qPrintable(server_.error()));
    // Mounts made by this thread stay in a mount namespace of its own.
    privateMounts_ = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                     mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The CA is trusted again in every case.
void TestAgentAutostart::init() {
    programs_ = std::make_unique<QTemporaryDir>();
    QVERIFY(programs_->isValid());
    server_.trustCa({{"api", server_.apiUrl()}});
}

// The tmpfs is detached first, lazily with MNT_DETACH even if busy, so the removals below act on
// the real folder. The entry may be a folder (failedRemovalKeepsTheBoxTicked) and its folder may
// be a plain file (folderThatIsAFileLeavesTheBoxUnticked).
void TestAgentAutostart::cleanup() {
    if (!mounted_.isEmpty()) {
        umount2(QFile::encodeName(mounted_).constData(), MNT_DETACH);
        mounted_.clear();
    }
    QFileInfo entry(path());
    if (entry.isDir())
        QDir(path()).removeRecursively();
    QFile::remove(path());
    if (QFileInfo(folder()).isFile())
        QFile::remove(folder());
    settings().remove(QStringLiteral("Agent"));
    syncSettings();
    programs_.reset();
}

// Each name puts one character that shells or desktop-entry Exec lines treat specially into the
// program's file name; the last row has them all.
void TestAgentAutostart::gioLaunchStartsTheProgram_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("space") << "vexora nb agent";
    QTest::newRow("double quote") << "vexora\"agent";
    QTest::newRow("$HOME") << "$HOME-agent";
    QTest::newRow("backtick") << "agent`id`";
    QTest::newRow("backslash") << "agent\\x";
    QTest::newRow("%f") << "agent %f";
    QTest::newRow("newline") << "agent\nsecond line";
    QTest::newRow("all at once") << "a \"b\" $HOME `c` \\d %f\ne";
}

// Writes a recording script at the odd name inside an odd folder and points APPIMAGE at it.
// setAutostart(true) writes the entry, and `gio launch` runs it with VEXORA_RECORD naming the
// record file. The record must then hold exactly the program's own path and "--minimized", so the
// Exec quoting has to survive every row.
void TestAgentAutostart::gioLaunchStartsTheProgram() {
    QFETCH(QString, name);
    QVERIFY2(!QStandardPaths::findExecutable("gio").isEmpty(), "gio is missing (libglib2.0-bin)");
    // The recording program: its own path and its arguments, NUL-separated.
    const QString dir = programs_->path() + QStringLiteral("/odd $dir `x`");
    QVERIFY(QDir().mkpath(dir));
    const QString program = dir + QLatin1Char('/') + name;
    // printf '%s\0' writes each argument followed by a NUL. For one argument the record is
    // "<path>\0--minimized\0".
    QVERIFY(writeFile(program, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > \"$VEXORA_RECORD\"\n"));
    // Owner read, write and execute, so gio can run it.
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    if (name.contains(QLatin1Char('%'))) {
        // GLib 2.74 looks the program up on the Exec line before it turns "%%"
        // into "%", and refuses the entry when nothing is found there: a decoy
        // at that unexpanded name lets it load, and the record shows which of
        // the two it started.
        const QString decoy = dir + QLatin1Char('/') + QString(name).replace("%", "%%");
        QVERIFY(writeFile(decoy, "#!/bin/sh\nprintf 'decoy\\0' > \"$VEXORA_RECORD\"\n"));
        // The decoy is read and execute only for the owner.
        QVERIFY(QFile::setPermissions(decoy, QFile::ReadOwner | QFile::ExeOwner));
    }
    const QString record = programs_->path() + QStringLiteral("/record");

    // The final argv check requires the written entry to start this program.
    AppImage appImage(program);
    AgentWindow w;
    w.setAutostart(true);
    QVERIFY(QFileInfo::exists(path()));
    QVERIFY(w.autostartCheck->isChecked());
    QVERIFY(logText().contains(QStringLiteral("开机自启:已写入 ") + path()));

    QProcess gio;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VEXORA_RECORD"), record);
    gio.setProcessEnvironment(env);
    gio.start(QStringLiteral("gio"), {QStringLiteral("launch"), path()});
    QVERIFY(gio.waitForFinished(kWaitMs));
    QVERIFY2(gio.exitCode() == 0, gio.readAllStandardError().constData());
    // The record ends in NUL only once printf has written its last argument.
    QVERIFY(QTest::qWaitFor([&] { return AgentDesk::readFile(record).endsWith('\0'); }, kWaitMs));
    QTest::qWait(200);
    // chopped(1) drops the final NUL so split() yields no empty last item: "p\0--minimized\0"
    // gives the two items "p" and "--minimized".
    const QList<QByteArray> argv = AgentDesk::readFile(record).chopped(1).split('\0');
    QCOMPARE(argv.size(), 2);
    QCOMPARE(QFile::decodeName(argv.at(0)), program);
    QCOMPARE(argv.at(1), QByteArray("--minimized"));
}

// With the folder gone, ticking the box must create it and write exactly the content built for the
// program path.
void TestAgentAutostart::missingFolderIsCreated() {
    QDir(folder()).removeRecursively();
    AgentWindow w;
    QVERIFY(!w.autostartCheck->isChecked());
    w.autostartCheck->setChecked(true);
    QVERIFY(QFileInfo::exists(path()));
    QCOMPARE(AgentDesk::readFile(path()), AutostartEntry::content(AutostartEntry::programPath()));
    QVERIFY(w.autostartCheck->isChecked());
}

// A foreign entry is still removed on untick. The later tick writes the whole content afresh
// rather than keeping anything from the old file.
void TestAgentAutostart::untickRemovesTickRewritesWhole() {
    AgentWindow w;
    w.autostartCheck->setChecked(true);
    QVERIFY(writeFile(path(), "[Desktop Entry]\nExec=/somewhere/else\n"));
    w.autostartCheck->setChecked(false);
    QVERIFY(!QFileInfo::exists(path()));
    QVERIFY(logText().endsWith(QStringLiteral("开机自启:已关闭\n")));
    QVERIFY(!w.autostartCheck->isChecked());

    w.autostartCheck->setChecked(true);
    QCOMPARE(AgentDesk::readFile(path()), AutostartEntry::content(AutostartEntry::programPath()));
    // The box read at start shows the entry.
    AgentWindow again;
    QVERIFY(again.autostartCheck->isChecked());
}

// A stale entry of any content makes the box start ticked. After registration with kCode moves the
// window to page 1, the entry is rewritten and the box ticked. signaling is closed so its
// connection ends with the case.
void TestAgentAutostart::enrolmentRewritesAndTicks() {
    QVERIFY(writeFile(path(), "stale"));
    AgentWindow w;
    QVERIFY(w.autostartCheck->isChecked());
    w.autostartCheck->setChecked(false);
    QVERIFY(!QFileInfo::exists(path()));
    w.codeEdit->setText(QString::fromLatin1(AgentDesk::kCode));
    w.doRegister();
    QTRY_COMPARE_WITH_TIMEOUT(w.pages->currentIndex(), 1, kWaitMs);
    QCOMPARE(AgentDesk::readFile(path()), AutostartEntry::content(AutostartEntry::programPath()));
    QVERIFY(w.autostartCheck->isChecked());
    w.signaling->close();
}

// The failed removal is logged, and the box and the folder both stay.
void TestAgentAutostart::failedRemovalKeepsTheBoxTicked() {
    // A folder with something in it where the entry should be cannot be removed.
    QVERIFY(QDir().mkpath(path()));
    QVERIFY(writeFile(path() + QStringLiteral("/keep"), "x"));
    AgentWindow w;
    QVERIFY(w.autostartCheck->isChecked());
    w.autostartCheck->setChecked(false);
    QVERIFY(
        logText().endsWith(QStringLiteral("⚠ 关闭开机自启失败: ") + path() + QLatin1Char('\n')));
    QVERIFY(w.autostartCheck->isChecked());
    QVERIFY(QFileInfo(path()).isDir());
}

// A 16 KiB tmpfs over the entry's folder: the first entry fits, and a filler then uses up the
// rest. The second write must fail, be logged, keep the first entry byte for byte, keep the box
// ticked, and leave no other file behind, hidden ones included.
void TestAgentAutostart::fullDiskKeepsThePreviousEntry() {
    if (!privateMounts_)
        QSKIP("mounting a small tmpfs needs root (CAP_SYS_ADMIN) for a private mount namespace");
    QVERIFY(QDir().mkpath(folder()));
    QVERIFY(mount("tmpfs", QFile::encodeName(folder()).constData(), "tmpfs", 0, "size=16k") == 0);
    mounted_ = folder();
    AgentWindow w;
    {
        AppImage appImage(QStringLiteral("/opt/first/agent"));
        w.setAutostart(true);
    }
    const QByteArray first = AgentDesk::readFile(path());
    QVERIFY(first.contains("/opt/first/agent"));
    {
        // Fill what is left of the file system, down to its last bytes.
        QFile filler(folder() + QStringLiteral("/filler"));
        QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(256, 'f');
        // Unbuffered makes each 256-byte write reach the file system, so the loop ends at the
        // first short or failed write.
        while (filler.write(block) == block.size()) {
        }
    }
    AppImage appImage(QStringLiteral("/opt/second/agent"));
    w.setAutostart(true);
    QVERIFY2(logText().endsWith(QStringLiteral("⚠ 写开机自启失败: ") + path() + QLatin1Char('\n')),
             qPrintable(logText().right(300)));
    QCOMPARE(AgentDesk::readFile(path()), first);
    QVERIFY(w.autostartCheck->isChecked());
    QCOMPARE(QDir(folder()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             (QStringList{"filler", "vexora-nb-agent.desktop"}));
}

// With a plain file where the folder should be, the write fails. The box is left unticked and the
// file keeps its content.
void TestAgentAutostart::folderThatIsAFileLeavesTheBoxUnticked() {
    QDir(folder()).removeRecursively();
    QVERIFY(writeFile(folder(), "not a folder"));
    AgentWindow w;
    w.autostartCheck->setChecked(true);
    QVERIFY(logText().endsWith(QStringLiteral("⚠ 写开机自启失败: ") + path() + QLatin1Char('\n')));
    QVERIFY(!QFileInfo::exists(path()));
    QVERIFY(!w.autostartCheck->isChecked());
    QCOMPARE(AgentDesk::readFile(folder()), QByteArray("not a folder"));
}

VEXORA_TEST_GUI_MAIN(TestAgentAutostart)
#include "tst_AgentAutostart.moc"
