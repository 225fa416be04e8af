/*
 * Checks the built input-permission .deb named by VEXORA_INPUT_DEB. initTestCase extracts it once
 * into a temporary root, and the setup and check programs are later run from that copy. It also
 * records whether the input group already existed. Package fields and the dpkg-deb listing are
 * compared against fixed names, versions, owner, modes and one fixed time. A rebuild through
 * VEXORA_MAKE_DEB must give the same bytes. The setup rows need root and a machine without
 * /dev/uinput. cleanupTestCase removes the account, and removes the group only when it did not
 * exist before initTestCase.
 */
#include "tests/installer/worker/StubSystem.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <unistd.h>

using vexora::test::ProcessRun;
using vexora::test::StubSystem;

namespace {

// The device, group and account the setup program deals with; setup() creates the account when
// absent and cleanupTestCase deletes it.
const QString kDevice = QStringLiteral("/dev/uinput");
const QString kGroup = QStringLiteral("vexora-input");
const QString kAccount = QStringLiteral("vxs-input");

// Gives an empty array when the file cannot be opened, so a missing rebuild fails the comparison
// instead of raising an error.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Asks id for the account's group names, collapses whitespace and looks for the group as a whole
// word among them.
bool inGroup(const QString& account) {
    const ProcessRun r = StubSystem::run("id", {"-nG", account});
    return QString::fromUtf8(r.out).simplified().split(' ').contains(kGroup);
}

}  // namespace

// The input-permission package as the build makes it: its name and fields, owner,
// modes and times of every entry, identical bytes from an unchanged build, and its
// setup and check programs on this machine.
class InputPackageTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void fields();
    void contents();
    void unchangedBuildGivesIdenticalBytes();
    void shlibdepsNamesTheLinkedLibraries_data();
    void shlibdepsNamesTheLinkedLibraries();
    void checkWithoutDevice();
    void setup_data();
    void setup();

private:
    // Taken from the environment; initTestCase fails at once when it does not name an existing
    // file.
    QString deb_ = qEnvironmentVariable("VEXORA_INPUT_DEB");
    // QTemporaryDir removes the directory and everything extracted into it when the test object is
    // destroyed.
    QTemporaryDir dir_{QStringLiteral("/tmp/vexora-input-test-XXXXXX")};
    QString extracted_;
    // Recorded before any test runs so that cleanupTestCase never deletes a group the machine
    // already had.
    bool groupExisted_ = false;
};

void InputPackageTest::initTestCase() {
    QVERIFY2(QFileInfo::exists(deb_), qPrintable(deb_));
    QVERIFY(dir_.isValid());
    extracted_ = dir_.filePath("root");
    QCOMPARE(StubSystem::run("dpkg-deb", {"-x", deb_, extracted_}).code, 0);
    // Makes every extracted file readable and every directory searchable by all users, so the
    // check program still runs after setpriv switches to the account's ids.
    QCOMPARE(StubSystem::run("chmod", {"-R", "a+rX", dir_.path()}).code, 0);
    groupExisted_ = StubSystem::run("getent", {"group", kGroup}).code == 0;
}

void InputPackageTest::cleanupTestCase() {
    // Without root, setup() skips itself and creates nothing, so there is nothing to remove.
    if (::geteuid() != 0)
        return;
    if (StubSystem::run("getent", {"passwd", kAccount}).code == 0)
        StubSystem::run("userdel", {kAccount});
    if (!groupExisted_ && StubSystem::run("getent", {"group", kGroup}).code == 0)
        StubSystem::run("groupdel", {kGroup});
}

void InputPackageTest::fields() {
    QCOMPARE(QFileInfo(deb_).fileName(),
             QStringLiteral("vexora-input-permissions_1.0.0-1~kylinv10_amd64.deb"));
    const ProcessRun r =
        StubSystem::run("dpkg-deb", {"-f", deb_, "Package", "Version", "Architecture"});
    QCOMPARE(r.code, 0);
    QCOMPARE(QString::fromUtf8(r.out), QStringLiteral("Package: vexora-input-permissions\n"
                                                      "Version: 1.0.0-1~kylinv10\n"
                                                      "Architecture: amd64\n"));
}

void InputPackageTest::contents() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TZ", "UTC");
    const ProcessRun r = StubSystem::run("dpkg-deb", {"-c", deb_}, env);
    QCOMPARE(r.code, 0);
    QMap<QString, QString> modes;  // path -> permission string
    // Each listing line splits into six fields: mode, owner/group, size, date, time and path.
    // Setting TZ=UTC makes the date and time come out in UTC rather than the local zone.
    for (const QString& line : QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts)) {
        const QStringList f = line.split(' ', Qt::SkipEmptyParts);
        QCOMPARE(f.size(), 6);
        QCOMPARE(f[1], QStringLiteral("root/root"));
        // Characters 5 and 8 of a mode like "-rwxr-xr-x" are the group and other write bits;
        // neither may be set.
        QVERIFY2(f[0][5] != 'w' && f[0][8] != 'w', qPrintable(line));
        // Every entry carries the same fixed timestamp, independent of when the build ran.
        QCOMPARE(f[3] + ' ' + f[4], QStringLiteral("2025-01-01 00:00"));
        modes.insert(f[5], f[0]);
    }
    QCOMPARE(modes.value("./usr/lib/vexora-input/vexora-input-setup"), QString("-rwxr-xr-x"));
    QCOMPARE(modes.value("./usr/bin/vexora-input-check"), QString("-rwxr-xr-x"));
    QCOMPARE(modes.value("./usr/lib/udev/rules.d/70-vexora-uinput.rules"), QString("-rw-r--r--"));
}

