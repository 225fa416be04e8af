// The normal run of both programs on a private X desktop (Xvfb and openbox):
// single-instance lock, start banner, style sheet, and the end of the run when
// the window is closed through the window manager.
#include "tests/app/ProgramRun.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/TestEnv.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>
#include <QThread>

#include <csignal>

#include <unistd.h>

using namespace vexora::test;
using Role = ProgramRun::Role;

Q_DECLARE_METATYPE(ProgramRun::Role)

namespace {

constexpr int kWaitMs = 60000;

QString dataFile(const TestEnv& env, const QString& name) {
    return env.configHome() + QStringLiteral("/VexoraNetBar/") + name;
}

QString logName(Role role) {
    return role == Role::Controller ? QStringLiteral("ctl.log") : QStringLiteral("agent.log");
}

QString lockName(Role role) {
    return role == Role::Controller ? QStringLiteral("ctl.lock") : QStringLiteral("agent.lock");
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int bannerCount(const QByteArray& log, Role role) {
    const QRegularExpression banner(
        QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] ==== "
                       "Vexora远程控制·企业版 %1 v1\\.5\\.15 \\(linux\\) 启动 ====$")
            .arg(role == Role::Controller ? QStringLiteral("控制端") : QStringLiteral("被控端")));
    int n = 0;
    for (const QString& line : QString::fromUtf8(log).split(QLatin1Char('\n')))
        n += banner.match(line).hasMatch() ? 1 : 0;
    return n;
}

// The visible top-level window of process `pid`; empty until it is mapped.
QString visibleWindowOf(qint64 pid) {
    QProcess p;
    p.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                        QStringLiteral("--pid"), QString::number(pid)});
    if (!p.waitForFinished(30000))
        return {};
    return QString::fromLatin1(p.readAllStandardOutput()).split(QLatin1Char('\n')).value(0);
}

QString waitForWindow(qint64 pid) {
    QDeadlineTimer deadline(kWaitMs);
    QString id;
    while ((id = visibleWindowOf(pid)).isEmpty() && !deadline.hasExpired())
        QThread::msleep(100);
    return id;
}

bool waitForNoWindow(qint64 pid) {
    QDeadlineTimer deadline(kWaitMs);
    while (!visibleWindowOf(pid).isEmpty()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(100);
    }
    return true;
}

// Closes the window as a user does: the window manager's close key on the active window.
bool closeWindow(const QString& id) {
    return DesktopFixture::xdotool(
               {QStringLiteral("windowactivate"), QStringLiteral("--sync"), id}) &&
           DesktopFixture::xdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"),
                                    QStringLiteral("alt+F4")});
}

// SIGKILL to the program itself (unshare's child when `inNamespace`), then
// the end of the run: nothing of the program is left afterwards.
bool stopHard(ProgramRun& run, bool inNamespace) {
    if (!inNamespace) {
        run.kill();
        return !run.running();
    }
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(run.pid()));
    const qint64 pid =
        children.open(QIODevice::ReadOnly) ? children.readAll().trimmed().toLongLong() : 0;
    return pid > 0 && ::kill(pid_t(pid), SIGKILL) == 0 && run.finish(kWaitMs);
}

QString expectedWindowLine(Role role) {
    QFile qss(qEnvironmentVariable("VEXORA_SOURCE_DIR") + QStringLiteral("/resources/styles.qss"));
    if (!qss.open(QIODevice::ReadOnly))
        return QStringLiteral("(style sheet source missing)");
    const QByteArray sha =
        QCryptographicHash::hash(qss.readAll(), QCryptographicHash::Sha1).toHex();
    return QStringLiteral("window up: %1 styleSheet=%2 quitOnLastWindowClosed=%3")
        .arg(role == Role::Controller ? QStringLiteral("Vexora企业版控制端")
                                      : QStringLiteral("Vexora企业版被控端"),
             QString::fromLatin1(sha),
             role == Role::Controller ? QStringLiteral("1") : QStringLiteral("0"));
}

}  // namespace

class NormalRun : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void startBannerAndStyleSheet_data();
    void startBannerAndStyleSheet();
    void qtStandardTextsAreChinese_data();
    void qtStandardTextsAreChinese();
    void closingTheWindow_data();
    void closingTheWindow();
    void secondInstanceGivesWay_data();
    void secondInstanceGivesWay();
    void agentBesideController();
    void startsAfterKill_data();
    void startsAfterKill();
    void notTheSelfTest_data();
    void notTheSelfTest();
    void logThatCannotBeOpened();
};

void NormalRun::initTestCase() {
    QVERIFY(QFileInfo::exists(ProgramRun::path(Role::Controller)));
    QVERIFY(QFileInfo::exists(ProgramRun::path(Role::Agent)));
}

void NormalRun::startBannerAndStyleSheet_data() {
    QTest::addColumn<Role>("role");
    QTest::newRow("controller") << Role::Controller;
    QTest::newRow("agent") << Role::Agent;
}

