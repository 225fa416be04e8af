/*
 * Checks the release the build produced: the two .deb files in VEXORA_PACKAGE_DIR and the bundle
 * in VEXORA_RELEASE_BUNDLE. initTestCase extracts the enterprise package once into a temporary
 * directory. It also picks the account for the payload check. As root it creates a system account
 * unless one exists and remembers to delete it; otherwise it uses the caller's own account.
 * Package fields and listings are read with dpkg-deb, programs with readelf and ldd, and menu
 * entries and icons from the extracted tree. The bundle's worker and the build's worker both check
 * the payload, once intact and once with one flipped byte.
 */
#include "tests/installer/worker/StubSystem.h"
#include "tests/support/TestMain.h"
#include "widgets/Logo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <unistd.h>

using vexora::test::ProcessRun;
using vexora::test::StubSystem;

namespace {

// The file names the build must produce; fields() pairs each with the package name and version its
// control data must carry.
const QString kInputName = QStringLiteral("vexora-input-permissions_1.0.0-1~kylinv10_amd64.deb");
const QString kEnterpriseName = QStringLiteral("vexora-enterprise_1.5.15-1~kylinv10_amd64.deb");
// Made for the payload check when no ordinary account runs the test.
const QString kAccount = QStringLiteral("vxr-release");

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns one control field's value trimmed of its newline; the exit code is not checked, so a
// failure shows up as an empty value.
QString field(const QString& deb, const QString& name) {
    const ProcessRun r = StubSystem::run("dpkg-deb", {"-f", deb, name});
    return QString::fromUtf8(r.out).trimmed();
}

// The mark as drawLogoAt paints it, the way the build's tool paints it.
QImage drawnLogo(int size) {
    // A transparent ARGB32 canvas, so the comparison also covers the alpha of every pixel.
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    vexora::drawLogoAt(&painter, 0, 0, size);
    // Ending the painter before returning ensures all drawing has reached the image.
    painter.end();
    return image;
}

}  // namespace

// The release as the default target builds it: both packages (fields, dependencies
// from the linked libraries, owner, modes and times, contents, identical bytes from
// an unchanged build), the release worker that verifies them, and the bundle.
class ReleasePackagesTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void fields_data();
    void fields();
    void enterpriseDependsOnWhatItLinks();
    void contents_data();
    void contents();
    void programsCarryNoSanitizerRuntime();
    void menuEntries_data();
    void menuEntries();
    void iconsAreTheDrawnMark_data();
    void iconsAreTheDrawnMark();
    void unchangedBuildGivesIdenticalBytes();
    void workersVerifyTheBuiltPackages_data();
    void workersVerifyTheBuiltPackages();
    void bundleLayout();
    void bundleInstallerRunsOnItsOwnQt();

private:
    // Path of a named package file inside the package directory.
    QString deb(const QString& name) const { return packages_ + QLatin1Char('/') + name; }

    QString packages_ = qEnvironmentVariable("VEXORA_PACKAGE_DIR");
    QString bundle_ = qEnvironmentVariable("VEXORA_RELEASE_BUNDLE");
    QTemporaryDir dir_{QStringLiteral("/tmp/vexora-release-test-XXXXXX")};
    // Filled by initTestCase; contents, menu entries, icons and the sanitizer check all read from
    // this tree.
    QString enterprise_;  // the enterprise package, extracted
    // The account the payload check runs as; empty when none could be found, in which case those
    // rows are skipped.
    QString account_;
    bool madeAccount_ = false;
};

void ReleasePackagesTest::initTestCase() {
    QVERIFY(dir_.isValid());
    // Both packages must exist before anything else runs; each missing path is named in the
    // failure.
    for (const QString& name : {kInputName, kEnterpriseName})
        QVERIFY2(QFileInfo::exists(deb(name)), qPrintable(deb(name)));
    enterprise_ = dir_.filePath("enterprise");
    QCOMPARE(StubSystem::run("dpkg-deb", {"-x", deb(kEnterpriseName), enterprise_}).code, 0);

    // The worker takes an ordinary account with a login shell; as root, one of our own,
    // a system account so that the installer tests' account lists running beside us
    // do not see it.
    if (::geteuid() == 0) {
        account_ = kAccount;
        if (StubSystem::run("getent", {"passwd", kAccount}).code != 0) {
            const ProcessRun r = StubSystem::run(
                "useradd", {"--system", "--no-create-home", "--shell", "/bin/bash", kAccount});
            QVERIFY2(r.code == 0, r.err.constData());
            // Only an account created here is removed in cleanupTestCase; an existing account of
            // that name is left alone.
            madeAccount_ = true;
        }
    } else if (const struct passwd* pw = ::getpwuid(::getuid())) {
        account_ = QString::fromLocal8Bit(pw->pw_name);
    }
}

