// The shipped programs on a disk that fills up or turns read-only, on a
// private X desktop against the test server: each fault beside its writable
// control. The disk is a small tmpfs over the programs' config folder in a
// private mount namespace (root only), so nothing reaches the host.
#include "tests/app/ProgramRun.h"
#include "tests/controller/TextOnScreen.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/PrivateDiskFixture.h"
#include "tests/support/TestServerFixture.h"

#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <pwd.h>
#include <unistd.h>

using namespace vexora::test;
using Role = ProgramRun::Role;

Q_DECLARE_METATYPE(ProgramRun::Role)

namespace {

constexpr int kWaitMs = 60000;
const QString kCode = QStringLiteral("STOR4096ZP");
const QString kDeviceId = QStringLiteral("100000777");
const QString kToken = QStringLiteral("dt-storage-0001");
const QString kPassword = QStringLiteral("Pw-4242");
const QString kAnother = QStringLiteral("已有一个实例在运行");

// The notice strip of the agent window and the setup page's error line.
const TextOnScreen::Look kNotice{TextOnScreen::styleFont(), QColor(0x92, 0x40, 0x0e),
                                 QColor(0xfe, 0xf3, 0xc7)};
// The join button (its weight 600 is drawn as a faux bold).
const TextOnScreen::Look kJoinLook{TextOnScreen::styleFont(), Qt::white, QColor(0x63, 0x66, 0xf1)};
const TextOnScreen::Look kSetupError{TextOnScreen::styleFont(), QColor(0xdc, 0x26, 0x26), {}};

QString xdotool(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The visible main window of `pid` (title and width tell it from dialogs).
QRect mainWindowRect(qint64 pid) {
    const QStringList ids =
        xdotool({"search", "--onlyvisible", "--pid", QString::number(pid), "--name", "."})
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& id : ids) {
        if (!xdotool({"getwindowname", id}).startsWith(QStringLiteral("Vexora")))
            continue;
        QRect r;
        for (const QString& line : xdotool({"getwindowgeometry", "--shell", id}).split('\n')) {
            const QString value = line.section(QLatin1Char('='), 1);
            if (line.startsWith(QLatin1String("X=")))
                r.moveLeft(value.toInt());
            else if (line.startsWith(QLatin1String("Y=")))
                r.moveTop(value.toInt());
            else if (line.startsWith(QLatin1String("WIDTH=")))
                r.setWidth(value.toInt());
            else if (line.startsWith(QLatin1String("HEIGHT=")))
                r.setHeight(value.toInt());
        }
        if (r.width() >= 400)
            return r;
    }
    return {};
}

QImage grab(const QString& name) {
    return DesktopFixture::grabScreen(name, 500);  // the program's paint after the last change
}

// Whether the window shows `text` (in `look`) now, with a screenshot kept as `name`.
bool shows(qint64 pid, const QString& name, const QString& text, const TextOnScreen::Look& look) {
    const QRect area = mainWindowRect(pid);
    if (area.isEmpty())
        return false;
    const TextOnScreen::Match m = TextOnScreen::find(grab(name), area, text, look);
    qInfo("%s: \"%s\" scores %.2f", qPrintable(name), qPrintable(text), m.score);
    return m.score >= 0.8;
}

// Clicks the middle of `text` as the window shows it.
bool clickText(qint64 pid, const QString& text, const TextOnScreen::Look& look) {
    const QRect area = mainWindowRect(pid);
    if (area.isEmpty())
        return false;
    const TextOnScreen::Match m =
        TextOnScreen::find(grab(QStringLiteral("before-click")), area, text, look);
    qInfo("click \"%s\": scores %.2f at %d,%d", qPrintable(text), m.score, m.at.x(), m.at.y());
    // Only a place to click: the button's faux-bold glyphs agree less than plain text.
    if (m.score < 0.5)
        return false;
    const QPoint at = m.at + QPoint(m.size.width() / 2, m.size.height() / 2);
    return DesktopFixture::xdotool(
        {"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"});
}

QString dataFolder(const TestEnv& env) {
    return env.configHome() + QStringLiteral("/VexoraNetBar");
}

void writeEnrolment(const QString& folder, const QString& wsUrl) {
    QDir().mkpath(folder);
    QSettings ini(folder + QStringLiteral("/agent.ini"), QSettings::IniFormat);
    ini.setValue("Agent/DeviceId", kDeviceId);
    ini.setValue("Agent/DeviceToken", kToken);
    ini.setValue("Agent/FixedPassword", kPassword);
    ini.setValue("Agent/CafeName", "一号店");
    ini.setValue("Agent/WsUrl", wsUrl);
    ini.sync();
}

int runQuietly(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    p.waitForFinished(60000);
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// A test account ("vxg-*") that runs a copy of the agent under /tmp, where a
// checkout in root's private home is out of its reach; removed with the object.
class Account {
public:
    explicit Account(const QString& name) : name_(name) {
        if (runQuietly("getent", {"passwd", name_}) == 0)
            runQuietly("userdel", {name_});
        ok_ = runQuietly("useradd", {"--no-create-home", "--home-dir", "/nonexistent", "--shell",
                                     "/bin/sh", name_}) == 0;
        const struct passwd* pw = ok_ ? ::getpwnam(name_.toLocal8Bit().constData()) : nullptr;
        ok_ = pw != nullptr && shared_.isValid();
        if (ok_) {
            uid_ = pw->pw_uid;
            gid_ = pw->pw_gid;
            ok_ = runQuietly("chmod", {"a+rx", shared_.path()}) == 0;
        }
    }
    // The account's program has ended by then (its ProgramRun kills it).
    ~Account() { runQuietly("userdel", {name_}); }
    bool ok() const { return ok_; }
    QString shared() const { return shared_.path(); }
    QString home() const { return shared_.path() + QStringLiteral("/home"); }
    // Hands `path` (recursively) to the account.
    bool own(const QString& path) const {
        return runQuietly("chown", {"-R", QStringLiteral("%1:%2").arg(uid_).arg(gid_), path}) == 0;
    }
    // setpriv with the account's ids, then the program and its arguments.
    QStringList asAccount() const {
        return {QStringLiteral("--reuid=%1").arg(uid_), QStringLiteral("--regid=%1").arg(gid_),
                QStringLiteral("--clear-groups"), QStringLiteral("--")};
    }

private:
    QString name_;
    QTemporaryDir shared_{QStringLiteral("/tmp/vexora-storage-XXXXXX")};
    uint uid_ = 0;
    uint gid_ = 0;
    bool ok_ = false;
};

}  // namespace

class StorageFaults : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void startOnABadDisk_data();
    void startOnABadDisk();
    void enrolmentOnAFullDisk();
    void enrolmentSavedOnceTheDiskHasRoom();
    void allowControlOffOnAFullDisk_data();
    void allowControlOffOnAFullDisk();
    void rootOwnedSettings_data();
    void rootOwnedSettings();

private:
    bool start(ProgramRun& run, Role role);
    QString settingsText(const QString& name);
    QString storedId();
    int devices();
    int registrations();
    bool online(const QString& id);
    // The saved enrolment: online under its id, "✓ 注册成功" logged, and after a
    // restart online under the same id with no further device.
    void keptAcrossRestart(ProgramRun& run, int devicesBefore);