void InputPackageTest::unchangedBuildGivesIdenticalBytes() {
    // The build passes its own builder arguments joined by '|'; the new output path is put in
    // front of them all.
    const QStringList args = qEnvironmentVariable("VEXORA_INPUT_DEB_ARGS").split('|');
    QVERIFY(args.size() > 3);
    const QString again = dir_.filePath("again.deb");
    const ProcessRun r =
        StubSystem::run(qEnvironmentVariable("VEXORA_MAKE_DEB"), QStringList{again} + args);
    QVERIFY2(r.code == 0, r.err.constData());
    QCOMPARE(readAll(again), readAll(deb_));
}

void InputPackageTest::shlibdepsNamesTheLinkedLibraries_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("depends");  // the start of the Depends field; empty: none
    // /bin/true links the C library, so Depends must start with a versioned libc6; /etc/shells is
    // not a program, so no Depends line may remain.
    QTest::newRow("a program linking the C library") << "/bin/true"
                                                     << "libc6 (>= ";
    QTest::newRow("no program at all") << "/etc/shells"
                                       << "";
}

// The package builder's dependency field, as the desktop programs' package uses it.
void InputPackageTest::shlibdepsNamesTheLinkedLibraries() {
    QFETCH(QString, file);
    QFETCH(QString, depends);
    const QString control = dir_.filePath("control");
    QFile c(control);
    QVERIFY(c.open(QIODevice::WriteOnly));
    // Depends is left as the ${shlibs:Depends} substitution for the builder to fill from the
    // packaged file.
    c.write(
        "Package: vexora-shlibdeps-test\nVersion: 1\nArchitecture: amd64\n"
        "Maintainer: tests <tests@vexora.invalid>\nDepends: ${shlibs:Depends}\n"
        "Description: test\n");
    c.close();
    const QString deb = dir_.filePath("shlibdeps.deb");
    const ProcessRun r = StubSystem::run(
        qEnvironmentVariable("VEXORA_MAKE_DEB"),
        {"--shlibdeps", deb, control, "0", "0755:" + file + ":usr/lib/vexora-test/file"});
    QVERIFY2(r.code == 0, r.err.constData());
    const ProcessRun fields = StubSystem::run("dpkg-deb", {"-f", deb});
    QCOMPARE(fields.code, 0);
    // An empty prefix means the substituted field must vanish entirely; otherwise the prefix must
    // follow a newline, so it cannot match inside another field's text.
    if (depends.isEmpty())
        QVERIFY2(!fields.out.contains("Depends:"), fields.out.constData());
    else
        QVERIFY2(fields.out.contains("\nDepends: " + depends.toUtf8()), fields.out.constData());
}

void InputPackageTest::checkWithoutDevice() {
    if (QFileInfo::exists(kDevice))
        QSKIP("this machine has /dev/uinput");
    const ProcessRun r = StubSystem::run(extracted_ + "/usr/bin/vexora-input-check", {});
    // Exit code 10 and this exact line are what the check program gives when the device is absent.
    QCOMPARE(r.code, 10);
    QCOMPARE(r.out, QByteArray("vexora-input-check: /dev/uinput is not available\n"));
}

void InputPackageTest::setup_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    // Missing, empty, misspelled or unknown accounts fail with 1. A real account gives 2, since
    // without the device the permission stays pending. A second run must give the same result.
    QTest::newRow("no arguments") << QStringList{} << 1;
    QTest::newRow("empty user") << QStringList{"--user", ""} << 1;
    QTest::newRow("wrong option") << QStringList{"--users", kAccount} << 1;
    QTest::newRow("unknown account") << QStringList{"--user", "vxs-nobody-here"} << 1;
    QTest::newRow("the account") << QStringList{"--user", kAccount} << 2;
    QTest::newRow("the account again") << QStringList{"--user", kAccount} << 2;
}

// Without /dev/uinput the account is set up and the result is "pending" (2).
void InputPackageTest::setup() {
    QFETCH(QStringList, args);
    QFETCH(int, code);
    // Both skips come before any change to the machine: the account is only created when running
    // as root on a machine with no device.
    if (::geteuid() != 0)
        QSKIP("needs root: adds a group and an account");
    if (QFileInfo::exists(kDevice))
        QSKIP("this machine has /dev/uinput; setting up would change its group");
    // Whichever row runs first creates the account, and later rows reuse it.
    if (StubSystem::run("getent", {"passwd", kAccount}).code != 0)
        QCOMPARE(
            StubSystem::run("useradd", {"--no-create-home", "--shell", "/bin/bash", kAccount}).code,
            0);
    const ProcessRun r =
        StubSystem::run(extracted_ + "/usr/lib/vexora-input/vexora-input-setup", args);
    QCOMPARE(r.code, code);
    if (code == 2) {
        QVERIFY(inGroup(kAccount));
        // The account's own check: still no device.
        const struct passwd* pw = ::getpwnam(kAccount.toUtf8().constData());
        QVERIFY(pw != nullptr);
        const ProcessRun check =
            StubSystem::run("setpriv", {"--reuid=" + QString::number(pw->pw_uid),
                                        "--regid=" + QString::number(pw->pw_gid), "--init-groups",
                                        "--", extracted_ + "/usr/bin/vexora-input-check"});
        QCOMPARE(check.code, 10);
    }
}

VEXORA_TEST_MAIN(InputPackageTest)
#include "tst_InputPackage.moc"
