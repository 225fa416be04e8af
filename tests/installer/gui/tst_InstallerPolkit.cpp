/*
 * Tests the installer window end to end against the real pkexec, polkit and install worker, using
 * bundles from the shared folder named by the environment. When started as root, main passes the
 * run to runTestsAsAccount for the account "vxs-polkit". As that account, main starts the desktop
 * fixtures and then the xcb application. Each test opens a window on one bundle, ticks consent and
 * presses the primary button with real clicks, then waits for the stacked widget to reach index 2,
 * where the result heading is read. cleanup takes a screenshot of a failed test and destroys the
 * window, so every test starts with a fresh one.
 */
#include "installer/gui/InstallerWindow.h"
#include "installer/gui/WorkerOutput.h"
#include "tests/installer/gui/AccountRun.h"
#include "tests/installer/gui/WindowDriver.h"
#include "tests/support/TestEnv.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include <unistd.h>

#include <memory>

using namespace vexora;
using test::WindowDriver;

namespace {

// The stage texts that WorkerOutput::stageReached has to deliver, in this order, for a good
// install.
const QString kVerify = QStringLiteral("正在校验完整安装包…");
const QString kPackages = QStringLiteral("正在安装企业端和基础依赖，请稍候…");
const QString kPermissions = QStringLiteral("正在为所选用户配置输入权限…");

// dpkg-query prints the status field exactly as "install ok installed" only for a fully installed
// package. A package that was never installed gives different output, and the result is false.
bool installed(const QString& package) {
    QProcess q;
    q.start(QStringLiteral("dpkg-query"),
            {QStringLiteral("-W"), QStringLiteral("-f"), QStringLiteral("${Status}"), package});
    return q.waitForFinished() && q.readAllStandardOutput() == "install ok installed";
}

}  // namespace

// The window and the built bundle with the real pkexec, polkitd and install worker:
// the root side of the run made an account, three copies of a bundle that carries
// the worker tests' stub packages, and polkit rules that let the account run the
// worker of "bundle-good" and "bundle-flipped" and refuse it "bundle-refused".
class InstallerPolkitTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void bundleProgramRunsOnItsOwnQt();
    void refusedByPolkit();
    void flippedByteInstallsNothing();
    void installsForTheOwnAccountAndLaunches();

private:
    // For example, bundle("bundle-good") is the shared folder followed by "/bundle-good".
    QString bundle(const char* name) const { return shared_ + QLatin1Char('/') + name; }
    bool open(const QString& root);
    bool install();
    template <typename T>
    T* child(const char* name) const {
        // Looks the widget up by object name. The helpers below dereference the result without a
        // check, so each name must exist in the window.
        return window_->findChild<T*>(QLatin1String(name));
    }
    QString log() const { return child<QPlainTextEdit>("installationLog")->toPlainText(); }
    // Assumes the window holds a single stacked widget.
    int page() const { return window_->findChild<QStackedWidget*>()->currentIndex(); }
    QString heading() const { return child<QLabel>("resultHeading")->text(); }

    // Empty when the root side did not set the variable; initTestCase then skips.
    QString shared_ = qEnvironmentVariable(test::kSharedVar);
    std::unique_ptr<InstallerWindow> window_;
};

void InstallerPolkitTest::initTestCase() {
    // The test also skips when started as root, because main should already have switched to the
    // account.
    if (::geteuid() == 0 || shared_.isEmpty())
        QSKIP("needs root: the run makes an account, starts polkit and installs stub packages");
}

void InstallerPolkitTest::cleanup() {
    // The screenshot is taken before reset, while the failed window is still on screen.
    if (window_ != nullptr && QTest::currentTestFailed())
        WindowDriver::screenshot(QString::fromUtf8(QTest::currentTestFunction()) + "-failed");
    window_.reset();
}

// The configuration is the real one: every pre-flight check passes here.
bool InstallerPolkitTest::open(const QString& root) {
    SetupConfiguration config = desktopConfiguration(root);
    // The real probe must report no error and must name the account the test runs as; otherwise
    // the window would open on a pre-flight failure.
    if (!config.error.isEmpty() || config.currentUser != qEnvironmentVariable(test::kAccountVar)) {
        qWarning() << "configuration:" << config.error << config.currentUser;
        return false;
    }
    window_ = std::make_unique<InstallerWindow>(std::move(config));
    window_->show();
    // Waits up to 10 seconds for the window to become active, so that X input reaches it.
    return QTest::qWaitForWindowActive(window_.get(), 10000);
}