void NormalRun::startBannerAndStyleSheet() {
    QFETCH(Role, role);
    TestEnv env;
    ProgramRun run;
    QVERIFY(run.start(role, {}));
    // The window reports the application's style sheet (the resource, byte for
    // byte) and whether closing the last window ends the program.
    QCOMPARE(run.waitForLine(QStringLiteral("window up: ")), expectedWindowLine(role));
    QVERIFY(!waitForWindow(run.pid()).isEmpty());
    DesktopFixture::screenshot(QStringLiteral("up-") + QTest::currentDataTag());
    const QByteArray log = readFile(dataFile(env, logName(role)));
    QCOMPARE(bannerCount(log, role), 1);
    QVERIFY2(log.startsWith('['), log.constData());
    QVERIFY(QFileInfo::exists(dataFile(env, lockName(role))));
    QVERIFY2(!run.err().contains(QStringLiteral("Could not parse")), qPrintable(run.err()));
}

void NormalRun::qtStandardTextsAreChinese_data() {
    startBannerAndStyleSheet_data();
}

// Qt's own buttons and dialogs beside the programs' Chinese texts: the question
// box's Yes and No, a button box's OK, Cancel and Close, and the file picker's and
// the file browser's column headers, read back from those widgets in the program
// (whatever the system locale: the test runs in C.UTF-8).
void NormalRun::qtStandardTextsAreChinese() {
    QFETCH(Role, role);
    TestEnv env;
    ProgramRun run;
    QVERIFY(run.start(role, {}));
    QVERIFY(!run.waitForLine(QStringLiteral("window up: ")).isEmpty());
    QCOMPARE(run.waitForLine(QStringLiteral("qt texts: ")),
             QStringLiteral("qt texts: 是(&Y)|否(&N)|确定|取消|关闭|名称|体积|类型|修改日期"));
}

void NormalRun::closingTheWindow_data() {
    QTest::addColumn<Role>("role");
    QTest::addColumn<bool>("ends");
    QTest::newRow("controller ends") << Role::Controller << true;
    QTest::newRow("enrolled agent stays") << Role::Agent << false;
}

void NormalRun::closingTheWindow() {
    QFETCH(Role, role);
    QFETCH(bool, ends);
    TestEnv env;
    if (role == Role::Agent) {
        // Only an enrolled agent hides on close; before enrolment closing quits.
        const QString dir = QFileInfo(dataFile(env, QStringLiteral("agent.ini"))).path();
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QSettings ini(dataFile(env, QStringLiteral("agent.ini")), QSettings::IniFormat);
        ini.setValue("Agent/DeviceId", "123456789");
        ini.setValue("Agent/DeviceToken", "dt-normal-run");
        ini.setValue("Agent/WsUrl", "wss://127.0.0.1:9/ws");
    }
    ProgramRun run;
    QVERIFY(run.start(role, {}));
    QVERIFY(!run.waitForLine(QStringLiteral("window up: ")).isEmpty());
    const QString id = waitForWindow(run.pid());
    QVERIFY(!id.isEmpty());
    DesktopFixture::screenshot(QStringLiteral("before-close-") + QTest::currentDataTag());
    QVERIFY(closeWindow(id));
    DesktopFixture::screenshot(QStringLiteral("closed-") + QTest::currentDataTag());
    if (ends) {
        QVERIFY(run.finish(kWaitMs));
        QVERIFY(run.exitedNormally());
        QCOMPARE(run.exitCode(), 0);
        // The lock went with the window: the next start is the only instance.
        QVERIFY(!QFileInfo::exists(dataFile(env, lockName(role))));
        ProgramRun next;
        QVERIFY(next.start(role, {}));
        QVERIFY(!next.waitForLine(QStringLiteral("window up: ")).isEmpty());
        return;
    }
    QVERIFY(waitForNoWindow(run.pid()));
    // A short real wait: a program that quit with its last window would be gone by now.
    QVERIFY(!run.finish(2000));
    ProgramRun second;
    QVERIFY(second.start(role, {}));
    QVERIFY(second.finish());
    QVERIFY2(second.err().endsWith(QStringLiteral("已有一个实例在运行,退出。\n")),
             qPrintable(second.err()));
    QVERIFY(run.running());
}

void NormalRun::secondInstanceGivesWay_data() {
    QTest::addColumn<Role>("role");
    QTest::newRow("controller") << Role::Controller;
    QTest::newRow("agent") << Role::Agent;
}

void NormalRun::secondInstanceGivesWay() {
    QFETCH(Role, role);
    TestEnv env;
    ProgramRun first;
    QVERIFY(first.start(role, {}));
    QVERIFY(!first.waitForLine(QStringLiteral("window up: ")).isEmpty());
    const QByteArray log = readFile(dataFile(env, logName(role)));
    QVERIFY(!log.isEmpty());

    ProgramRun second;
    QVERIFY(second.start(role, {QStringLiteral("--minimized")}));
    QVERIFY(second.finish());
    QVERIFY(second.exitedNormally());
    QCOMPARE(second.exitCode(), 0);
    QVERIFY2(second.err().endsWith(QStringLiteral("已有一个实例在运行,退出。\n")),
             qPrintable(second.err()));
    QCOMPARE(second.out(), QString());
    QCOMPARE(readFile(dataFile(env, logName(role))), log);
    QVERIFY(first.running());
}