void ReleasePackagesTest::cleanupTestCase() {
    if (madeAccount_)
        StubSystem::run("userdel", {kAccount});
}

void ReleasePackagesTest::fields_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("package");
    QTest::addColumn<QString>("version");
    QTest::newRow("input") << kInputName << "vexora-input-permissions"
                           << "1.0.0-1~kylinv10";
    QTest::newRow("enterprise") << kEnterpriseName << "vexora-enterprise"
                                << "1.5.15-1~kylinv10";
}

void ReleasePackagesTest::fields() {
    QFETCH(QString, name);
    QFETCH(QString, package);
    QFETCH(QString, version);
    // -I fails on a damaged archive, so this checks that the package opens before its fields are
    // read.
    const ProcessRun info = StubSystem::run("dpkg-deb", {"-I", deb(name)});
    QCOMPARE(info.code, 0);
    QCOMPARE(field(deb(name), "Package"), package);
    QCOMPARE(field(deb(name), "Version"), version);
    QCOMPARE(field(deb(name), "Architecture"), QStringLiteral("amd64"));
    QVERIFY(!field(deb(name), "Maintainer").isEmpty());
    QVERIFY(!field(deb(name), "Description").isEmpty());
}

// Depends is what dpkg-shlibdeps makes of the programs' libraries: Qt, Opus, PulseAudio
// and the C library with versions, no sanitizer runtime; OpenH264, which the programs
// load at run time, is recommended.
void ReleasePackagesTest::enterpriseDependsOnWhatItLinks() {
    const QString depends = field(deb(kEnterpriseName), "Depends");
    // A leftover ${...} would mean a substitution variable was never filled in.
    QVERIFY2(!depends.contains("${"), qPrintable(depends));
    for (const char* needed :
         {"libc6 (>= ", "libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6network6",
          "libqt6websockets6", "libqt6dbus6", "libopus0", "libpulse0", "libx11-6", "libstdc++6"})
        QVERIFY2(depends.contains(QLatin1String(needed)),
                 qPrintable(QString("%1 missing in: %2").arg(needed, depends)));
    // No sanitizer runtime may appear, and OpenH264 must not be a hard dependency: it is only
    // recommended.
    for (const char* foreign : {"libasan", "libubsan", "openh264"})
        QVERIFY2(!depends.contains(QLatin1String(foreign)), qPrintable(depends));
    QCOMPARE(field(deb(kEnterpriseName), "Recommends"), QStringLiteral("libopenh264-7"));
}

void ReleasePackagesTest::contents_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("files");  // "mode path" of each file expected
    QTest::newRow("input") << kInputName
                           << QStringList{"-rwxr-xr-x ./usr/lib/vexora-input/vexora-input-setup",
                                          "-rwxr-xr-x ./usr/bin/vexora-input-check"};
    QTest::newRow("enterprise")
        << kEnterpriseName
        << QStringList{"-rwxr-xr-x ./usr/bin/vexora-nb-ctl",
                       "-rwxr-xr-x ./usr/bin/vexora-nb-agent",
                       "-rw-r--r-- ./usr/share/applications/vexora-nb-ctl.desktop",
                       "-rw-r--r-- ./usr/share/applications/vexora-nb-agent.desktop",
                       "-rw-r--r-- ./usr/share/icons/hicolor/64x64/apps/vexora.png",
                       "-rw-r--r-- ./usr/share/icons/hicolor/128x128/apps/vexora.png",
                       "-rw-r--r-- ./usr/share/icons/hicolor/256x256/apps/vexora.png"};
}

// Every entry belongs to root:root, is writable by its owner only and carries the
// fixed time.
void ReleasePackagesTest::contents() {
    QFETCH(QString, name);
    QFETCH(QStringList, files);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TZ", "UTC");
    const ProcessRun r = StubSystem::run("dpkg-deb", {"-c", deb(name)}, env);
    QCOMPARE(r.code, 0);
    QStringList listed;
    for (const QString& line : QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts)) {
        const QStringList f = line.split(' ', Qt::SkipEmptyParts);
        QCOMPARE(f.size(), 6);
        QCOMPARE(f[1], QStringLiteral("root/root"));
        // Indices 5 and 8 of the mode string are the group and other write bits.
        QVERIFY2(f[0][5] != 'w' && f[0][8] != 'w', qPrintable(line));
        QCOMPARE(f[3] + ' ' + f[4], QStringLiteral("2025-01-01 00:00"));
        // Each entry is kept as "mode path", so a row checks mode and path together; extra entries
        // may also be listed.
        listed << f[0] + ' ' + f[5];
    }
    for (const QString& file : files)
        QVERIFY2(listed.contains(file), qPrintable(file + " not in\n" + listed.join('\n')));
}

