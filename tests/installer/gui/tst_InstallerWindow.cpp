#include "installer/gui/InstallerWindow.h"
#include "installer/gui/WorkerOutput.h"
#include "tests/installer/gui/AccountRun.h"
#include "tests/installer/gui/WindowDriver.h"
#include "tests/support/TestEnv.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>

#include <pwd.h>
#include <unistd.h>

#include <memory>

using namespace vexora;
using test::WindowDriver;

namespace {

const QString kOther = QStringLiteral("vxs-someone-else");
const QString kWaiting = QStringLiteral("等待系统管理员授权…");
const QString kMissing = QStringLiteral("<missing>");

QString ownAccount() {
    const struct passwd* pw = ::getpwuid(::getuid());
    return pw != nullptr ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

QString rowName() {
    QString name = QString::fromUtf8(QTest::currentTestFunction());
    if (QTest::currentDataTag() != nullptr)
        name += QLatin1Char('-') + QString::fromUtf8(QTest::currentDataTag());
    name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_-]+")), QStringLiteral("_"));
    return name;
}

}  // namespace

// The installer window in this process, with shell scripts standing in for pkexec
// and for the input check program: they give the output sequences, exit codes and
// check results that this machine cannot give for real (a person dismissing a
// polkit dialog, a missing /dev/uinput, a crash). Driven by real X input on Xvfb
// under openbox, as the ordinary account the installer requires.
class InstallerWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void setupPage_data();
    void setupPage();
    void installRunsPkexecWithTheWorkerCommandLine();
    void stageLineSplitAcrossWrites();
    void longRunWithoutNewlineIsOneBlock();
    void logKeepsTheLast3000Lines();
    void results_data();
    void results();
    void retryReturnsToSetupWithConsentKept();
    void closingWhileInstallingIsRefused();
    void viewLogShowsACopy();
    void saveLog_data();
    void saveLog();

private:
    QString standIn(const QString& name, const QString& body);
    SetupConfiguration configuration(const QString& pkexecBody, const QString& checkBody);
    bool open(const SetupConfiguration& config);
    bool begin();
    template <typename T>
    T* child(const char* name) const {
        return window_->findChild<T*>(QLatin1String(name));
    }
    QPushButton* button(const QString& text) const;
    QStringList logLines() const;
    int page() const { return window_->findChild<QStackedWidget*>()->currentIndex(); }

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<InstallerWindow> window_;
    QString own_ = ownAccount();
};

void InstallerWindowTest::initTestCase() {
    if (::geteuid() == 0)
        QSKIP("runs as an ordinary account (the root side of the run makes one)");
    QVERIFY2(!own_.isEmpty(), "the account has no passwd entry");
}

void InstallerWindowTest::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
}

void InstallerWindowTest::cleanup() {
    if (window_ != nullptr && QTest::currentTestFailed())
        WindowDriver::screenshot(rowName() + QStringLiteral("-failed"));
    // A test that ends while a stand-in still runs lets it finish first.
    QFile(dir_->filePath("go")).open(QIODevice::WriteOnly);
    for (QProcess* p : window_ ? window_->findChildren<QProcess*>() : QList<QProcess*>())
        p->waitForFinished(10000);
    window_.reset();
    dir_.reset();
}

