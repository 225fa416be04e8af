#include "installer/gui/InstallerWindow.h"
#include "installer/gui/WorkerOutput.h"
#include "tests/installer/gui/AccountRun.h"
#include "tests/installer/gui/StandInWindow.h"
#include "tests/installer/gui/WindowDriver.h"
#include "tests/support/TestEnv.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>

#include <unistd.h>

#include <memory>

using namespace vexora;
using test::StandInWindow;
using test::WindowDriver;

// The result page for each way a run can end: the worker's exit codes through
// pkexec, the input check's codes for the own account, crashes and programs that
// are missing, all given by stand-in scripts (see StandInWindow). Driven by real X
// input on Xvfb under openbox, as the ordinary account that the installer requires.
class InstallerResultsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup() { w_.finish(); }
    void results_data();
    void results();

private:
    StandInWindow w_;
};

void InstallerResultsTest::initTestCase() {
    if (::geteuid() == 0)
        QSKIP("runs as an ordinary account (the root side of the run makes one)");
    // An empty own() means the account has no passwd entry; without it the rows for the own
    // account could not pick it.
    QVERIFY2(!w_.own().isEmpty(), "the account has no passwd entry");
}

void InstallerResultsTest::results_data() {
    // StandInWindow::kMissing in place of a body means that no script is given.
    QTest::addColumn<QString>("pkexec");  // the stand-in's body, or <missing>
    QTest::addColumn<bool>("own");        // installing for the own account
    QTest::addColumn<QString>("check");   // the input check's body, or <missing>
    QTest::addColumn<QString>("heading");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("launch");
    QTest::addColumn<bool>("checkRan");

    // Shared by every row in which the check ran but did not report success: codes 10, 11 and 1,
    // and a crash.
    const QString done = QStringLiteral("安装完成 · 输入权限待检查");
    const QString unfinished = QStringLiteral("安装未完成");
    // The only row with the launch buttons enabled: the worker returns 0, the install is for the
    // own account, and the check returns 0.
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
    // Code 12 has its own heading, unlike the other failing check codes.
    QTest::newRow("0, own account, check 12")
        << "exit 0" << true << "exit 12" << QStringLiteral("安装完成 · 请注销后重新登录")
        << inputStatusText(12) << false << true;
    QTest::newRow("0, own account, check 1")
        << "exit 0" << true << "exit 1" << done << inputStatusText(1) << false << true;
    // kill -SEGV $$ makes the script's shell kill itself, so the check ends by a signal; the row
    // expects inputStatusText(-1).
    QTest::newRow("0, own account, check crashes")
        << "exit 0" << true << "kill -SEGV $$" << done << inputStatusText(-1) << false << true;
    // A missing check program is never started, so the check-ran file must not appear.
    QTest::newRow("0, own account, check missing")
        << "exit 0" << true << StandInWindow::kMissing << QStringLiteral("安装完成 · 自检未运行")
        << QStringLiteral("无法启动输入权限自检，请查看日志并重新运行安装器。") << false << false;
    // The worker succeeds, but for another account the check is not run and nothing is launched;
    // the description names kOther.
    QTest::newRow("0, other account")
        << "exit 0" << false << "exit 0" << QStringLiteral("安装完成 · 请切换到所选用户")
        << "已为 " + StandInWindow::kOther +
               " 配置权限。请由该用户登录桌面，完成输入自检后从应用菜单启动；不会替其他用户启动程序"
               "。"
        << false << false;
    // Worker exit code 2 is its own case: installed, with input configuration still to do.
    QTest::newRow("2 input pending")
        << "exit 2" << true << "exit 0" << QStringLiteral("安装完成 · 输入配置尚未完成")
        << QStringLiteral(
               "程序已安装，但 uinput、udev 或安全策略检查未通过。请查看日志，处理系统"
               "限制后重新运行安装器；单纯重启程序不保证可以控制。")
        << false << false;
    // The exit codes 126 and 127 come back from pkexec itself and give two different headings.
    QTest::newRow("126 dialog dismissed")
        << "exit 126" << true << "exit 0" << QStringLiteral("已取消管理员授权")
        << QStringLiteral("没有获得本次安装授权。可以返回重试，密码仅由系统授权窗口处理。") << false
        << false;
    QTest::newRow("127 not authorised")
        << "exit 127" << true << "exit 0" << QStringLiteral("管理员授权未通过")
        << QStringLiteral("请检查管理员身份、系统 polkit 服务及图形桌面授权代理，然后返回重试。")
        << false << false;
    // The worker's error line goes to standard error before exit 1.
    QTest::newRow("1 worker failed")
        << "echo 'VEXORA_ERROR: APT installation failed' >&2; exit 1" << true << "exit 0"
        << unfinished
        << QStringLiteral(
               "请查看或保存安装日志。可能是软件源、网络、包管理器占用或权限配置失败；"
               "已完成的步骤不会自动回滚。")
        << false << false;
    // The worker script kills itself with a signal, so it has no exit code to report.
    QTest::newRow("worker crashed")
        << "kill -SEGV $$" << true << "exit 0" << unfinished
        << QStringLiteral(
               "安装进程意外结束。部分组件可能已经安装，请保存日志并排查后重试；不会假定"
               "已经自动回滚。")
        << false << false;
    // The pkexec program itself is missing.
    QTest::newRow("pkexec missing")
        << StandInWindow::kMissing << true << "exit 0" << QStringLiteral("无法打开系统授权")
        << QStringLiteral("请确认 pkexec 及桌面 polkit 授权代理正常运行，再返回重试。") << false
        << false;
}