// The packaged programs come from the build without sanitizers, stripped.
void ReleasePackagesTest::programsCarryNoSanitizerRuntime() {
    for (const char* program : {"vexora-nb-ctl", "vexora-nb-agent"}) {
        const QString path = enterprise_ + "/usr/bin/" + program;
        // The dynamic section lists the libraries each program needs: Qt must be among them, and
        // ASan or UBSan must not.
        const ProcessRun dyn = StubSystem::run("readelf", {"--dynamic", "--wide", path});
        QCOMPARE(dyn.code, 0);
        QVERIFY(dyn.out.contains("libQt6Core.so.6"));
        QVERIFY2(!dyn.out.contains("libasan") && !dyn.out.contains("libubsan"), program);
        const ProcessRun sections = StubSystem::run("readelf", {"--sections", "--wide", path});
        QCOMPARE(sections.code, 0);
        // No .symtab and no .debug_ section means the program was stripped.
        QVERIFY2(!sections.out.contains(".symtab") && !sections.out.contains(".debug_"), program);
    }
}

void ReleasePackagesTest::menuEntries_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("name");
    QTest::newRow("controller") << "vexora-nb-ctl"
                                << "Vexora企业版控制端";
    QTest::newRow("agent") << "vexora-nb-agent"
                           << "Vexora企业版被控端";
}

// The names the installer's result page points to, starting the installed program
// with the installed icon.
void ReleasePackagesTest::menuEntries() {
    QFETCH(QString, program);
    QFETCH(QString, name);
    const QString path = enterprise_ + "/usr/share/applications/" + program + ".desktop";
    const QString text = QString::fromUtf8(readAll(path));
    // Each key is matched with newlines on both sides, so it must be a whole line, not the prefix
    // of a longer value.
    QVERIFY(text.startsWith("[Desktop Entry]\n"));
    QVERIFY(text.contains("\nType=Application\n"));
    QVERIFY(text.contains("\nName=" + name + "\n"));
    QVERIFY(text.contains("\nExec=/usr/bin/" + program + "\n"));
    QVERIFY(text.contains("\nIcon=vexora\n"));
    QVERIFY(QFileInfo(enterprise_ + "/usr/bin/" + program).isExecutable());
    const ProcessRun valid = StubSystem::run("desktop-file-validate", {path});
    // The validator must exit 0 and print nothing, so warnings fail too.
    QVERIFY2(valid.code == 0 && valid.out.isEmpty(), valid.out.constData());
}

void ReleasePackagesTest::iconsAreTheDrawnMark_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("size");
    for (int size : {64, 128, 256})
        QTest::addRow("icon %d", size)
            << QStringLiteral("/usr/share/icons/hicolor/%1x%1/apps/vexora.png").arg(size) << size;
    // An empty file selects the bundle's logo.png, which must match the 256-pixel drawing.
    QTest::newRow("bundle logo") << QString() << 256;
}

void ReleasePackagesTest::iconsAreTheDrawnMark() {
    QFETCH(QString, file);
    QFETCH(int, size);
    const QString path = file.isEmpty() ? bundle_ + "/logo.png" : enterprise_ + file;
    QImage image(path);
    QVERIFY2(!image.isNull(), qPrintable(path));
    QCOMPARE(image.size(), QSize(size, size));
    // The loaded PNG is converted to ARGB32 so QImage equality compares every pixel with the
    // freshly drawn mark; any change in drawLogoAt fails here until the icons are made again.
    QCOMPARE(image.convertToFormat(QImage::Format_ARGB32), drawnLogo(size));
}

// The package builder run again on the same inputs gives the same bytes.
void ReleasePackagesTest::unchangedBuildGivesIdenticalBytes() {
    const QString argsFile = qEnvironmentVariable("VEXORA_ENTERPRISE_DEB_ARGS");
    // The build writes the builder's arguments one per line; at least five must be present.
    QStringList args = QString::fromUtf8(readAll(argsFile)).split('\n', Qt::SkipEmptyParts);
    QVERIFY2(args.size() > 4, qPrintable(argsFile));
    const QString again = dir_.filePath("again.deb");
    args.insert(2, again);  // after the two options
    // A 300,000 ms limit, five minutes, covers the rebuild of the enterprise package.
    const ProcessRun r =
        StubSystem::run(qEnvironmentVariable("VEXORA_MAKE_DEB"), args,
                        QProcessEnvironment::systemEnvironment(), QString(), 300000);
    QVERIFY2(r.code == 0, r.err.constData());
    QVERIFY(readAll(again) == readAll(deb(kEnterpriseName)));
}