    TestServerFixture server_;
    std::unique_ptr<TestEnv> env_;
    std::unique_ptr<PrivateDiskFixture> disk_;
};

void StorageFaults::initTestCase() {
    QVERIFY2(QFileInfo::exists(ProgramRun::path(Role::Agent)), "VEXORA_AGENT_PROGRAM unset");
    const QJsonObject seed{
        {"install_codes",
         QJsonObject{{kCode, QJsonObject{{"cafe", "一号店"}, {"fixed_password", kPassword}}}}},
        {"devices", QJsonObject{{kDeviceId, kToken}}},
        {"next_device_id", 100000101}};
    QVERIFY2(server_.start(seed), qPrintable(server_.error()));
    server_.trustCa({{"api", server_.apiUrl()}, {"cafe_token", kCode}});
}

void StorageFaults::init() {
    if (::geteuid() != 0)
        QSKIP("a full or read-only disk is a tmpfs in a private mount namespace: needs root");
    env_ = std::make_unique<TestEnv>();
    server_.controlPost(QStringLiteral("/test/requests/clear"));
}

void StorageFaults::cleanup() {
    // The next case's agent comes online under the same id.
    (void)QTest::qWaitFor([&] { return server_.wsClient(kDeviceId).isEmpty(); }, kWaitMs);
    disk_.reset();
    env_.reset();
}