// The result page for each way a run can end.
void InstallerResultsTest::results() {
    QFETCH(QString, pkexec);
    QFETCH(bool, own);
    QFETCH(QString, check);
    QFETCH(QString, heading);
    QFETCH(QString, text);
    QFETCH(bool, launch);
    QFETCH(bool, checkRan);
    QVERIFY(w_.open(w_.configuration(pkexec, check)));
    // The target account is chosen by its text in the list before the run begins.
    w_.child<QComboBox>("desktopUsers")->setCurrentText(own ? w_.own() : StandInWindow::kOther);
    QVERIFY(w_.begin());
    // Up to 20 seconds to reach the result page.
    QTRY_COMPARE_WITH_TIMEOUT(w_.page(), 2, 20000);
    WindowDriver::screenshot(WindowDriver::rowName());
    QCOMPARE(w_.child<QLabel>("resultHeading")->text(), heading);
    QCOMPARE(w_.child<QLabel>("resultDescription")->text(), text);
    QCOMPARE(w_.child<QPushButton>("launchAgent")->isEnabled(), launch);
    QCOMPARE(w_.child<QPushButton>("launchController")->isEnabled(), launch);
    // The check-ran file under w_.path must exist exactly when the row expects the check to have
    // run.
    QCOMPARE(QFile::exists(w_.path("check-ran")), checkRan);
    // These checks hold on every result page: primary hidden, retry shown, close enabled, and the
    // progress bar at 1.
    QVERIFY(w_.child<QPushButton>("primary")->isHidden());
    QVERIFY(w_.child<QPushButton>("retryInstallation")->isVisible());
    QVERIFY(w_.child<QPushButton>("closeInstaller")->isEnabled());
    QCOMPARE(w_.child<QPushButton>("closeInstaller")->text(), QStringLiteral("完成"));
    QCOMPARE(w_.window()->findChild<QProgressBar*>()->value(), 1);
    // Only the first row's check prints, and its last log line has to match it, which shows that
    // UTF-8 output reaches the log unchanged.
    if (check.contains(QStringLiteral("中文")))
        QCOMPARE(w_.logLines().last(), QStringLiteral("uinput ok 中文"));
}

int main(int argc, char** argv) {
    if (::geteuid() == 0)
        return vexora::test::runTestsAsAccount(argc, argv, {QStringLiteral("vxs-results"), {}});
    vexora::test::TestEnv env;
    // The X server and its window manager come before the application connects.
    WindowDriver driver;
    if (!driver.start()) {
        qCritical("no desktop for the window tests: %s", qPrintable(driver.error()));
        return 1;
    }
    // Set before QApplication is created, so Qt uses the Xvfb display started above.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    InstallerResultsTest tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_InstallerResults.moc"
