/*
 * Tests the installer's pre-flight checks three ways. The first runs firstFailedCheck() over facts
 * built from a passing baseline, changed by one lambda per row. The second runs
 * SetupFacts::gather() over a bundle laid out in a temporary directory and over this computer
 * itself. The third runs AccountRule over passwd entries built by hand. Each row compares the
 * exact user-facing text, or an empty string when everything passes. The rows with several
 * failures fix part of the order: root before glibc, glibc before the apt tools, pkexec before
 * space and the bundle, and space before the bundle.
 */
#include "installer/AccountRule.h"
#include "installer/gui/SetupFacts.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

#include <unistd.h>

using namespace vexora;

namespace {

// The expected text for each failing check, compared verbatim with what firstFailedCheck returns.
const QString kRootText =
    QStringLiteral("请在普通桌面用户中打开安装器，不要使用 sudo 或 root 运行图形界面。");
const QString kMachineText = QStringLiteral("此安装包仅适用于 Intel / AMD x86_64 Linux。");
const QString kGlibcText =
    QStringLiteral("系统 glibc 低于 2.31，请使用匹配系统的安装包，不要替换系统 glibc。");
const QString kAptText =
    QStringLiteral("此安装包需要 DEB / APT 系统，不适用于麒麟 RPM 服务器版本。");
const QString kPkexecText = QStringLiteral(
    "系统缺少 pkexec，请先通过系统软件管理器安装 polkit / policykit-1，并登录正常图形桌面。");
const QString kAccountText =
    QStringLiteral("未找到当前普通桌面账号，请从实际使用远控的用户桌面打开。");
const QString kSpaceText = QStringLiteral("系统分区可用空间不足，请至少保留 512 MB 后重试。");
const QString kBundleText = QStringLiteral("安装包不完整，请从Vexora企业版官网下载完整安装程序。");

// The two package files that bundleFacts creates in payload/; a bundle missing either one gives
// packages false.
const char kInputPackage[] = "vexora-input-permissions_1.0.0-1~kylinv10_amd64.deb";
const char kEnterprisePackage[] = "vexora-enterprise_1.5.15-1~kylinv10_amd64.deb";

using Change = std::function<void(SetupFacts&)>;

// Facts of a computer on which every check passes.
SetupFacts passingFacts() {
    // A uid of 1000 is not root, and 64 << 30 bytes is 68,719,476,736, far above the 512 MB
    // needed, so a row's change is the only thing that can fail.
    SetupFacts f;
    f.realUid = 1000;
    f.effectiveUid = 1000;
    f.machine = QStringLiteral("x86_64");
    f.glibcVersion = QStringLiteral("2.36");
    // The chained assignment sets all five flags to true.
    f.aptGet = f.dpkgDeb = f.pkexec = f.currentUser = f.desktopUsers = true;
    f.freeBytes = quint64(64) << 30;
    f.worker = f.packages = true;
    return f;
}

bool writeFile(const QString& path, QFile::Permissions permissions) {
    QFile f(path);
    // The calls short-circuit: permissions are set only after the one byte was written, and any
    // failing step returns false.
    return f.open(QIODevice::WriteOnly) && f.write("x") == 1 && f.setPermissions(permissions);
}

}  // namespace

// This registers the std::function type, so QTest can carry each row's change as a data column.
Q_DECLARE_METATYPE(Change)

// The pre-flight checks: the pure choice of the first failure over tables of facts,
// the facts a real bundle on disk gives, and the account rule over passwd entries.
class SetupChecksTest : public QObject {
    Q_OBJECT
private slots:
    void firstFailedCheck_data();
    void firstFailedCheck();
    void bundleFacts_data();
    void bundleFacts();
    void machineFactsOfThisComputer();
    void accountRule_data();
    void accountRule();
};