bool InstallerPolkitTest::install() {
    auto* consent = child<QCheckBox>("permissionConsent");
    // Clicks only when the box is unticked, because a second click would untick it.
    if (!consent->isChecked() && !WindowDriver::click(consent))
        return false;
    auto* button = child<QPushButton>("primary");
    // The button can become enabled only after consent is given. Once it is clicked, the window
    // has to leave page 0 for page 1 within 5 seconds.
    return QTest::qWaitFor([&] { return button->isEnabled(); }, 5000) &&
           WindowDriver::click(button) && QTest::qWaitFor([&] { return page() == 1; }, 5000);
}

// vexora-setup from the bundle, as the user starts it: it maps its window and
// runs on the Qt libraries of the bundle's runtime folder.
void InstallerPolkitTest::bundleProgramRunsOnItsOwnQt() {
    QProcess setup;
    // The program's output goes into this test's log.
    setup.setProcessChannelMode(QProcess::ForwardedChannels);
    setup.start(bundle("bundle-good") + QStringLiteral("/bin/vexora-setup"), QStringList());
    QVERIFY(setup.waitForStarted());
    QByteArray id;
    // --sync waits until a visible window with this title exists. The window id comes back as text
    // with a newline, which is trimmed before use.
    QVERIFY(WindowDriver::xdotool(
        {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
         QStringLiteral("--name"), QStringLiteral("Vexora企业版 · 图形安装程序")},
        &id));
    WindowDriver::screenshot(QStringLiteral("bundleProgram"));
    // The process's memory map lists the path of every shared library loaded in it.
    QFile maps(QStringLiteral("/proc/%1/maps").arg(setup.processId()));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    const QByteArray runtime =
        QFile::encodeName(bundle("bundle-good") + "/runtime/usr/lib/vexora-enterprise/lib/");
    for (const char* lib : {"libQt6Core.so.6", "libQt6Gui.so.6", "libQt6Widgets.so.6"}) {
        QVERIFY2(mapped.contains(runtime + lib), lib);
        // Qt must not also be loaded from the system's multiarch library folder.
        QVERIFY2(!mapped.contains(QByteArray("/x86_64-linux-gnu/") + lib), lib);
    }
    // Not installing: the window manager's close ends the program normally.
    QVERIFY(WindowDriver::xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"),
                                   QString::fromLatin1(id.trimmed()), QStringLiteral("key"),
                                   QStringLiteral("alt+F4")}));
    // A normal exit with code 0 shows that a close from the window manager ends the program
    // cleanly.
    QVERIFY(setup.waitForFinished(15000));
    QCOMPARE(setup.exitStatus(), QProcess::NormalExit);
    QCOMPARE(setup.exitCode(), 0);
}

void InstallerPolkitTest::refusedByPolkit() {
    QVERIFY(open(bundle("bundle-refused")));
    QVERIFY(install());
    // The refusal comes back from polkit, so the wait is up to 30 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(page(), 2, 30000);
    WindowDriver::screenshot(QStringLiteral("refusedByPolkit"));
    QCOMPARE(heading(), QStringLiteral("管理员授权未通过"));
    QVERIFY2(log().contains(QStringLiteral("Not authorized")), qPrintable(log()));
}

void InstallerPolkitTest::flippedByteInstallsNothing() {
    QVERIFY(open(bundle("bundle-flipped")));
    QVERIFY(install());
    // Up to 60 seconds, so the bundle's verify stage has time to run and fail.
    QTRY_COMPARE_WITH_TIMEOUT(page(), 2, 60000);
    WindowDriver::screenshot(QStringLiteral("flippedByteInstallsNothing"));
    QCOMPARE(heading(), QStringLiteral("安装未完成"));
    QVERIFY2(log().contains(QStringLiteral("VEXORA_ERROR: Release SHA-256 mismatch")),
             qPrintable(log()));
    // After the checksum mismatch, neither package may be installed.
    QVERIFY(!installed(QStringLiteral("vexora-input-permissions")));
    QVERIFY(!installed(QStringLiteral("vexora-enterprise")));
}

