/*
 * Tests the process-wide setup in core/App.h: command-line parsing into API and server overrides
 * and a start-minimized flag, code normalization, the settings and log file names for each role
 * with their owner-only permissions, and how a settings sync reports a disk that will not take the
 * write. Most tests call initApp in this process and then read the accessors. filesPerRole instead
 * runs a separate probe process with its role set in the environment and checks the JSON object
 * that runProbe returns. The sync test needs root because it mounts a tiny tmpfs over the data
 * folder inside a private mount namespace.
 */
#include "core/App.h"
#include "tests/core/ProbeRunner.h"
#include "tests/support/FileMode.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace vexora;

// QTest runs each private slot in declaration order, and a slot ending in _data supplies the rows
// for the slot of the same name.
class AppTest : public QObject {
    Q_OBJECT
private slots:
    void commandLine_data();
    void commandLine();
    void normalizeCode_data();
    void normalizeCode();
    void filesPerRole_data();
    void filesPerRole();
    void settingsStayPrivateAfterRewrite();
    void syncSaysWhatTheDiskDidNotTake_data();
    void syncSaysWhatTheDiskDidNotTake();
    void dataDirComputedOnce();
};

// The rows fix these parsing rules: flag names are exact and case-sensitive, and both "--flag
// value" and "--flag=value" work. A later occurrence overrides an earlier one, and a trailing flag
// with no value keeps the earlier value. The next argument is taken as the value even if it starts
// with dashes. Only the bare word --minimized sets the flag, and unknown flags are ignored.
void AppTest::commandLine_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("api");
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("minimized");

    const QString prog = QStringLiteral("/usr/bin/vexora-nb-ctl");
    QTest::newRow("program path only") << QStringList{prog} << ""
                                       << "" << false;
    QTest::newRow("separate values")
        << QStringList{prog, "--api", "https://a", "--server", "wss://s/ws"} << "https://a"
        << "wss://s/ws" << false;
    QTest::newRow("inline values")
        << QStringList{prog, "--api=https://a", "--server=wss://s"} << "https://a"
        << "wss://s" << false;
    QTest::newRow("empty inline value") << QStringList{prog, "--api="} << ""
                                        << "" << false;
    QTest::newRow("later server wins")
        << QStringList{prog, "--server", "wss://first", "--server=wss://second"} << ""
        << "wss://second" << false;
    QTest::newRow("later api wins, separate after inline")
        << QStringList{prog, "--api=https://one", "--api", "https://two"} << "https://two"
        << "" << false;
    QTest::newRow("flag without value at the end")
        << QStringList{prog, "--api", "https://a", "--api"} << "https://a"
        << "" << false;
    QTest::newRow("server without value at the end") << QStringList{prog, "--server"} << ""
                                                     << "" << false;
    QTest::newRow("value starting with dashes")
        << QStringList{prog, "--api", "--minimized"} << "--minimized"
        << "" << false;
    QTest::newRow("case sensitive")
        << QStringList{prog, "--API", "x", "--Server=y", "--MINIMIZED"} << ""
        << "" << false;
    QTest::newRow("minimized") << QStringList{prog, "--minimized"} << ""
                               << "" << true;
    QTest::newRow("minimized with value ignored") << QStringList{prog, "--minimized=1"} << ""
                                                  << "" << false;
    QTest::newRow("prefix without equals ignored")
        << QStringList{prog, "--apix", "v", "--servers=v"} << ""
        << "" << false;
    QTest::newRow("self-test flags ignored")
        << QStringList{prog, "--selftest", "--selftest-net", "--server=wss://x"} << ""
        << "wss://x" << false;
    // This list has no program path, yet "--minimized" in the first slot still counts, so parsing
    // starts at index 0.
    QTest::newRow("program path examined too") << QStringList{"--minimized"} << ""
                                               << "" << true;
}

void AppTest::commandLine() {
    QFETCH(QStringList, args);
    QFETCH(QString, api);
    QFETCH(QString, server);
    QFETCH(bool, minimized);
    // Role 1 is the controller role, as the filesPerRole rows show, so appRole must echo it and
    // isAgent must be false.
    initApp(1, args);
    QCOMPARE(apiOverride(), api);
    QCOMPARE(serverOverride(), server);
    QCOMPARE(startMinimized(), minimized);
    QCOMPARE(appRole(), 1);
    QVERIFY(!isAgent());
}