void SetupChecksTest::firstFailedCheck_data() {
    QTest::addColumn<Change>("change");
    QTest::addColumn<QString>("error");
    // v points to a string literal, whose static storage outlives the lambda that captures it.
    auto glibc = [](const char* v) { return Change([v](SetupFacts& f) { f.glibcVersion = v; }); };

    QTest::newRow("all pass") << Change([](SetupFacts&) {}) << QString();
    QTest::newRow("real uid 0") << Change([](SetupFacts& f) { f.realUid = 0; }) << kRootText;
    QTest::newRow("effective uid 0")
        << Change([](SetupFacts& f) { f.effectiveUid = 0; }) << kRootText;
    QTest::newRow("aarch64") << Change([](SetupFacts& f) { f.machine = "aarch64"; })
                             << kMachineText;
    // The machine check is case-sensitive, so "X86_64" fails.
    QTest::newRow("X86_64 (case)")
        << Change([](SetupFacts& f) { f.machine = "X86_64"; }) << kMachineText;
    QTest::newRow("uname failed") << Change([](SetupFacts& f) { f.machine.clear(); })
                                  << kMachineText;
    QTest::newRow("glibc 2.28") << glibc("2.28") << kGlibcText;
    // Versions compare part by part as numbers, so 2.4 fails because 4 is less than 31. Likewise
    // 2.30.9 fails, because its third part cannot lift 30, while 2.31.0 passes.
    QTest::newRow("glibc 2.4") << glibc("2.4") << kGlibcText;
    QTest::newRow("glibc 2.30.9") << glibc("2.30.9") << kGlibcText;
    QTest::newRow("glibc 1.99") << glibc("1.99") << kGlibcText;
    QTest::newRow("glibc unreadable") << glibc("") << kGlibcText;
    QTest::newRow("glibc 2.31") << glibc("2.31") << QString();
    QTest::newRow("glibc 2.31.0") << glibc("2.31.0") << QString();
    QTest::newRow("glibc 2.35") << glibc("2.35") << QString();
    QTest::newRow("glibc 3.0") << glibc("3.0") << QString();
    QTest::newRow("no apt-get") << Change([](SetupFacts& f) { f.aptGet = false; }) << kAptText;
    QTest::newRow("apt-get without dpkg-deb")
        << Change([](SetupFacts& f) { f.dpkgDeb = false; }) << kAptText;
    QTest::newRow("no pkexec") << Change([](SetupFacts& f) { f.pkexec = false; }) << kPkexecText;
    QTest::newRow("not a desktop account")
        << Change([](SetupFacts& f) { f.currentUser = false; }) << kAccountText;
    QTest::newRow("no account to choose")
        << Change([](SetupFacts& f) { f.desktopUsers = false; }) << kAccountText;
    // 536,870,911 is one byte short of 512 × 1024 × 1024, so it fails, while exactly 536,870,912
    // passes; the limit is inclusive.
    QTest::newRow("536870911 bytes free")
        << Change([](SetupFacts& f) { f.freeBytes = 536870911; }) << kSpaceText;
    QTest::newRow("536870912 bytes free")
        << Change([](SetupFacts& f) { f.freeBytes = 536870912; }) << QString();
    QTest::newRow("nothing free") << Change([](SetupFacts& f) { f.freeBytes = 0; }) << kSpaceText;
    QTest::newRow("worker not executable")
        << Change([](SetupFacts& f) { f.worker = false; }) << kBundleText;
    QTest::newRow("package missing")
        << Change([](SetupFacts& f) { f.packages = false; }) << kBundleText;
    // Several failures: the first in the table's order is the one reported.
    QTest::newRow("root and old glibc") << Change([](SetupFacts& f) {
        f.realUid = 0;
        f.glibcVersion = "2.28";
    }) << kRootText;
    QTest::newRow("old glibc and no dpkg-deb") << Change([](SetupFacts& f) {
        f.glibcVersion = "2.4";
        f.dpkgDeb = false;
    }) << kGlibcText;
    QTest::newRow("no pkexec, no space, no bundle") << Change([](SetupFacts& f) {
        f.pkexec = false;
        f.freeBytes = 1;
        f.worker = false;
    }) << kPkexecText;
    QTest::newRow("no space and no bundle") << Change([](SetupFacts& f) {
        f.freeBytes = 1;
        f.packages = false;
    }) << kSpaceText;
}

