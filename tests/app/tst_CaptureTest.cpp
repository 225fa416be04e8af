// The capture-test run (VEXORA_CAPTEST) of both programs on real X servers: a
// 24-bit screen of one known colour, a 16-bit screen the capture cannot read,
// and no display at all.
#include "tests/app/ProgramRun.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"
#include "tests/support/XvfbFixture.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

#include <memory>

using namespace vexora::test;
using Role = ProgramRun::Role;

Q_DECLARE_METATYPE(ProgramRun::Role)

namespace {

// Root colour #C08040: bytes B 0x40, G 0x80, R 0xC0 and the server's zero pad
// byte average 96; the blended pointer may move the mean by a little.
constexpr int kRootMean = 96;
constexpr int kPointerSlack = 2;

bool paintRoot(const QString& colour) {
    QProcess p;
    p.start(QStringLiteral("xsetroot"), {QStringLiteral("-solid"), colour});
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QProcessEnvironment captureEnvironment(const QString& value, bool withDisplay) {
    QProcessEnvironment env = ProgramRun::desktopEnvironment();
    env.insert(QStringLiteral("VEXORA_CAPTEST"), value);
    if (!withDisplay)
        env.remove(QStringLiteral("DISPLAY"));
    return env;
}

QStringList stderrLines(const QString& err) {
    return err.split(QLatin1Char('\n'));
}

}  // namespace

class CaptureTestRun : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void runsTwoSeconds_data();
    void runsTwoSeconds();
    void initFails_data();
    void initFails();
    void besideRunningInstance();
};

void CaptureTestRun::initTestCase() {
    QVERIFY(QFileInfo::exists(ProgramRun::path(Role::Controller)));
    QVERIFY(QFileInfo::exists(ProgramRun::path(Role::Agent)));
}

void CaptureTestRun::runsTwoSeconds_data() {
    QTest::addColumn<Role>("role");
    QTest::addColumn<QString>("value");

    QTest::newRow("controller") << Role::Controller << "1";
    QTest::newRow("agent") << Role::Agent << "1";
    QTest::newRow("set but empty") << Role::Controller << "";
}

void CaptureTestRun::runsTwoSeconds() {
    QFETCH(Role, role);
    QFETCH(QString, value);
    TestEnv env;
    XvfbFixture xvfb;
    QVERIFY2(xvfb.start(), qPrintable(xvfb.error()));
    QVERIFY(paintRoot(QStringLiteral("#C08040")));
    ProgramRun run;
    QVERIFY(run.start(role, {}, captureEnvironment(value, true)));
    QVERIFY(run.finish());
    QVERIFY2(run.exitedNormally(), qPrintable(run.err()));
    QCOMPARE(run.exitCode(), 0);
    const QStringList lines = stderrLines(run.err());
    QVERIFY2(lines.contains(QStringLiteral("CAPTEST create=1 init=1 dims=1280x800 diag=[]")),
             qPrintable(run.err()));
    // At 5 frames per second for 2 seconds the fourth frame comes, and only it is shown.
    const QStringList frames = lines.filter(QRegularExpression(QStringLiteral("^CAPTEST frame ")));
    QCOMPARE(frames.size(), 1);
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^CAPTEST frame 1280x800 avgbyte=(\\d+)$"))
            .match(frames.first());
    QVERIFY2(m.hasMatch(), qPrintable(frames.first()));
    QVERIFY2(qAbs(m.captured(1).toInt() - kRootMean) <= kPointerSlack, qPrintable(frames.first()));
    QVERIFY(run.out().isEmpty());
    // No window, no lock and no log: the capture test is not a normal start.
    QCOMPARE(QDir(env.configHome() + QStringLiteral("/VexoraNetBar"))
                 .entryList(QDir::Files | QDir::Hidden),
             QStringList());
}

void CaptureTestRun::initFails_data() {
    QTest::addColumn<Role>("role");
    QTest::addColumn<int>("depth");  // 0: no display
    QTest::addColumn<QString>("expectedLine");

    QTest::newRow("no display, controller")
        << Role::Controller << 0 << "CAPTEST create=1 init=0 dims=0x0 diag=[]";
    QTest::newRow("no display, agent")
        << Role::Agent << 0 << "CAPTEST create=1 init=0 dims=0x0 diag=[]";
    QTest::newRow("16-bit screen")
        << Role::Agent << 16
        << "CAPTEST create=1 init=0 dims=0x0 diag=[X11 capture needs 32 bits per pixel; the "
           "screen has depth 16 with 16 bits per pixel\n]";
}

void CaptureTestRun::initFails() {
    QFETCH(Role, role);
    QFETCH(int, depth);
    QFETCH(QString, expectedLine);
    TestEnv env;
    XvfbFixture xvfb;
    if (depth > 0) {
        XvfbFixture::Options o;
        o.depth = depth;
        QVERIFY2(xvfb.start(o), qPrintable(xvfb.error()));
    }
    ProgramRun run;
    QVERIFY(run.start(role, {}, captureEnvironment(QStringLiteral("1"), depth > 0)));
    QVERIFY(run.finish());
    // Reported and ended with its own status, not aborted by the GUI library.
    QVERIFY2(run.exitedNormally(), qPrintable(run.err()));
    QCOMPARE(run.exitCode(), 2);
    QVERIFY2(run.err().contains(expectedLine + QLatin1Char('\n')), qPrintable(run.err()));
    QVERIFY(!run.err().contains(QStringLiteral("CAPTEST frame")));
}

// The capture test takes no lock, so it runs while the program is open.
void CaptureTestRun::besideRunningInstance() {
    TestEnv env;
    XvfbFixture xvfb;
    QVERIFY2(xvfb.start(), qPrintable(xvfb.error()));
    QVERIFY(paintRoot(QStringLiteral("#C08040")));
    ProgramRun open;
    QVERIFY(open.start(Role::Controller, {}));
    QVERIFY2(!open.waitForLine(QStringLiteral("window up: ")).isEmpty(), qPrintable(open.err()));
    const QString log = env.configHome() + QStringLiteral("/VexoraNetBar/ctl.log");
    QFile logFile(log);
    QVERIFY(logFile.open(QIODevice::ReadOnly));
    const QByteArray before = logFile.readAll();
    logFile.close();

    ProgramRun capture;
    QVERIFY(capture.start(Role::Controller, {}, captureEnvironment(QStringLiteral("1"), true)));
    QVERIFY(capture.finish());
    QCOMPARE(capture.exitCode(), 0);
    const QStringList lines = stderrLines(capture.err());
    QVERIFY2(lines.contains(QStringLiteral("CAPTEST create=1 init=1 dims=1280x800 diag=[]")),
             qPrintable(capture.err()));
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^CAPTEST frame 1280x800 "))).size(),
             1);
    QVERIFY(!capture.err().contains(QStringLiteral("已有一个实例在运行")));
    QVERIFY(open.running());
    QVERIFY(logFile.open(QIODevice::ReadOnly));
    QCOMPARE(logFile.readAll(), before);
}

VEXORA_TEST_MAIN(CaptureTestRun)
#include "tst_CaptureTest.moc"