bool StorageFaults::start(ProgramRun& run, Role role) {
    QStringList args = disk_->programPrefix();
    const QString program = args.takeFirst();
    args << ProgramRun::path(role);
    return run.start(program, args);
}

QString StorageFaults::settingsText(const QString& name) {
    return QString::fromUtf8(disk_->read(QStringLiteral("VexoraNetBar/") + name));
}

QString StorageFaults::storedId() {
    for (const QString& line : settingsText(QStringLiteral("agent.ini")).split('\n')) {
        if (line.startsWith(QLatin1String("DeviceId=")))
            return line.mid(9).trimmed();
    }
    return {};
}

int StorageFaults::devices() {
    return server_.controlGet(QStringLiteral("/test/state"))
        .value(QLatin1String("devices"))
        .toObject()
        .size();
}

int StorageFaults::registrations() {
    int n = 0;
    for (const QJsonValue& v : server_.requests())
        n += v.toObject().value("path").toString() == QLatin1String("/api/v1/agent/register");
    return n;
}

bool StorageFaults::online(const QString& id) {
    return QTest::qWaitFor([&] { return !server_.wsClient(id).isEmpty(); }, kWaitMs);
}

void StorageFaults::keptAcrossRestart(ProgramRun& run, int devicesBefore) {
    const QString id = storedId();
    QVERIFY(online(id));
    QVERIFY(settingsText("agent.log").contains(QStringLiteral("✓ 注册成功 device_id=") + id));
    run.kill();
    QVERIFY(QTest::qWaitFor([&] { return server_.wsClient(id).isEmpty(); }, kWaitMs));
    ProgramRun again;
    QVERIFY(start(again, Role::Agent));
    QVERIFY(online(id));
    QCOMPARE(registrations(), 1);
    QCOMPARE(devices(), devicesBefore + 1);
}

void StorageFaults::startOnABadDisk_data() {
    QTest::addColumn<Role>("role");
    QTest::addColumn<QString>("fault");   // "full", "read-only" or "" (the control)
    QTest::addColumn<bool>("lockLeft");   // an earlier run's lock file is there
    QTest::addColumn<QString>("report");  // what standard error says of the lock, "" nothing
    QTest::addColumn<QString>("cause");
    QTest::addColumn<bool>("holds");  // the lock keeps a second copy out
    const QString unwritten = QStringLiteral("单实例锁文件无法写入:");
    const QString none = QStringLiteral("无法建立单实例锁:");
    for (const Role role : {Role::Agent, Role::Controller}) {
        const QString who = role == Role::Agent ? QStringLiteral("agent ") : QStringLiteral("ctl ");
        QTest::newRow(qPrintable(who + "full disk"))
            << role << "full" << false << unwritten << "磁盘已满" << true;
        QTest::newRow(qPrintable(who + "read-only home"))
            << role << "read-only" << false << none << "文件系统只读" << false;
        QTest::newRow(qPrintable(who + "read-only home, lock file left"))
            << role << "read-only" << true << unwritten << "文件系统只读" << true;
        QTest::newRow(qPrintable(who + "writable")) << role << "" << false << ""
                                                    << "" << true;
    }
}