void SetupChecksTest::firstFailedCheck() {
    QFETCH(Change, change);
    QFETCH(QString, error);
    SetupFacts facts = passingFacts();
    change(facts);
    // An empty expected text means every check passed.
    QCOMPARE(vexora::firstFailedCheck(facts), error);
}

void SetupChecksTest::bundleFacts_data() {
    QTest::addColumn<QString>("spoil");  // what is wrong with the bundle
    QTest::addColumn<bool>("worker");
    QTest::addColumn<bool>("packages");
    QTest::newRow("complete") << "" << true << true;
    QTest::newRow("worker lost its execute bit") << "worker-mode" << false << true;
    QTest::newRow("worker missing") << "worker-missing" << false << true;
    QTest::newRow("worker is a folder") << "worker-folder" << false << true;
    QTest::newRow("enterprise package missing") << "enterprise" << true << false;
    QTest::newRow("input package missing") << "input" << true << false;
}

// A bundle on disk, read by the gatherer, and the text that the checks give for it.
void SetupChecksTest::bundleFacts() {
    QFETCH(QString, spoil);
    QFETCH(bool, worker);
    QFETCH(bool, packages);
    // The temporary directory and everything made in it are removed when root goes out of scope.
    QTemporaryDir root;
    QVERIFY(QDir().mkpath(root.filePath("bin")) && QDir().mkpath(root.filePath("payload")));
    const auto exec = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    const auto plain = QFile::ReadOwner | QFile::WriteOwner;
    const QString workerPath = root.filePath("bin/vexora-install-worker");
    // Three ways to break the worker: a folder at its path, no file at all, or a file without the
    // execute bit.
    if (spoil == "worker-folder")
        QVERIFY(QDir().mkpath(workerPath));
    else if (spoil != "worker-missing")
        QVERIFY(writeFile(workerPath, spoil == "worker-mode" ? plain : exec));
    if (spoil != "enterprise")
        QVERIFY(writeFile(root.filePath(QString("payload/") + kEnterprisePackage), plain));
    if (spoil != "input")
        QVERIFY(writeFile(root.filePath(QString("payload/") + kInputPackage), plain));

    // /bin/sh is passed as the pkexec path. The machine, glibc and apt facts come from this
    // computer, which machineFactsOfThisComputer expects to pass.
    SetupFacts facts = SetupFacts::gather(root.path(), QStringLiteral("/bin/sh"));
    QCOMPARE(facts.worker, worker);
    QCOMPARE(facts.packages, packages);
    QVERIFY(facts.pkexec);  // an executable file stands in for pkexec
    const SetupFacts good = passingFacts();
    // The uids, accounts and free space that gather() read from this run are overwritten with
    // passing values, so only the bundle facts decide the result.
    facts.realUid = good.realUid;  // the rest as on a computer that passes
    facts.effectiveUid = good.effectiveUid;
    facts.currentUser = facts.desktopUsers = true;
    facts.freeBytes = good.freeBytes;
    QCOMPARE(vexora::firstFailedCheck(facts), spoil.isEmpty() ? QString() : kBundleText);
}

void SetupChecksTest::machineFactsOfThisComputer() {
    // With a missing root and pkexec path, the bundle and pkexec facts are false, while the
    // machine facts still come from the real system. The test therefore needs an x86_64 host that
    // has apt-get and dpkg-deb.
    const SetupFacts facts =
        SetupFacts::gather(QStringLiteral("/nonexistent"), QStringLiteral("/nonexistent/pkexec"));
    QCOMPARE(facts.machine, QStringLiteral("x86_64"));
    QVERIFY2(facts.glibcVersion.startsWith(QStringLiteral("2.")), qPrintable(facts.glibcVersion));
    QVERIFY(facts.aptGet && facts.dpkgDeb);
    QVERIFY(!facts.pkexec);
    QVERIFY(!facts.worker && !facts.packages);
    QVERIFY(facts.freeBytes > 0);
    QCOMPARE(facts.realUid, uint(::getuid()));
}

