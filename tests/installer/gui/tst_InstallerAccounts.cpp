#include "installer/worker/Worker.h"
#include "tests/installer/worker/StubSystem.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <unistd.h>

using namespace vexora;
using test::ProcessRun;
using test::StubSystem;

namespace {

const QString kAccountText =
    QStringLiteral("未找到当前普通桌面账号，请从实际使用远控的用户桌面打开。");

struct TestAccount {
    QString name;
    QString shell;
    bool low = false;  // a user id below 1000
};

// Names in case-sensitive order put "Vxs-upper" before "vxs-desk".
const QList<TestAccount> kAccounts = {
    {"Vxs-upper", "/bin/bash"},   {"vxs-desk", "/bin/bash"},
    {"vxs-low", "/bin/sh", true}, {"vxs-nologin", "/usr/sbin/nologin"},
    {"vxs-false", "/bin/false"},  {"vxs-unlisted", "/usr/local/bin/vxs-unlisted-shell"},
    {"1vxs-digit", "/bin/bash"},  {"vxs@at", "/bin/bash"},
    {"vxs$mid", "/bin/bash"},
};

// A free user id below 1000, starting at 500.
uid_t freeLowUid() {
    for (uid_t uid = 500; uid < 1000; ++uid) {
        if (::getpwuid(uid) == nullptr)
            return uid;
    }
    return 0;
}

void removeAccounts() {
    for (const TestAccount& a : kAccounts) {
        if (StubSystem::run("getent", {"passwd", a.name}).code == 0)
            StubSystem::run("userdel", {a.name});
    }
}

}  // namespace

// Which accounts the installer offers, read as each kind of account: the list
// holds exactly the accounts that the install worker accepts (user id 1000 and
// up), an account below 1000 only for itself, in case-sensitive order. Runs the
// configuration probe as test accounts made with useradd: needs root.
class InstallerAccountsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void offeredAccounts_data();
    void offeredAccounts();
    void setupRefusesRoot();

private:
    QJsonObject probeAs(const QString& account);

    QTemporaryDir shared_{QStringLiteral("/tmp/vexora-accounts-XXXXXX")};
    QString bundle_;
};

void InstallerAccountsTest::initTestCase() {
    if (::geteuid() != 0)
        QSKIP("needs root: creates test accounts with useradd");
    removeAccounts();
    const uid_t low = freeLowUid();
    QVERIFY(low != 0);
    for (const TestAccount& a : kAccounts) {
        QStringList args{"--badname",    "--no-create-home", "--home-dir",
                         "/nonexistent", "--shell",          a.shell};
        if (a.low)
            args << "--uid" << QString::number(low);
        const ProcessRun r = StubSystem::run("useradd", args << a.name);
        QVERIFY2(r.code == 0, r.err.constData());
    }
    // A complete bundle, so that the account check is the only one that can fail.
    bundle_ = shared_.filePath("bundle");
    QVERIFY(QDir().mkpath(bundle_ + "/bin") && QDir().mkpath(bundle_ + "/payload"));
    QVERIFY(QFile::copy("/bin/true", bundle_ + "/bin/vexora-install-worker"));
    for (const PayloadFile& f : payloadFiles)
        QVERIFY(QFile(bundle_ + "/payload/" + f.name).open(QIODevice::WriteOnly));
    const QString probe = shared_.filePath("probe");
    QVERIFY(QFile::copy(qEnvironmentVariable("VEXORA_CONFIG_PROBE"), probe));
    QVERIFY(StubSystem::run("chmod", {"-R", "a+rX", shared_.path()}).code == 0);
}

void InstallerAccountsTest::cleanupTestCase() {
    if (::geteuid() == 0)
        removeAccounts();
}