// A full disk or a read-only home: what keeps the lock from being made or its
// file from being written is said as it is; the program runs, and the enrolled
// agent goes online and says in its window why its files cannot be written.
// Where the lock holds all the same (its file could be made or was there
// already), a second copy still leaves at once.
void StorageFaults::startOnABadDisk() {
    QFETCH(Role, role);
    QFETCH(QString, fault);
    QFETCH(bool, lockLeft);
    QFETCH(QString, report);
    QFETCH(QString, cause);
    QFETCH(bool, holds);
    if (role == Role::Agent)
        writeEnrolment(dataFolder(*env_), server_.signalUrl().toString());
    else
        QDir().mkpath(dataFolder(*env_));
    if (lockLeft) {
        // Left by a run whose process id is now someone else's.
        const QString lock =
            role == Role::Agent ? QStringLiteral("/agent.lock") : QStringLiteral("/ctl.lock");
        QVERIFY(writeFile(dataFolder(*env_) + lock, "1\nvexora-nb-agent\nelsewhere\n"));
    }
    disk_ = std::make_unique<PrivateDiskFixture>();
    QVERIFY2(disk_->start(env_->configHome()), qPrintable(disk_->error()));
    if (fault == QLatin1String("full"))
        QVERIFY(disk_->fill());
    else if (fault == QLatin1String("read-only"))
        QVERIFY(disk_->setReadOnly(true));

    ProgramRun run;
    QVERIFY(start(run, role));
    QVERIFY(QTest::qWaitFor([&] { return !mainWindowRect(run.pid()).isEmpty(); }, kWaitMs));
    if (role == Role::Agent)
        QVERIFY(online(kDeviceId));
    QVERIFY(run.running());
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    const QString err = run.err();
    QVERIFY2(!err.contains(kAnother), qPrintable(err));
    if (report.isEmpty()) {
        QVERIFY2(!err.contains(QStringLiteral("单实例锁")), qPrintable(err));
        if (role == Role::Agent)
            QVERIFY(!shows(run.pid(), tag, QStringLiteral("本机文件无法写入"), kNotice));
    } else {
        QVERIFY2(err.contains(report + cause), qPrintable(err));
        if (role == Role::Agent)
            QVERIFY(shows(run.pid(), tag, QStringLiteral("本机文件无法写入：") + cause, kNotice));
    }
    if (!holds)
        return;
    ProgramRun second;
    QVERIFY(start(second, role));
    QVERIFY(second.finish(kWaitMs));
    QCOMPARE(second.exitCode(), 0);
    QVERIFY2(second.err().endsWith(kAnother + QStringLiteral(",退出。\n")),
             qPrintable(second.err()));
    QVERIFY(run.running());
}

// The disk fills while the setup page is open: joining is refused with the
// cause on the page, no device is made, and none after a restart either. Once
// the disk has room the same page enrols once, and a restart keeps the id.
void StorageFaults::enrolmentOnAFullDisk() {
    QDir().mkpath(dataFolder(*env_));
    disk_ = std::make_unique<PrivateDiskFixture>();
    QVERIFY2(disk_->start(env_->configHome()), qPrintable(disk_->error()));
    const int before = devices();
    for (int attempt = 0; attempt < 2; ++attempt) {
        ProgramRun run;
        QVERIFY(start(run, Role::Agent));
        QVERIFY(QTest::qWaitFor([&] { return !mainWindowRect(run.pid()).isEmpty(); }, kWaitMs));
        QVERIFY(disk_->fill());
        QVERIFY(clickText(run.pid(), QStringLiteral("加入并待命被控"), kJoinLook));
        QVERIFY(QTest::qWaitFor(
            [&] {
                return shows(run.pid(), QStringLiteral("enrol-full-%1").arg(attempt),
                             QStringLiteral("注册信息无法保存：磁盘已满"), kSetupError);
            },
            kWaitMs));
        QCOMPARE(registrations(), 0);
        QCOMPARE(devices(), before);
        QVERIFY(!run.err().contains(QStringLiteral("✓ 注册成功")));
        run.kill();
        QVERIFY(disk_->free());
    }

    // The control: room on the disk.
    ProgramRun run;
    QVERIFY(start(run, Role::Agent));
    QVERIFY(QTest::qWaitFor([&] { return !mainWindowRect(run.pid()).isEmpty(); }, kWaitMs));
    QVERIFY(clickText(run.pid(), QStringLiteral("加入并待命被控"), kJoinLook));
    QVERIFY(
        QTest::qWaitFor([&] { return settingsText("agent.ini").contains("DeviceId="); }, kWaitMs));
    QCOMPARE(registrations(), 1);
    QCOMPARE(devices(), before + 1);
    keptAcrossRestart(run, before);
}