void ReleasePackagesTest::workersVerifyTheBuiltPackages_data() {
    QTest::addColumn<QString>("worker");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<bool>("flipByte");  // verify a copy with one byte of a package changed
    const QString bundleWorker = bundle_ + "/bin/vexora-install-worker";
    const QString buildWorker = qEnvironmentVariable("VEXORA_INSTALL_WORKER");
    QTest::newRow("bundle worker, bundle payload") << bundleWorker << bundle_ + "/payload" << false;
    QTest::newRow("build's worker, built packages") << buildWorker << packages_ << false;
    // Rows with a flipped byte copy from the built packages; payload is replaced by the altered
    // copy before the worker runs.
    QTest::newRow("bundle worker, one byte changed") << bundleWorker << packages_ << true;
    QTest::newRow("build's worker, one byte changed") << buildWorker << packages_ << true;
}

// Both workers' tables are the sizes and digests of the packages just built.
void ReleasePackagesTest::workersVerifyTheBuiltPackages() {
    QFETCH(QString, worker);
    QFETCH(QString, payload);
    QFETCH(bool, flipByte);
    if (account_.isEmpty())
        QSKIP("no ordinary account with a login shell runs this test");
    if (flipByte) {
        const QString copy = dir_.filePath("flipped");
        QDir().mkpath(copy);
        for (const QString& name : {kInputName, kEnterpriseName}) {
            QByteArray bytes = readAll(deb(name));
            if (name == kEnterpriseName)
                bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);
            QFile out(copy + '/' + name);
            QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(out.write(bytes), qint64(bytes.size()));
        }
        payload = copy;
    }
    // --verify-payload only verifies; on success it prints the verify stage and then
    // PAYLOAD_VERIFIED.
    const ProcessRun r = StubSystem::run(worker, {"--verify-payload", payload, "--user", account_});
    if (flipByte) {
        QCOMPARE(r.code, 1);
        // On a mismatch the worker stops right after announcing the verify stage, exits with 1 and
        // writes the error line to stderr.
        QCOMPARE(r.out, QByteArray("VEXORA_STAGE:verify\n"));
        QCOMPARE(r.err, QByteArray("VEXORA_ERROR: Release SHA-256 mismatch\n"));
        return;
    }
    QVERIFY2(r.code == 0, r.err.constData());
    QCOMPARE(r.out, QByteArray("VEXORA_STAGE:verify\nPAYLOAD_VERIFIED\n"));
}

void ReleasePackagesTest::bundleLayout() {
    for (const char* program : {"bin/vexora-setup", "bin/vexora-install-worker"})
        QVERIFY2(QFileInfo(bundle_ + '/' + program).isExecutable(), program);
    for (const QString& name : {kInputName, kEnterpriseName})
        QVERIFY2(readAll(bundle_ + "/payload/" + name) == readAll(deb(name)), qPrintable(name));
    // The payload holds exactly the two packages and no other file.
    QCOMPARE(QDir(bundle_ + "/payload").entryList(QDir::Files).size(), 2);
    const ProcessRun worker =
        StubSystem::run("readelf", {"--dynamic", "--wide", bundle_ + "/bin/vexora-install-worker"});
    QCOMPARE(worker.code, 0);
    // The bundle's worker must not link Qt at all, nor any sanitizer runtime.
    for (const char* foreign : {"libQt6", "libasan", "libubsan"})
        QVERIFY2(!worker.out.contains(foreign), foreign);
}

// The dynamic linker finds the installer's Qt in the bundle through "$ORIGIN".
void ReleasePackagesTest::bundleInstallerRunsOnItsOwnQt() {
    // The directory inside the bundle where the installer's own Qt libraries must be found.
    const QString runtime = bundle_ + "/runtime/usr/lib/vexora-enterprise/lib/";
    const ProcessRun r = StubSystem::run("ldd", {bundle_ + "/bin/vexora-setup"});
    QCOMPARE(r.code, 0);
    QVERIFY2(!r.out.contains("not found") && !r.out.contains("libasan"), r.out.constData());
    for (const char* lib : {"libQt6Core.so.6", "libQt6Gui.so.6", "libQt6Widgets.so.6"}) {
        // \b anchors the library name, and the capture takes the path ldd resolved it to.
        const QRegularExpression line(QStringLiteral("\\b%1 => (\\S+)").arg(QLatin1String(lib)));
        const QRegularExpressionMatch m = line.match(QString::fromUtf8(r.out));
        QVERIFY2(m.hasMatch(), lib);
        // Canonical paths resolve symlinks on both sides, so a link to the bundled file still
        // counts as the same library.
        QCOMPARE(QFileInfo(m.captured(1)).canonicalFilePath(),
                 QFileInfo(runtime + lib).canonicalFilePath());
    }
}

VEXORA_TEST_GUI_MAIN(ReleasePackagesTest)
#include "tst_ReleasePackages.moc"