QJsonObject InstallerAccountsTest::probeAs(const QString& account) {
    const struct passwd* pw = ::getpwnam(account.toUtf8().constData());
    if (pw == nullptr)
        return {};
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("LSAN_OPTIONS");  // its suppression file may be out of the account's reach
    const ProcessRun r = StubSystem::run(
        "setpriv",
        {"--reuid=" + QString::number(pw->pw_uid), "--regid=" + QString::number(pw->pw_gid),
         "--clear-groups", "--", shared_.filePath("probe"), bundle_},
        env, shared_.path());
    if (r.code != 0)
        qWarning() << "probe as" << account << r.err;
    return QJsonDocument::fromJson(r.out).object();
}

void InstallerAccountsTest::offeredAccounts_data() {
    QTest::addColumn<QString>("account");  // who runs the installer
    QTest::addColumn<bool>("desktop");     // a desktop account the worker accepts
    for (const TestAccount& a : kAccounts) {
        const bool accepted = a.shell.startsWith("/bin/") && !a.shell.endsWith("/false") &&
                              a.name[0].isLetter() && !a.name.contains('@') &&
                              !a.name.contains('$');
        QTest::newRow(qPrintable(a.name)) << a.name << accepted;
    }
}

namespace {

// Every account from 1000 up that the worker accepts, and the own one when it is
// a desktop account.
QStringList acceptedAccounts(const QString& own, bool desktop) {
    QStringList accepted;
    ::setpwent();
    while (const struct passwd* e = ::getpwent()) {
        const QString name = QString::fromLocal8Bit(e->pw_name);
        if ((e->pw_uid >= 1000 || (desktop && name == own)) && Worker::validAccount(e->pw_name))
            accepted << name;
    }
    ::endpwent();
    accepted.removeDuplicates();
    accepted.sort(Qt::CaseSensitive);
    return accepted;
}

}  // namespace

void InstallerAccountsTest::offeredAccounts() {
    QFETCH(QString, account);
    QFETCH(bool, desktop);
    // Other suites may add or remove accounts meanwhile: read again until the
    // passwd database held still around the probe.
    QJsonObject config;
    QStringList expected;
    for (int attempt = 0; attempt < 20; ++attempt) {
        expected = acceptedAccounts(account, desktop);
        config = probeAs(account);
        if (acceptedAccounts(account, desktop) == expected)
            break;
    }
    QVERIFY(!config.isEmpty());
    QCOMPARE(config["root"].toString(), bundle_);
    QCOMPARE(config["pkexec"].toString(), QStringLiteral("/usr/bin/pkexec"));
    QCOMPARE(config["inputCheck"].toString(), QStringLiteral("/usr/bin/vexora-input-check"));
    QCOMPARE(config["currentUser"].toString(), desktop ? account : QString());
    QCOMPARE(config["error"].toString(), desktop ? QString() : kAccountText);
    QStringList users;
    for (const QJsonValue& v : config["desktopUsers"].toArray())
        users << v.toString();
    QCOMPARE(users, expected);
    QVERIFY(users.indexOf("Vxs-upper") >= 0);
    QVERIFY(users.indexOf("Vxs-upper") < users.indexOf("vxs-desk"));
    QCOMPARE(users.contains("vxs-low"), account == "vxs-low");
    for (const char* refused :
         {"vxs-nologin", "vxs-false", "vxs-unlisted", "1vxs-digit", "vxs@at", "vxs$mid", "root"})
        QVERIFY2(!users.contains(QString::fromLatin1(refused)), refused);
}

// Started as root: one line on standard error and exit 1, before any window or
// even the connection to a display (none is given here).
void InstallerAccountsTest::setupRefusesRoot() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("QT_QPA_PLATFORM", "xcb");
    const ProcessRun r = StubSystem::run(qEnvironmentVariable("VEXORA_SETUP"), {}, env);
    QCOMPARE(QString::fromUtf8(r.err),
             QStringLiteral("请从普通用户桌面打开图形安装器，不要使用 sudo。\n"));
    QCOMPARE(r.out, QByteArray());
    QCOMPARE(r.code, 1);
}

VEXORA_TEST_MAIN(InstallerAccountsTest)
#include "tst_InstallerAccounts.moc"