// The disk fills between the request and the reply: the device exists, so the
// agent goes online with it, says in its window that the enrolment cannot be
// saved, and saves it once the disk has room again; a restart keeps the id.
void StorageFaults::enrolmentSavedOnceTheDiskHasRoom() {
    QDir().mkpath(dataFolder(*env_));
    disk_ = std::make_unique<PrivateDiskFixture>();
    QVERIFY2(disk_->start(env_->configHome()), qPrintable(disk_->error()));
    const int before = devices();
    ProgramRun run;
    QVERIFY(start(run, Role::Agent));
    QVERIFY(QTest::qWaitFor([&] { return !mainWindowRect(run.pid()).isEmpty(); }, kWaitMs));
    QVERIFY(server_.pause());
    const bool clicked = clickText(run.pid(), QStringLiteral("加入并待命被控"), kJoinLook);
    QTest::qWait(1000);  // the request on its way to the stopped server
    const bool filled = disk_->fill();
    QVERIFY(server_.resume());
    QVERIFY(clicked);
    QVERIFY(filled);
    QVERIFY(QTest::qWaitFor([&] { return devices() == before + 1; }, kWaitMs));
    QVERIFY(QTest::qWaitFor(
        [&] {
            return shows(run.pid(), QStringLiteral("enrol-unsaved"),
                         QStringLiteral("注册信息无法保存：磁盘已满"), kNotice);
        },
        kWaitMs));
    QVERIFY2(!run.err().contains(QStringLiteral("✓ 注册成功")), qPrintable(run.err()));
    QVERIFY(!settingsText("agent.ini").contains("DeviceId="));
    QCOMPARE(registrations(), 1);

    QVERIFY(disk_->free());
    QVERIFY(
        QTest::qWaitFor([&] { return settingsText("agent.ini").contains("DeviceId="); }, kWaitMs));
    QVERIFY(QTest::qWaitFor(
        [&] {
            return !shows(run.pid(), QStringLiteral("enrol-saved"),
                          QStringLiteral("注册信息无法保存"), kNotice);
        },
        kWaitMs));
    keptAcrossRestart(run, before);
}

void StorageFaults::allowControlOffOnAFullDisk_data() {
    QTest::addColumn<bool>("full");
    QTest::newRow("full disk") << true;
    QTest::newRow("writable") << false;
}

// Remote control switched off while the disk is full: it is off now (a call is
// refused), and the window says that the change will not survive a restart.
void StorageFaults::allowControlOffOnAFullDisk() {
    QFETCH(bool, full);
    writeEnrolment(dataFolder(*env_), server_.signalUrl().toString());
    disk_ = std::make_unique<PrivateDiskFixture>();
    QVERIFY2(disk_->start(env_->configHome()), qPrintable(disk_->error()));
    ProgramRun run;
    QVERIFY(start(run, Role::Agent));
    QVERIFY(online(kDeviceId));
    QVERIFY(QTest::qWaitFor([&] { return !mainWindowRect(run.pid()).isEmpty(); }, kWaitMs));
    if (full)
        QVERIFY(disk_->fill());
    QVERIFY(clickText(run.pid(), QStringLiteral("允许被远程控制"),
                      {TextOnScreen::styleFont(), QColor(0x1e, 0x29, 0x3b), {}}));
    const QString notice = QStringLiteral("「允许被远程控制」已关闭，但无法保存");
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    if (full) {
        QVERIFY(QTest::qWaitFor([&] { return shows(run.pid(), tag, notice, kNotice); }, kWaitMs));
        QVERIFY(!settingsText("agent.ini").contains("AllowControl"));
    } else {
        QVERIFY(QTest::qWaitFor(
            [&] { return settingsText("agent.ini").contains("AllowControl=false"); }, kWaitMs));
        QVERIFY(!shows(run.pid(), tag, notice, kNotice));
    }
    SignalPeer ctl(QStringLiteral("C00000077"));
    QVERIFY(ctl.connectTo(server_));
    ctl.send("call", QJsonObject{{"to", kDeviceId},
                                 {"mode", "control"},
                                 {"password", kPassword},
                                 {"from_name", "运维"},
                                 {"call_id", "1700000000771"}});
    QCOMPARE(ctl.waitFor("call_response").value("accepted").toBool(), false);
}

void StorageFaults::rootOwnedSettings_data() {
    QTest::addColumn<bool>("rootOwned");
    QTest::newRow("agent.ini owned by root") << true;
    QTest::newRow("agent.ini of the account") << false;
}