void NormalRun::agentBesideController() {
    TestEnv env;
    ProgramRun controller;
    QVERIFY(controller.start(Role::Controller, {}));
    QVERIFY(!controller.waitForLine(QStringLiteral("window up: ")).isEmpty());
    ProgramRun agent;
    QVERIFY(agent.start(Role::Agent, {}));
    QCOMPARE(agent.waitForLine(QStringLiteral("window up: ")), expectedWindowLine(Role::Agent));
    QCOMPARE(bannerCount(readFile(dataFile(env, logName(Role::Controller))), Role::Controller), 1);
    QCOMPARE(bannerCount(readFile(dataFile(env, logName(Role::Agent))), Role::Agent), 1);
    QCOMPARE(bannerCount(readFile(dataFile(env, logName(Role::Controller))), Role::Agent), 0);
    QVERIFY(controller.running());
}

void NormalRun::startsAfterKill_data() {
    QTest::addColumn<Role>("role");
    QTest::addColumn<bool>("sameId");  // each run the first process of a namespace of its own
    QTest::newRow("controller") << Role::Controller << false;
    QTest::newRow("agent") << Role::Agent << false;
    QTest::newRow("controller, same process id") << Role::Controller << true;
    QTest::newRow("agent, same process id") << Role::Agent << true;
}

// A killed instance leaves its lock file behind, and the kernel's lock on it
// went with the process, so the next start takes it: also when that start has
// the id that the file names, as every start in a process-id namespace of its
// own has.
void NormalRun::startsAfterKill() {
    QFETCH(Role, role);
    QFETCH(bool, sameId);
    TestEnv env;
    QStringList args;
    QString program = ProgramRun::path(role);
    if (sameId) {
        args = QStringList{"--pid", "--fork", "--mount-proc", "--kill-child", "--", program};
        if (::geteuid() != 0)
            args.prepend(QStringLiteral("--map-root-user"));
        program = QStringLiteral("unshare");
    }
    {
        ProgramRun first;
        QVERIFY(first.start(program, args));
        const bool up = !first.waitForLine(QStringLiteral("window up: ")).isEmpty();
        if (!up && sameId && first.err().startsWith(QStringLiteral("unshare:")))
            QSKIP(qPrintable(QStringLiteral("no process-id namespace here: ") + first.err()));
        QVERIFY2(up, qPrintable(first.err()));
        QVERIFY(stopHard(first, sameId));
        // unshare reports its child's end by a status of its own.
        QVERIFY(sameId || !first.exitedNormally());
    }
    const QByteArray left = readFile(dataFile(env, lockName(role)));
    QVERIFY(!left.isEmpty());
    if (sameId)
        QCOMPARE(left.split('\n').value(0), QByteArray("1"));
    ProgramRun next;
    QVERIFY(next.start(program, args));
    QVERIFY2(!next.waitForLine(QStringLiteral("window up: ")).isEmpty(), qPrintable(next.err()));
    QCOMPARE(bannerCount(readFile(dataFile(env, logName(role))), role), 2);
    // The file names the new holder.
    QCOMPARE(readFile(dataFile(env, lockName(role))).split('\n').value(0),
             sameId ? QByteArray("1") : QByteArray::number(next.pid()));
}

void NormalRun::notTheSelfTest_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("--selftest=1") << QStringList{"--selftest=1"};
    QTest::newRow("upper case") << QStringList{"--SELFTEST"};
    QTest::newRow("longer name") << QStringList{"--selftest-network"};
    QTest::newRow("without dashes") << QStringList{"selftest"};
}

void NormalRun::notTheSelfTest() {
    QFETCH(QStringList, args);
    TestEnv env;
    ProgramRun run;
    QVERIFY(run.start(Role::Controller, args));
    QCOMPARE(run.waitForLine(QStringLiteral("window up: ")), expectedWindowLine(Role::Controller));
    QVERIFY(!run.out().contains(QStringLiteral("自检")));
    QCOMPARE(bannerCount(readFile(dataFile(env, logName(Role::Controller))), Role::Controller), 1);
}

// A folder where the log file belongs: the banner goes to standard error and
// the program runs on.
void NormalRun::logThatCannotBeOpened() {
    TestEnv env;
    QVERIFY(QDir().mkpath(dataFile(env, logName(Role::Agent))));
    ProgramRun run;
    QVERIFY(run.start(Role::Agent, {}));
    QCOMPARE(run.waitForLine(QStringLiteral("window up: ")), expectedWindowLine(Role::Agent));
    QCOMPARE(bannerCount(run.err().toUtf8(), Role::Agent), 1);
}

VEXORA_TEST_DESKTOP_MAIN(NormalRun)
#include "tst_NormalRun.moc"
