/*
 * Installs the released bundle into a fresh Debian root and inspects the result from inside. Every
 * step goes through the script named by VEXORA_CLEAN_ROOT, using its probe, prepare and run
 * actions. initTestCase does the whole install once and keeps the worker's result in install_. The
 * other tests only read that result or query the root afterwards, so they rely on initTestCase
 * having run to the end. Everything needs root, and the case is skipped when the probe fails.
 */
#include "tests/installer/worker/StubSystem.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using vexora::test::ProcessRun;
using vexora::test::StubSystem;

namespace {

// Downloads and the root made from them stay here between runs on one machine.
const QString kCache = QStringLiteral("/var/cache/vexora-mmdebstrap");
// The desktop account made inside the root, where the bundle is copied, and a 20-minute limit
// (1,200,000 ms) for creating the root, apt-get update and the install.
const QString kAccount = QStringLiteral("vxdesk");
const QString kBundle = QStringLiteral("/opt/vexora-setup");
const int kLongMs = 20 * 60 * 1000;

// Keeps only the worker's protocol lines, those starting with VEXORA_ plus PAYLOAD_VERIFIED,
// dropping all other output between them.
QStringList protocolLines(const QByteArray& out) {
    QStringList lines;
    for (const QByteArray& line : out.split('\n'))
        if (line.startsWith("VEXORA_") || line == "PAYLOAD_VERIFIED")
            lines << QString::fromUtf8(line);
    return lines;
}

}  // namespace

// The built release installed into a clean Debian 12 root made by mmdebstrap, as on
// a computer that has never seen the system: the bundle's worker pulls the packages'
// dependencies from the Debian mirror, then the desktop account runs both programs'
// self-tests and the input check. The root has no /dev/uinput, so the input
// permission stays pending.
class ReleaseCleanRootTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void installPrintsStagesAndResult();
    void installedPackages_data();
    void installedPackages();
    void selfTestAsTheAccount_data();
    void selfTestAsTheAccount();
    void inputCheckFindsNoDevice();

private:
    // Runs a command inside the root; the default limit is two minutes.
    ProcessRun inRoot(const QStringList& command, int timeoutMs = 120000) const;
    ProcessRun asAccount(const QString& program, const QStringList& args) const;

    QString script_ = qEnvironmentVariable("VEXORA_CLEAN_ROOT");
    QTemporaryDir dir_{QStringLiteral("/var/tmp/vexora-clean-root-XXXXXX")};
    QString root_;
    // The worker's exit code and output from initTestCase, checked by
    // installPrintsStagesAndResult.
    ProcessRun install_;
};

// Prefixes the command with the script's run action, the cache and the root, and passes the
// current environment and the timeout to StubSystem::run.
ProcessRun ReleaseCleanRootTest::inRoot(const QStringList& command, int timeoutMs) const {
    return StubSystem::run(script_, QStringList{"run", kCache, root_} + command,
                           QProcessEnvironment::systemEnvironment(), QString(), timeoutMs);
}

ProcessRun ReleaseCleanRootTest::asAccount(const QString& program, const QStringList& args) const {
    // runuser switches to the account; env -i then clears the environment, so the program sees
    // only the account's home, a UTF-8 C locale and a minimal PATH.
    return inRoot(QStringList{"runuser", "-u", kAccount, "--", "env", "-i",
                              "HOME=/home/" + kAccount, "LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin",
                              program} +
                  args);
}