QString InstallerWindowTest::standIn(const QString& name, const QString& body) {
    const QString path = dir_->filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    QString script = QStringLiteral("#!/bin/sh\ndir='%1'\n").arg(dir_->path()) + body + '\n';
    f.write(script.toUtf8());
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// Waits, inside a stand-in, until the test creates $dir/<name>.
QString waitFor(const QString& name) {
    return QStringLiteral("while [ ! -e \"$dir/%1\" ]; do sleep 0.01; done\n").arg(name);
}

SetupConfiguration InstallerWindowTest::configuration(const QString& pkexecBody,
                                                      const QString& checkBody) {
    SetupConfiguration config;
    config.root = dir_->filePath("bundle");
    config.pkexec =
        pkexecBody == kMissing ? dir_->filePath("no-pkexec") : standIn("pkexec", pkexecBody);
    config.inputCheck = checkBody == kMissing
                            ? dir_->filePath("no-check")
                            : standIn("check", "touch \"$dir/check-ran\"\n" + checkBody);
    config.currentUser = own_;
    config.desktopUsers = QStringList{own_, kOther};
    config.desktopUsers.sort();
    return config;
}

bool InstallerWindowTest::open(const SetupConfiguration& config) {
    window_ = std::make_unique<InstallerWindow>(config);
    window_->show();
    return QTest::qWaitForWindowActive(window_.get(), 10000);
}

// Consent and install, both clicked.
bool InstallerWindowTest::begin() {
    auto* consent = child<QCheckBox>("permissionConsent");
    auto* install = child<QPushButton>("primary");
    if (!consent->isChecked() && !WindowDriver::click(consent))
        return false;
    if (!QTest::qWaitFor([&] { return install->isEnabled(); }, 5000))
        return false;
    return WindowDriver::click(install) && QTest::qWaitFor([&] { return page() == 1; }, 5000);
}

QPushButton* InstallerWindowTest::button(const QString& text) const {
    for (QPushButton* b : window_->findChildren<QPushButton*>()) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}

QStringList InstallerWindowTest::logLines() const {
    return child<QPlainTextEdit>("installationLog")->toPlainText().split(QLatin1Char('\n'));
}

void InstallerWindowTest::setupPage_data() {
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("noUsers");
    QTest::addColumn<bool>("installable");
    QTest::newRow("every check passed") << QString() << false << true;
    QTest::newRow("a check failed")
        << QStringLiteral("系统 glibc 低于 2.31，请使用匹配系统的安装包，不要替换系统 glibc。")
        << false << false;
    QTest::newRow("no account to choose") << QString() << true << false;
}

// The accounts offered, the notice, and the install button following the consent.
void InstallerWindowTest::setupPage() {
    QFETCH(QString, error);
    QFETCH(bool, noUsers);
    QFETCH(bool, installable);
    SetupConfiguration config = configuration("exit 1", "exit 0");
    config.error = error;
    if (noUsers)
        config.desktopUsers.clear();
    QVERIFY(open(config));
    auto* users = child<QComboBox>("desktopUsers");
    QStringList items;
    for (int i = 0; i < users->count(); ++i)
        items << users->itemText(i);
    QCOMPARE(items, config.desktopUsers);
    QCOMPARE(users->currentText(), noUsers ? QString() : own_);
    const QString notice = child<QLabel>("notice")->text();
    QCOMPARE(notice, error.isEmpty()
                         ? QStringLiteral("安装时会弹出系统管理员授权窗口；首次安装可能从"
                                          "系统软件源补齐基础依赖。仅为所选用户配置 "
                                          "/dev/uinput 专用组，首次授权可能需要注销再登录。")
                         : error);
    auto* install = child<QPushButton>("primary");
    auto* consent = child<QCheckBox>("permissionConsent");
    QVERIFY(!install->isEnabled());
    QVERIFY(WindowDriver::click(consent));
    QTRY_VERIFY(consent->isChecked());
    QCOMPARE(install->isEnabled(), installable);
    WindowDriver::screenshot(rowName());
    QVERIFY(WindowDriver::click(consent));
    QTRY_VERIFY(!consent->isChecked());
    QVERIFY(!install->isEnabled());
    // Pressing install by other means than the button changes nothing either.
    consent->setChecked(true);
    if (!installable) {
        window_->startInstall();
        QCOMPARE(page(), 0);
    }
}

void InstallerWindowTest::installRunsPkexecWithTheWorkerCommandLine() {
    const QString record =
        "printf '%s\\n' \"$@\" > \"$dir/args\"\n"
        "readlink /proc/$$/fd/0 > \"$dir/stdin\"\n" +
        waitFor("go") + "exit 1\n";
    const SetupConfiguration config = configuration(record, "exit 0");
    QVERIFY(open(config));
    QVERIFY(begin());
    QTRY_VERIFY(QFile::exists(dir_->filePath("stdin")));
    QCOMPARE(child<QLabel>("installationStatus")->text(), kWaiting);
    QVERIFY(!child<QPushButton>("closeInstaller")->isEnabled());
    QVERIFY(child<QPushButton>("primary")->isHidden());
    QCOMPARE(window_->findChild<QProgressBar*>()->maximum(), 0);  // busy
    QTRY_COMPARE(logLines(), (QStringList{"Vexora Enterprise Linux 1.5.15 / GUI installer r1",
                                          "Target user: " + own_}));
    WindowDriver::screenshot(rowName());
    QFile args(dir_->filePath("args"));
    QVERIFY(args.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(args.readAll()).split('\n', Qt::SkipEmptyParts),
             (QStringList{"--disable-internal-agent", config.root + "/bin/vexora-install-worker",
                          "--install", config.root + "/payload", "--user", own_}));
    QFile in(dir_->filePath("stdin"));
    QVERIFY(in.open(QIODevice::ReadOnly));
    QCOMPARE(in.readAll().trimmed(), QByteArray("/dev/null"));
}

// The status moves only when the stage line's newline arrives, and a stage line
// with a carriage return before the newline is only logged.
void InstallerWindowTest::stageLineSplitAcrossWrites() {
    const QString body = "printf 'VEXORA_STAGE:pack'\n" + waitFor("go1") + "printf 'ages\\n'\n" +
                         waitFor("go2") + "printf 'VEXORA_STAGE:permissions\\r\\n'\n" +
                         waitFor("go3") + "exit 1\n";
    QVERIFY(open(configuration(body, "exit 0")));
    auto* output = window_->findChild<WorkerOutput*>();
    auto* status = child<QLabel>("installationStatus");
    QStringList statuses;
    connect(output, &WorkerOutput::stageReached, this, [&](const QString& s) { statuses << s; });
    QVERIFY(begin());
    QTRY_COMPARE(output->pending(), QByteArray("VEXORA_STAGE:pack"));
    QCOMPARE(status->text(), kWaiting);
    QVERIFY(QFile(dir_->filePath("go1")).open(QIODevice::WriteOnly));
    QTRY_COMPARE(status->text(), QStringLiteral("正在安装企业端和基础依赖，请稍候…"));
    QTRY_COMPARE(logLines().last(), QStringLiteral("VEXORA_STAGE:packages"));
    QVERIFY(QFile(dir_->filePath("go2")).open(QIODevice::WriteOnly));
    // Logged (the view shows the carriage return as a line break of its own).
    QTRY_VERIFY(logLines().contains(QStringLiteral("VEXORA_STAGE:permissions")));
    QCOMPARE(status->text(), QStringLiteral("正在安装企业端和基础依赖，请稍候…"));
    WindowDriver::screenshot(rowName());
    QVERIFY(QFile(dir_->filePath("go3")).open(QIODevice::WriteOnly));
    QTRY_COMPARE(page(), 2);
    QCOMPARE(statuses, QStringList{QStringLiteral("正在安装企业端和基础依赖，请稍候…")});
}

// 70,000 bytes without a newline, written at once: logged as one block once past
// 65,536 bytes, before the process ends.
void InstallerWindowTest::longRunWithoutNewlineIsOneBlock() {
    QFile run(dir_->filePath("run"));
    QVERIFY(run.open(QIODevice::WriteOnly));
    run.write(QByteArray(70000, 'x'));
    run.close();
    const QString body = "dd if=\"$dir/run\" bs=70000 count=1 status=none\n" + waitFor("go") +
                         "printf 'tail'\nexit 1\n";
    QVERIFY(open(configuration(body, "exit 0")));
    auto* log = child<QPlainTextEdit>("installationLog");
    QVERIFY(begin());
    QTRY_COMPARE(log->document()->lastBlock().text().size(), 70000);
    QVERIFY(window_->findChild<WorkerOutput*>()->pending().isEmpty());
    QVERIFY(QFile(dir_->filePath("go")).open(QIODevice::WriteOnly));
    QTRY_COMPARE(page(), 2);
    const QStringList lines = logLines();
    QCOMPARE(lines.size(), 4);  // two header lines, the block, the unterminated tail
    QCOMPARE(lines[2], QString(70000, 'x'));
    QCOMPARE(lines[3], QStringLiteral("tail"));
}

void InstallerWindowTest::logKeepsTheLast3000Lines() {
    QVERIFY(open(configuration("seq -f 'line %g' 1 5000\nexit 1", "exit 0")));
    QVERIFY(begin());
    QTRY_COMPARE_WITH_TIMEOUT(page(), 2, 20000);
    auto* log = child<QPlainTextEdit>("installationLog");
    QCOMPARE(log->blockCount(), 3000);
    const QStringList lines = logLines();
    QCOMPARE(lines.first(), QStringLiteral("line 2001"));
    QCOMPARE(lines.last(), QStringLiteral("line 5000"));
}

void InstallerWindowTest::results_data() {
    QTest::addColumn<QString>("pkexec");  // the stand-in's body, or <missing>
    QTest::addColumn<bool>("own");        // installing for the own account
    QTest::addColumn<QString>("check");   // the input check's body, or <missing>
    QTest::addColumn<QString>("heading");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("launch");
    QTest::addColumn<bool>("checkRan");

    const QString done = QStringLiteral("安装完成 · 输入权限待检查");
    const QString unfinished = QStringLiteral("安装未完成");
    QTest::newRow("0, own account, check 0")
        << "exit 0" << true << "echo 'uinput ok 中文'; exit 0" << QStringLiteral("安装完成")
        << QStringLiteral(
               "当前用户可以访问输入驱动接口。可以启动两个企业端；屏幕采集、实际输入和"
               "远程连接仍需在目标桌面验证。")
        << true << true;
    QTest::newRow("0, own account, check 10")
        << "exit 0" << true << "exit 10" << done << inputStatusText(10) << false << true;
    QTest::newRow("0, own account, check 11")
        << "exit 0" << true << "exit 11" << done << inputStatusText(11) << false << true;
    QTest::newRow("0, own account, check 12")
        << "exit 0" << true << "exit 12" << QStringLiteral("安装完成 · 请注销后重新登录")
        << inputStatusText(12) << false << true;
    QTest::newRow("0, own account, check 1")
        << "exit 0" << true << "exit 1" << done << inputStatusText(1) << false << true;
    QTest::newRow("0, own account, check crashes")
        << "exit 0" << true << "kill -SEGV $$" << done << inputStatusText(-1) << false << true;
    QTest::newRow("0, own account, check missing")
        << "exit 0" << true << kMissing << QStringLiteral("安装完成 · 自检未运行")
        << QStringLiteral("无法启动输入权限自检，请查看日志并重新运行安装器。") << false << false;
    QTest::newRow("0, other account")
        << "exit 0" << false << "exit 0" << QStringLiteral("安装完成 · 请切换到所选用户")
        << "已为 " + kOther +
               " 配置权限。请由该用户登录桌面，完成输入自检后从应用菜单启动；不会替其他用户启动程序"
               "。"
        << false << false;
    QTest::newRow("2 input pending")
        << "exit 2" << true << "exit 0" << QStringLiteral("安装完成 · 输入配置尚未完成")
        << QStringLiteral(
               "程序已安装，但 uinput、udev 或安全策略检查未通过。请查看日志，处理系统"
               "限制后重新运行安装器；单纯重启程序不保证可以控制。")
        << false << false;
    QTest::newRow("126 dialog dismissed")
        << "exit 126" << true << "exit 0" << QStringLiteral("已取消管理员授权")
        << QStringLiteral("没有获得本次安装授权。可以返回重试，密码仅由系统授权窗口处理。") << false
        << false;
    QTest::newRow("127 not authorised")
        << "exit 127" << true << "exit 0" << QStringLiteral("管理员授权未通过")
        << QStringLiteral("请检查管理员身份、系统 polkit 服务及图形桌面授权代理，然后返回重试。")
        << false << false;
    QTest::newRow("1 worker failed")
        << "echo 'VEXORA_ERROR: APT installation failed' >&2; exit 1" << true << "exit 0"
        << unfinished
        << QStringLiteral(
               "请查看或保存安装日志。可能是软件源、网络、包管理器占用或权限配置失败；"
               "已完成的步骤不会自动回滚。")
        << false << false;
    QTest::newRow("worker crashed")
        << "kill -SEGV $$" << true << "exit 0" << unfinished
        << QStringLiteral(
               "安装进程意外结束。部分组件可能已经安装，请保存日志并排查后重试；不会假定"
               "已经自动回滚。")
        << false << false;
    QTest::newRow("pkexec missing")
        << kMissing << true << "exit 0" << QStringLiteral("无法打开系统授权")
        << QStringLiteral("请确认 pkexec 及桌面 polkit 授权代理正常运行，再返回重试。") << false
        << false;
}

// The result page for each way a run can end.
void InstallerWindowTest::results() {
    QFETCH(QString, pkexec);
    QFETCH(bool, own);
    QFETCH(QString, check);
    QFETCH(QString, heading);
    QFETCH(QString, text);
    QFETCH(bool, launch);
    QFETCH(bool, checkRan);
    QVERIFY(open(configuration(pkexec, check)));
    child<QComboBox>("desktopUsers")->setCurrentText(own ? own_ : kOther);
    QVERIFY(begin());
    QTRY_COMPARE_WITH_TIMEOUT(page(), 2, 20000);
    WindowDriver::screenshot(rowName());
    QCOMPARE(child<QLabel>("resultHeading")->text(), heading);
    QCOMPARE(child<QLabel>("resultDescription")->text(), text);
    QCOMPARE(child<QPushButton>("launchAgent")->isEnabled(), launch);
    QCOMPARE(child<QPushButton>("launchController")->isEnabled(), launch);
    QCOMPARE(QFile::exists(dir_->filePath("check-ran")), checkRan);
    QVERIFY(child<QPushButton>("primary")->isHidden());
    QVERIFY(child<QPushButton>("retryInstallation")->isVisible());
    QVERIFY(child<QPushButton>("closeInstaller")->isEnabled());
    QCOMPARE(child<QPushButton>("closeInstaller")->text(), QStringLiteral("完成"));
    QCOMPARE(window_->findChild<QProgressBar*>()->value(), 1);
    if (check.contains(QStringLiteral("中文")))
        QCOMPARE(logLines().last(), QStringLiteral("uinput ok 中文"));
}

void InstallerWindowTest::retryReturnsToSetupWithConsentKept() {
    QVERIFY(open(configuration("echo first run; exit 126", "exit 0")));
    QVERIFY(begin());
    QTRY_COMPARE(page(), 2);
    QVERIFY(WindowDriver::click(child<QPushButton>("retryInstallation")));
    QTRY_COMPARE(page(), 0);
    WindowDriver::screenshot(rowName());
    QVERIFY(child<QCheckBox>("permissionConsent")->isChecked());
    QVERIFY(child<QPushButton>("primary")->isVisible());
    QVERIFY(child<QPushButton>("primary")->isEnabled());
    QVERIFY(child<QPushButton>("retryInstallation")->isHidden());
    QCOMPARE(child<QPushButton>("closeInstaller")->text(), QStringLiteral("取消"));
    // The next run starts with a fresh log.
    QVERIFY(WindowDriver::click(child<QPushButton>("primary")));
    QTRY_COMPARE(page(), 2);
    QVERIFY(!logLines().contains(QStringLiteral("first run")) ||
            logLines().count("first run") == 1);
    QCOMPARE(logLines().first(),
             QStringLiteral("Vexora Enterprise Linux 1.5.15 / GUI installer r1"));
}

void InstallerWindowTest::closingWhileInstallingIsRefused() {
    QVERIFY(open(configuration(waitFor("go") + "exit 126", "exit 0")));
    QVERIFY(begin());
    QString title, text;
    WindowDriver::whenModal("QMessageBox", [&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        title = modal->windowTitle();
        text = box != nullptr ? box->text() : QString();
        WindowDriver::screenshot(rowName());
        WindowDriver::key(QStringLiteral("Return"));
    });
    // Closed from the window manager, as the close button is disabled meanwhile.
    QVERIFY(WindowDriver::key(QStringLiteral("alt+F4")));
    QTRY_COMPARE(title, QStringLiteral("正在安装"));
    QCOMPARE(text, QStringLiteral("请等待安装结束。如仍在等待授权，可在系统授权窗口中取消。"
                                  "不要中断正在运行的包管理器。"));
    QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
    QVERIFY(window_->isVisible());
    QVERIFY(QFile(dir_->filePath("go")).open(QIODevice::WriteOnly));
    QTRY_COMPARE(page(), 2);
    // Once the result shows, closing closes.
    QVERIFY(WindowDriver::click(child<QPushButton>("closeInstaller")));
    QTRY_VERIFY(!window_->isVisible());
}

void InstallerWindowTest::viewLogShowsACopy() {
    QVERIFY(open(configuration("echo 'worker line 中文'; exit 1", "exit 0")));
    QVERIFY(begin());
    QTRY_COMPARE(page(), 2);
    QVERIFY(WindowDriver::click(button(QStringLiteral("查看安装日志"))));
    QDialog* dialog = nullptr;
    QTRY_VERIFY((dialog = window_->findChild<QDialog*>()) != nullptr && dialog->isVisible());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Vexora企业版 · 安装日志"));
    QCOMPARE(dialog->size(), QSize(760, 500));
    auto* copy = dialog->findChild<QPlainTextEdit*>();
    QVERIFY(copy->isReadOnly());
    QCOMPARE(copy->toPlainText(), child<QPlainTextEdit>("installationLog")->toPlainText());
    QVERIFY(copy->toPlainText().endsWith(QStringLiteral("worker line 中文")));
    QVERIFY(QTest::qWaitForWindowActive(dialog));
    WindowDriver::screenshot(rowName());
    QPointer<QDialog> guard(dialog);
    QVERIFY(WindowDriver::key(QStringLiteral("Escape")));
    QTRY_VERIFY(guard.isNull());  // deleted when closed
}

void InstallerWindowTest::saveLog_data() {
    QTest::addColumn<bool>("writable");
    QTest::newRow("writable folder") << true;
    QTest::newRow("unwritable folder") << false;
}

// Saved through the file dialog, typed into as a person would.
void InstallerWindowTest::saveLog() {
    QFETCH(bool, writable);
    QVERIFY(open(configuration("echo '中文 output'; exit 1", "exit 0")));
    QVERIFY(begin());
    QTRY_COMPARE(page(), 2);
    const QString folder = dir_->filePath("logs");
    QVERIFY(QDir().mkpath(folder));
    if (!writable)
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    const QString path = folder + QStringLiteral("/saved.txt");
    QString dialogTitle, boxTitle, boxText;
    WindowDriver::whenModal("QFileDialog", [&](QWidget* dialog) {
        dialogTitle = dialog->windowTitle();
        WindowDriver::screenshot(rowName() + QStringLiteral("-dialog"));
        if (!writable) {
            WindowDriver::whenModal("QMessageBox", [&](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                boxTitle = modal->windowTitle();
                boxText = box != nullptr ? box->text() : QString();
                WindowDriver::screenshot(rowName());
                WindowDriver::key(QStringLiteral("Return"));
            });
        }
        WindowDriver::key(QStringLiteral("ctrl+a"));
        WindowDriver::type(path);
        WindowDriver::key(QStringLiteral("Return"));
    });
    QVERIFY(WindowDriver::click(button(QStringLiteral("保存安装日志…"))));
    QTRY_COMPARE(dialogTitle, QStringLiteral("保存安装日志"));
    if (writable) {
        QTRY_VERIFY(QFile::exists(path));
        QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(saved.readAll()),
                 child<QPlainTextEdit>("installationLog")->toPlainText());
        return;
    }
    QTRY_COMPARE(boxTitle, QStringLiteral("保存失败"));
    QCOMPARE(boxText, QStringLiteral("无法保存日志，请选择可写目录。"));
    QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
    QVERIFY(!QFile::exists(path));
}

int main(int argc, char** argv) {
    if (::geteuid() == 0)
        return vexora::test::runTestsAsAccount(argc, argv, {QStringLiteral("vxs-window"), {}});
    vexora::test::TestEnv env;
    // The X server and its window manager come before the application connects.
    WindowDriver driver;
    if (!driver.start()) {
        qCritical("no desktop for the window tests: %s", qPrintable(driver.error()));
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    InstallerWindowTest tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_InstallerWindow.moc"