// Each row shows that the result is upper-cased and that the ASCII blanks space, tab, LF, CR, VT
// and FF are removed. U+3000 is not one of those blanks and is kept. No length is enforced, so a
// one-letter input simply becomes upper case.
void AppTest::normalizeCode_data() {
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("lower case with blanks") << "ab12 cd34 ef"
                                            << "AB12CD34EF";
    QTest::newRow("tab, line break, cr, vt, ff") << "ab\t12\ncd\r34\vef\f"
                                                 << "AB12CD34EF";
    QTest::newRow("already normal") << "AB12CD34EF"
                                    << "AB12CD34EF";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("only blanks") << " \t\n "
                                 << "";
    QTest::newRow("ideographic space kept")
        << QString::fromUtf8("ab\u3000cd") << QString::fromUtf8("AB\u3000CD");
    QTest::newRow("no length check") << "x"
                                     << "X";
}

void AppTest::normalizeCode() {
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(vexora::normalizeCode(in), out);
}

void AppTest::filesPerRole_data() {
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("ini");
    QTest::addColumn<QString>("log");
    QTest::newRow("agent") << 0 << "agent.ini"
                           << "agent.log";
    QTest::newRow("controller") << 1 << "ctl.ini"
                                << "ctl.log";
}

void AppTest::filesPerRole() {
    QFETCH(int, role);
    QFETCH(QString, ini);
    QFETCH(QString, log);
    test::TestEnv env;  // a fresh configuration folder for this process
    auto penv = QProcessEnvironment::systemEnvironment();
    // The role reaches the probe only through this variable. The rest of the probe's environment
    // is this process's environment, which includes the fresh configuration folder.
    penv.insert(QStringLiteral("VEXORA_PROBE_ROLE"), QString::number(role));
    const QJsonObject r = test::runProbe(test::probePath(), {}, penv);
    // An empty object means the probe gave no report, and every check below it would be
    // meaningless.
    QVERIFY(!r.isEmpty());
    const QString dir = env.configHome() + QStringLiteral("/VexoraNetBar");
    QCOMPARE(r["isAgent"].toBool(), role == 0);
    QCOMPARE(r["dataDir"].toString(), dir);
    QCOMPARE(r["settingsFile"].toString(), dir + '/' + ini);
    QCOMPARE(r["logFile"].toString(), dir + '/' + log);
    // These are octal modes: the folder is accessible only by its owner (0700), and the files are
    // read/write for the owner only (0600).
    QCOMPARE(r["dataDirMode"].toInt(), 0700);
    QCOMPARE(r["settingsMode"].toInt(), 0600);
    QCOMPARE(r["logMode"].toInt(), 0600);
    // Still private after the process exited and Qt wrote the settings again.
    QCOMPARE(test::fileMode(dir + '/' + ini), 0600);
    QFile f(dir + '/' + ini);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The probe's key must really be in the file, which shows the file was written and not just
    // created empty.
    QVERIFY(f.readAll().contains("Key=value"));
}