void SetupChecksTest::accountRule_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<uint>("uid");
    QTest::addColumn<QByteArray>("shell");  // "<null>": no shell at all
    QTest::addColumn<bool>("accepted");
    // A uid of 500 is accepted, so the rule has no minimum of 1000; of these rows, only uid 0 is
    // refused for its uid.
    QTest::newRow("bash") << QByteArray("vxs") << 1000u << QByteArray("/bin/bash") << true;
    QTest::newRow("uid 500") << QByteArray("vxs") << 500u << QByteArray("/bin/sh") << true;
    QTest::newRow("upper case") << QByteArray("Vxs") << 1000u << QByteArray("/bin/bash") << true;
    // In names, "$" is allowed only as the last character, and upper case and a leading underscore
    // are allowed; a leading digit, "@", an empty name and non-ASCII bytes are refused.
    QTest::newRow("ends in $") << QByteArray("vxs$") << 1000u << QByteArray("/bin/bash") << true;
    QTest::newRow("underscore first") << QByteArray("_v") << 1000u << QByteArray("/bin/sh") << true;
    QTest::newRow("uid 0") << QByteArray("toor") << 0u << QByteArray("/bin/bash") << false;
    QTest::newRow("nologin") << QByteArray("vxs") << 1000u << QByteArray("/usr/sbin/nologin")
                             << false;
    QTest::newRow("false") << QByteArray("vxs") << 1000u << QByteArray("/bin/false") << false;
    QTest::newRow("unlisted shell")
        << QByteArray("vxs") << 1000u << QByteArray("/usr/local/bin/vxs-shell") << false;
    QTest::newRow("empty shell") << QByteArray("vxs") << 1000u << QByteArray("") << false;
    QTest::newRow("no shell") << QByteArray("vxs") << 1000u << QByteArray("<null>") << false;
    QTest::newRow("leading digit")
        << QByteArray("1vxs") << 1000u << QByteArray("/bin/bash") << false;
    QTest::newRow("@ in name") << QByteArray("vxs@x") << 1000u << QByteArray("/bin/bash") << false;
    QTest::newRow("$ not last") << QByteArray("vxs$x") << 1000u << QByteArray("/bin/bash") << false;
    QTest::newRow("empty name") << QByteArray("") << 1000u << QByteArray("/bin/bash") << false;
    QTest::newRow("non-ASCII") << QByteArray("vx\xc3\xa9") << 1000u << QByteArray("/bin/bash")
                               << false;
}

// The rule that the worker enforces and the installer lists by, on passwd entries
// made here (the entries' shells are looked up in the system's login shell list).
void SetupChecksTest::accountRule() {
    QFETCH(QByteArray, name);
    QFETCH(uint, uid);
    QFETCH(QByteArray, shell);
    QFETCH(bool, accepted);
    // Value-initialising sets every unused field to null. The name and shell fields point into the
    // QByteArrays, which live until the test ends, and the "<null>" marker becomes a null shell.
    struct passwd entry {};
    entry.pw_name = name.data();
    entry.pw_uid = uid;
    entry.pw_shell = shell == "<null>" ? nullptr : shell.data();
    QCOMPARE(AccountRule::accepts(&entry), accepted);
    // Only the empty name and the four bad names in the table are invalid names. The other refused
    // rows, such as "toor", have valid names and are refused for their uid or shell.
    QCOMPARE(AccountRule::validName(name.toStdString()), !name.isEmpty() && name != "1vxs" &&
                                                             name != "vxs@x" && name != "vxs$x" &&
                                                             !name.contains('\xc3'));
}

VEXORA_TEST_MAIN(SetupChecksTest)
#include "tst_SetupChecks.moc"