// agent.ini left owned by root (one run under sudo) for an agent run by its
// account: the window says at start that the file cannot be written, and
// joining is refused with the cause instead of making a device that would be
// lost. The control: the account's own file takes the enrolment.
void StorageFaults::rootOwnedSettings() {
    QFETCH(bool, rootOwned);
    Account account(QStringLiteral("vxg-storage"));
    QVERIFY(account.ok());
    const QString program = account.shared() + QStringLiteral("/bin/vexora-nb-agent");
    QVERIFY(QDir().mkpath(account.shared() + QStringLiteral("/bin")));
    QVERIFY(QFile::copy(ProgramRun::path(Role::Agent), program));
    QVERIFY(QFile::copy(server_.caPath(), account.shared() + QStringLiteral("/bin/ca.pem")));
    QVERIFY(writeFile(account.shared() + QStringLiteral("/bin/cafe.json"),
                      QJsonDocument(QJsonObject{{"api", server_.apiUrl()},
                                                {"cafe_token", kCode},
                                                {"ca_file", account.shared() + "/bin/ca.pem"}})
                          .toJson()));
    QVERIFY(runQuietly("chmod", {"-R", "a+rX", account.shared() + "/bin"}) == 0);
    const QString data = account.home() + QStringLiteral("/.config/VexoraNetBar");
    QVERIFY(QDir().mkpath(data));
    QVERIFY(QDir().mkpath(account.home() + QStringLiteral("/run")));
    QVERIFY(writeFile(data + QStringLiteral("/agent.ini"), "[Agent]\nCategory=cashier\n"));
    QVERIFY(account.own(account.home()));
    QVERIFY(runQuietly("chmod", {"0700", data, account.home() + "/run"}) == 0);
    if (rootOwned)
        QVERIFY(runQuietly("chown", {"root:root", data + "/agent.ini"}) == 0);
    QVERIFY(runQuietly("chmod", {"0600", data + "/agent.ini"}) == 0);

    QProcessEnvironment env = ProgramRun::desktopEnvironment();
    env.insert("HOME", account.home());
    env.insert("XDG_CONFIG_HOME", account.home() + "/.config");
    env.insert("XDG_DATA_HOME", account.home() + "/.local/share");
    env.insert("XDG_CACHE_HOME", account.home() + "/.cache");
    env.insert("XDG_RUNTIME_DIR", account.home() + "/run");
    env.remove("APPIMAGE");  // root's cafe.json is out of the account's reach
    // The leak checker's suppressions, where the account can read them.
    const QString supp = account.shared() + QStringLiteral("/lsan.supp");
    QString lsan = env.value("LSAN_OPTIONS");
    const QRegularExpressionMatch m = QRegularExpression("suppressions=([^:]+)").match(lsan);
    if (m.hasMatch() && QFile::copy(m.captured(1), supp)) {
        QFile::setPermissions(supp, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
        lsan.replace(m.capturedStart(1), m.capturedLength(1), supp);
        env.insert("LSAN_OPTIONS", lsan);
    }

    ProgramRun run;
    QVERIFY(run.start(QStringLiteral("setpriv"), account.asAccount() << program, env));
    QVERIFY2(QTest::qWaitFor([&] { return !mainWindowRect(run.pid()).isEmpty(); }, kWaitMs),
             qPrintable(run.err()));
    const QString tag = rootOwned ? QStringLiteral("root-owned") : QStringLiteral("own");
    const QString notice = QStringLiteral("本机文件无法写入：没有写入权限");
    QCOMPARE(shows(run.pid(), tag + QStringLiteral("-start"), notice, kNotice), rootOwned);
    QVERIFY(clickText(run.pid(), QStringLiteral("加入并待命被控"), kJoinLook));
    if (rootOwned) {
        QVERIFY(QTest::qWaitFor(
            [&] {
                return shows(run.pid(), tag + QStringLiteral("-join"),
                             QStringLiteral("注册信息无法保存：没有写入权限"), kSetupError);
            },
            kWaitMs));
        QCOMPARE(registrations(), 0);
        QFile log(data + QStringLiteral("/agent.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(!QString::fromUtf8(log.readAll()).contains(QStringLiteral("✓ 注册成功")));
        return;
    }
    QVERIFY(QTest::qWaitFor(
        [&] {
            return QSettings(data + "/agent.ini", QSettings::IniFormat)
                       .value("Agent/DeviceId")
                       .toString()
                       .size() == 9;
        },
        kWaitMs));
    QCOMPARE(registrations(), 1);
}

VEXORA_TEST_DESKTOP_MAIN(StorageFaults)
#include "tst_StorageFaults.moc"