void ReleaseCleanRootTest::initTestCase() {
    if (::geteuid() != 0)
        QSKIP("needs root: mmdebstrap and chroot");
    QVERIFY(dir_.isValid());
    QVERIFY(QFileInfo(script_).isExecutable());
    const ProcessRun probe = StubSystem::run(script_, {"probe"});
    if (probe.code != 0)
        QSKIP(
            qPrintable("the Debian mirror is unreachable, so the clean-root install did not "
                       "run: " +
                       QString::fromUtf8(probe.err.trimmed().split('\n').last())));

    QElapsedTimer clock;
    clock.start();
    root_ = dir_.filePath("root");
    const ProcessRun prepare =
        StubSystem::run(script_, {"prepare", kCache, root_},
                        QProcessEnvironment::systemEnvironment(), QString(), kLongMs);
    if (prepare.code != 0)
        qWarning().noquote() << "mmdebstrap:" << QString::fromUtf8(prepare.err.right(6000));
    QVERIFY2(prepare.code == 0, "the clean root could not be made");
    qInfo("clean root ready after %lld s", clock.elapsed() / 1000);

    const QString bundle = qEnvironmentVariable("VEXORA_RELEASE_BUNDLE");
    // cp -a keeps the bundle's modes, so its programs stay executable inside the root.
    QCOMPARE(StubSystem::run("cp", {"-a", bundle, root_ + kBundle}).code, 0);
    const ProcessRun account =
        inRoot({"useradd", "--create-home", "--shell", "/bin/bash", kAccount});
    QVERIFY2(account.code == 0, account.err.constData());
    // The lists kept in the cached root may be older than the mirror's files.
    const ProcessRun update = inRoot({"apt-get", "update", "-q"}, kLongMs);
    QVERIFY2(update.code == 0, update.err.constData());

    // The install's exit code is not checked here; a failed install is reported by
    // installPrintsStagesAndResult, and the queries that follow fail on their own.
    install_ = inRoot({kBundle + "/bin/vexora-install-worker", "--install", kBundle + "/payload",
                       "--user", kAccount},
                      kLongMs);
    qInfo("installed after %lld s", clock.elapsed() / 1000);
}

void ReleaseCleanRootTest::installPrintsStagesAndResult() {
    // Exit code 2 is the input-pending result that the missing /dev/uinput forces. On failure, the
    // tails of both streams are shown.
    QVERIFY2(install_.code == 2, (install_.out.right(4000) + install_.err.right(2000)).constData());
    QCOMPARE(protocolLines(install_.out),
             QStringList({"VEXORA_STAGE:verify", "VEXORA_STAGE:packages",
                          "VEXORA_STAGE:permissions", "VEXORA_RESULT:input-pending"}));
    // Error lines from the worker would appear on stderr, so no VEXORA_ERROR may be found there.
    QVERIFY2(!install_.err.contains("VEXORA_ERROR"), install_.err.constData());
}

void ReleaseCleanRootTest::installedPackages_data() {
    QTest::addColumn<QString>("package");
    QTest::newRow("enterprise") << "vexora-enterprise";
    QTest::newRow("input") << "vexora-input-permissions";
    // The enterprise package only recommends libopenh264-7, so finding it installed shows that
    // recommendations were pulled in too.
    QTest::newRow("recommended codec") << "libopenh264-7";
}

void ReleaseCleanRootTest::installedPackages() {
    QFETCH(QString, package);
    const ProcessRun r = inRoot({"dpkg-query", "-W", "-f", "${Status}", package});
    // The format prints only the Status field with no newline, so the comparison is exact.
    QCOMPARE(r.out, QByteArray("install ok installed"));
}

void ReleaseCleanRootTest::selfTestAsTheAccount_data() {
    QTest::addColumn<QString>("program");
    QTest::newRow("controller") << "/usr/bin/vexora-nb-ctl";
    QTest::newRow("agent") << "/usr/bin/vexora-nb-agent";
}

// Every check passes, the codec checks among them: the recommended OpenH264 came too.
void ReleaseCleanRootTest::selfTestAsTheAccount() {
    QFETCH(QString, program);
    const ProcessRun r = asAccount(program, {"--selftest"});
    const QString out = QString::fromUtf8(r.out);
    QVERIFY2(r.code == 0, qPrintable(out + QString::fromUtf8(r.err)));
    // The summary line and the two codec checks must appear verbatim, and no check may be skipped
    // or failed.
    QVERIFY2(out.contains("自检通过(0 项失败)\n"), qPrintable(out));
    QVERIFY2(out.contains("[ OK ] OpenH264 编码") && out.contains("[ OK ] 带 SEI 的帧可解码"),
             qPrintable(out));
    QVERIFY2(!out.contains("[SKIP]") && !out.contains("[FAIL]"), qPrintable(out));
}

void ReleaseCleanRootTest::inputCheckFindsNoDevice() {
    const ProcessRun r = asAccount("/usr/bin/vexora-input-check", {});
    // 10 is the check program's code for a missing device, even when run as the account itself.
    QCOMPARE(r.code, 10);
}

VEXORA_TEST_MAIN(ReleaseCleanRootTest)
#include "tst_ReleaseCleanRoot.moc"