// The stages in turn, the result by the worker and the stub input check, and the
// launch buttons starting the installed (stub) programs.
void InstallerPolkitTest::installsForTheOwnAccountAndLaunches() {
    // The environment carries the reason to skip; when the variable is empty, the test runs.
    const QString blocked = qEnvironmentVariable(test::kBlockedVar);
    if (!blocked.isEmpty())
        QSKIP(qPrintable(blocked));
    QVERIFY(open(bundle("bundle-good")));
    QStringList statuses;
    // Connected before install so that every stage is recorded.
    connect(window_->findChild<WorkerOutput*>(), &WorkerOutput::stageReached, this,
            [&](const QString& s) { statuses << s; });
    QVERIFY(install());
    // Another package manager may hold the dpkg lock on a shared machine: try again.
    for (int attempt = 0;; ++attempt) {
        // A full install may take up to 10 minutes.
        QTRY_COMPARE_WITH_TIMEOUT(page(), 2, 600000);
        // Only an unfinished heading with "lock" in the log leads to a retry. Attempts run from 0
        // to 20, so there are at most 21 runs.
        if (heading() != QStringLiteral("安装未完成") || !log().contains("lock") || attempt == 20)
            break;
        QTest::qWait(5000);
        // Cleared so that only the last run's stages are compared.
        statuses.clear();
        QVERIFY(WindowDriver::click(child<QPushButton>("retryInstallation")));
        QTRY_COMPARE(page(), 0);
        QVERIFY(install());
    }
    WindowDriver::screenshot(QStringLiteral("installsForTheOwnAccount"));
    // Exactly three stages, with none repeated or out of order.
    QCOMPARE(statuses, (QStringList{kVerify, kPackages, kPermissions}));
    QCOMPARE(child<QLabel>("installationStatus")->text(),
             QStringLiteral("正在以当前桌面用户检查输入权限…"));
    QCOMPARE(heading(), QStringLiteral("安装完成"));
    const QString text = log();
    for (const char* line :
         {"VEXORA_STAGE:verify", "VEXORA_STAGE:packages", "VEXORA_STAGE:permissions",
          "VEXORA_RESULT:installed", "stub input check"})
        QVERIFY2(text.contains(QLatin1String(line)), line);
    QVERIFY(installed(QStringLiteral("vexora-enterprise")));

    // The process id in the file name keeps simultaneous runs apart.
    const QString launches =
        QDir::temp().filePath(QStringLiteral("vexora-launches-%1").arg(::getpid()));
    QFile::remove(launches);
    // Set in this process, so the programs that the launch buttons start inherit it.
    qputenv("VEXORA_STUB_LAUNCH_LOG", QFile::encodeName(launches));
    QVERIFY(WindowDriver::click(child<QPushButton>("launchAgent")));
    // Waiting for the first launch before the second click fixes the order of the two lines.
    QTRY_VERIFY(QFile::exists(launches));
    QVERIFY(WindowDriver::click(child<QPushButton>("launchController")));
    const auto started = [&] {
        QFile record(launches);
        return record.open(QIODevice::ReadOnly) ? record.readAll() : QByteArray();
    };
    // Both stub programs, in the order they were clicked.
    QTRY_COMPARE(started(), QByteArray("vexora-nb-agent\nvexora-nb-ctl\n"));
    QFile::remove(launches);
}

int main(int argc, char** argv) {
    if (::geteuid() == 0)
        return vexora::test::runTestsAsAccount(
            argc, argv,
            {QStringLiteral("vxs-polkit"), qEnvironmentVariable("VEXORA_SETUP_BUNDLE")});
    vexora::test::TestEnv env;
    WindowDriver driver;
    if (!driver.start()) {
        qCritical("no desktop for the window tests: %s", qPrintable(driver.error()));
        return 1;
    }
    // Set before QApplication exists, so Qt connects to the Xvfb display through xcb.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    InstallerPolkitTest tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_InstallerPolkit.moc"