void AppTest::settingsStayPrivateAfterRewrite() {
    // The process settings object is created here, in this process's TestEnv.
    initApp(0, {});
    QSettings& s = settings();
    s.setValue(QStringLiteral("Agent/DeviceToken"), QStringLiteral("secret"));
    syncSettings();
    // The first sync creates the file, and it must already be owner-only.
    QCOMPARE(test::fileMode(s.fileName()), 0600);
    // Someone widened the mode; the next sync restores it.
    QFile::setPermissions(s.fileName(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    s.setValue(QStringLiteral("Agent/DeviceToken"), QStringLiteral("secret2"));
    syncSettings();
    QCOMPARE(test::fileMode(s.fileName()), 0600);
}

void AppTest::syncSaysWhatTheDiskDidNotTake_data() {
    QTest::addColumn<QString>("fault");  // "full", "read-only", "" (the control)
    QTest::addColumn<bool>("garbage");   // the file on disk cannot be parsed
    QTest::addColumn<QString>("cause");
    // The cause is a prefix that the reported reason must start with. It is empty and unchecked
    // for the writable rows.
    QTest::newRow("full disk") << "full" << false << "磁盘已满";
    QTest::newRow("full disk with an unreadable file") << "full" << true << "磁盘已满";
    QTest::newRow("read-only") << "read-only" << false << "文件系统只读";
    QTest::newRow("writable") << "" << false << "";
    QTest::newRow("writable with an unreadable file") << "" << true << "";
}

// A small tmpfs over the data folder, in a mount namespace of this thread's
// own: a sync that the disk does not take says so and why, keeps the values in
// memory, and the next sync once the disk has room writes them all.
void AppTest::syncSaysWhatTheDiskDidNotTake() {
    QFETCH(QString, fault);
    QFETCH(bool, garbage);
    QFETCH(QString, cause);
    if (::geteuid() != 0)
        QSKIP("a full or read-only tmpfs in a private mount namespace needs root");
    // Because the variable is static, unshare and the recursive private remount of / run only once
    // for all rows. MS_PRIVATE keeps the tmpfs mounts below from propagating outside this
    // namespace.
    static const bool privateMounts =
        unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    QVERIFY(privateMounts);
    initApp(0, {});
    const QString dir = dataDir();
    QVERIFY(QDir().mkpath(dir));
    const QByteArray where = QFile::encodeName(dir);
    // The 64 KiB tmpfs hides whatever the real folder holds, so each row starts on an empty
    // filesystem. The lazy unmount at the end of each row takes it away again.
    QVERIFY(mount("tmpfs", where.constData(), "tmpfs", 0, "size=64k") == 0);
    const QString ini = settings().fileName();
    const QString fill = dir + QStringLiteral("/fill");
    // The unparseable bytes go into the ini before any fault is set up, so the sync must cope with
    // a file it cannot read back.
    if (garbage) {
        QFile f(ini);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[[[\xff\xfe=\n=\x01\n");
    }
    if (fault == QLatin1String("full")) {
        QFile f(fill);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'x');
        // The loop writes 4096-byte blocks until a short write happens. Unbuffered mode makes each
        // write reach the tmpfs, so a short return really means the disk is out of room.
        while (f.write(block) == block.size()) {
        }
    } else if (fault == QLatin1String("read-only")) {
        // The remount keeps the tmpfs contents but refuses any further writes.
        QVERIFY(mount("tmpfs", where.constData(), nullptr, MS_REMOUNT | MS_RDONLY, "size=64k") ==
                0);
    }
    // The row's data tag is used as the value, so each row writes a distinct value that the final
    // cat check can look for.
    const QString value = QString::fromLatin1(QTest::currentDataTag());
    settings().setValue(QStringLiteral("Probe/Row"), value);
    QString why;
    const bool saved = syncSettings(&why);
    if (fault.isEmpty()) {
        QVERIFY2(saved, qPrintable(why));
        QVERIFY(why.isEmpty());
    } else {
        // A failed sync must return false and give a reason that starts with the expected cause.
        // settingsWriteProblem must keep that same text, and the new value must still be readable
        // from memory.
        QVERIFY(!saved);
        QVERIFY2(why.startsWith(cause), qPrintable(why));
        QCOMPARE(settingsWriteProblem(), why);
        QCOMPARE(settings().value("Probe/Row").toString(), value);
        // Tried again, still no room: still false.
        QVERIFY(!syncSettings());
        // Deleting the filler frees space, or the remount makes the tmpfs writable again. After
        // that, one sync must succeed and write the pending value.
        QFile::remove(fill);
        if (fault == QLatin1String("read-only"))
            QVERIFY(mount("tmpfs", where.constData(), nullptr, MS_REMOUNT, "size=64k") == 0);
        QVERIFY(syncSettings(&why));
    }
    // Read by a process of its own: this one's objects share what is pending.
    QProcess cat;
    cat.start(QStringLiteral("cat"), {ini});
    QVERIFY(cat.waitForFinished());
    QVERIFY2(cat.readAllStandardOutput().contains("Row=" + value.toUtf8()), qPrintable(ini));
    // MNT_DETACH unmounts even if something still holds the folder open, and it leaves the next
    // row free to mount a fresh tmpfs at the same path.
    QVERIFY(umount2(where.constData(), MNT_DETACH) == 0);
}

// dataDir must return the same path after the folder is deleted, and must not create the folder
// again. This shows that both the path and the folder creation happen only once per process.
void AppTest::dataDirComputedOnce() {
    const QString first = dataDir();
    QVERIFY(QFileInfo(first).isDir());
    QVERIFY(first.endsWith(QStringLiteral("/VexoraNetBar")));
    QVERIFY(QDir(first).removeRecursively());
    QCOMPARE(dataDir(), first);
    QVERIFY(!QFileInfo::exists(first));
}

VEXORA_TEST_MAIN(AppTest)
#include "tst_App.moc"
