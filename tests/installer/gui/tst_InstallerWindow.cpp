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

// The installer window in this process, with stand-in scripts for pkexec and the
// input check (see StandInWindow): its setup page, the pkexec command line, the
// reading of the worker's output, retry, close, and the log's view and save.
// Driven by real X input on Xvfb under openbox, as the ordinary account that the
// installer requires.
class InstallerWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    // QTest calls this after every test function and data row, so a window or worker left by one
    // test, even one that failed partway, is ended through finish() before the next test opens its
    // own.
    void cleanup() { w_.finish(); }
    void setupPage_data();
    void setupPage();
    void installRunsPkexecWithTheWorkerCommandLine();
    void stageLineSplitAcrossWrites();
    void longRunWithoutNewlineIsOneBlock();
    void logKeepsTheLast3000Lines();
    void retryReturnsToSetupWithConsentKept();
    void closingWhileInstallingIsRefused();
    void destroyedWhileInstallingTouchesNoWidget();
    void viewLogShowsACopy();
    void saveLog_data();
    void saveLog();

private:
    // The fixture shared by all tests: it builds configurations, opens and drives the window, and
    // owns the directory that path() names and that the scripts see as $dir.
    StandInWindow w_;
};

// QSKIP here skips every test. Under root the permission checks in saveLog would not hold, because
// root ignores permission bits. own() is the current account's name, which setupPage expects
// preselected and the log header names.
void InstallerWindowTest::initTestCase() {
    if (::geteuid() == 0)
        QSKIP("runs as an ordinary account (the root side of the run makes one)");
    QVERIFY2(!w_.own().isEmpty(), "the account has no passwd entry");
}

// installable is true only in the row where no check failed and an account exists; the other two
// rows each block install for one of these reasons.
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
    SetupConfiguration config = w_.configuration("exit 1", "exit 0");
    config.error = error;
    if (noUsers)
        config.desktopUsers.clear();
    QVERIFY(w_.open(config));
    auto* users = w_.child<QComboBox>("desktopUsers");
    QStringList items;
    for (int i = 0; i < users->count(); ++i)
        items << users->itemText(i);
    QCOMPARE(items, config.desktopUsers);
    // With accounts, the current account is selected by default; with none, the combo box is
    // empty, so its current text is empty too.
    QCOMPARE(users->currentText(), noUsers ? QString() : w_.own());
    const QString notice = w_.child<QLabel>("notice")->text();
    // The notice shows a failed check's text verbatim in place of the fixed authorization notice.
    QCOMPARE(notice, error.isEmpty()
                         ? QStringLiteral("安装时会弹出系统管理员授权窗口；首次安装可能从"
                                          "系统软件源补齐基础依赖。仅为所选用户配置 "
                                          "/dev/uinput 专用组，首次授权可能需要注销再登录。")
                         : error);
    auto* install = w_.child<QPushButton>("primary");
    auto* consent = w_.child<QCheckBox>("permissionConsent");
    // Consent starts unchecked in every row, so install starts disabled.
    QVERIFY(!install->isEnabled());
    QVERIFY(WindowDriver::click(consent));
    QTRY_VERIFY(consent->isChecked());
    // Consent alone enables install only when no check failed and an account exists.
    QCOMPARE(install->isEnabled(), installable);
    // A disabled install button must not look pressable (the accent colour).
    const QColor fill = install->grab().toImage().pixelColor(6, install->height() / 2);
    QCOMPARE(fill, installable ? QColor(0x4f, 0x46, 0xe5) : QColor(0xe2, 0xe8, 0xf0));
    WindowDriver::screenshot(WindowDriver::rowName());
    QVERIFY(WindowDriver::click(consent));
    QTRY_VERIFY(!consent->isChecked());
    QVERIFY(!install->isEnabled());
    // Pressing install by other means than the button changes nothing either.
    consent->setChecked(true);
    // Consent is set by code here, not by a click, and startInstall() is called directly, so page
    // 0 must remain because of a check inside startInstall() itself and not only because the
    // button is disabled.
    if (!installable) {
        w_.window()->startInstall();
        QCOMPARE(w_.page(), 0);
    }
}

void InstallerWindowTest::installRunsPkexecWithTheWorkerCommandLine() {
    const QString record =
        "printf '%s\\n' \"$@\" > \"$dir/args\"\n"
        "readlink /proc/$$/fd/0 > \"$dir/stdin\"\n" +
        StandInWindow::waitFor("go") + "exit 1\n";
    const SetupConfiguration config = w_.configuration(record, "exit 0");
    QVERIFY(w_.open(config));
    QVERIFY(w_.begin());
    // The stdin file is written after args, so once it exists the args file is complete.
    QTRY_VERIFY(QFile::exists(w_.path("stdin")));
    QCOMPARE(w_.child<QLabel>("installationStatus")->text(), StandInWindow::kWaiting);
    QVERIFY(!w_.child<QPushButton>("closeInstaller")->isEnabled());
    QVERIFY(w_.child<QPushButton>("primary")->isHidden());
    QCOMPARE(w_.window()->findChild<QProgressBar*>()->maximum(), 0);  // busy
    // The log opens with two header lines, a version line and the target user, before any worker
    // output.
    QTRY_COMPARE(w_.logLines(), (QStringList{"Vexora Enterprise Linux 1.5.15 / GUI installer r1",
                                             "Target user: " + w_.own()}));
    WindowDriver::screenshot(WindowDriver::rowName());
    QFile args(w_.path("args"));
    QVERIFY(args.open(QIODevice::ReadOnly));
    // pkexec's argument list: its own option, the worker inside the bundle root, then --install
    // with the payload folder and --user with the chosen account.
    QCOMPARE(QString::fromUtf8(args.readAll()).split('\n', Qt::SkipEmptyParts),
             (QStringList{"--disable-internal-agent", config.root + "/bin/vexora-install-worker",
                          "--install", config.root + "/payload", "--user", w_.own()}));
    QFile in(w_.path("stdin"));
    QVERIFY(in.open(QIODevice::ReadOnly));
    // readlink on /proc/$$/fd/0 gives the path behind standard input, so the worker is started
    // with its stdin on /dev/null.
    QCOMPARE(in.readAll().trimmed(), QByteArray("/dev/null"));
}

// The status moves only when the stage line's newline arrives, and a stage line
// with a carriage return before the newline is only logged.
void InstallerWindowTest::stageLineSplitAcrossWrites() {
    // The stage line arrives in two writes, "VEXORA_STAGE:pack" and then "ages\n", each held back
    // until the test releases it; a third line then ends in \r\n.
    const QString body = "printf 'VEXORA_STAGE:pack'\n" + StandInWindow::waitFor("go1") +
                         "printf 'ages\\n'\n" + StandInWindow::waitFor("go2") +
                         "printf 'VEXORA_STAGE:permissions\\r\\n'\n" +
                         StandInWindow::waitFor("go3") + "exit 1\n";
    QVERIFY(w_.open(w_.configuration(body, "exit 0")));
    auto* output = w_.window()->findChild<WorkerOutput*>();
    auto* status = w_.child<QLabel>("installationStatus");
    QStringList statuses;
    // Every stageReached emission is recorded, so the end of the test can show that only one stage
    // was announced.
    connect(output, &WorkerOutput::stageReached, this, [&](const QString& s) { statuses << s; });
    QVERIFY(w_.begin());
    // Bytes without a newline wait in pending(), and the status does not move on a partial stage
    // name.
    QTRY_COMPARE(output->pending(), QByteArray("VEXORA_STAGE:pack"));
    QCOMPARE(status->text(), StandInWindow::kWaiting);
    QVERIFY(w_.release("go1"));
    // Once the newline completes "VEXORA_STAGE:packages", the status changes and the whole line is
    // logged.
    QTRY_COMPARE(status->text(), QStringLiteral("正在安装企业端和基础依赖，请稍候…"));
    QTRY_COMPARE(w_.logLines().last(), QStringLiteral("VEXORA_STAGE:packages"));
    QVERIFY(w_.release("go2"));
    // Logged (the view shows the carriage return as a line break of its own).
    QTRY_VERIFY(w_.logLines().contains(QStringLiteral("VEXORA_STAGE:permissions")));
    // The \r\n stage line changes nothing, so the status still shows the packages text.
    QCOMPARE(status->text(), QStringLiteral("正在安装企业端和基础依赖，请稍候…"));
    WindowDriver::screenshot(WindowDriver::rowName());
    QVERIFY(w_.release("go3"));
    // The worker's exit and the move to the result page can take a while, so this waits up to
    // 20,000 ms.
    QTRY_COMPARE_WITH_TIMEOUT(w_.page(), 2, 20000);
    QCOMPARE(statuses, QStringList{QStringLiteral("正在安装企业端和基础依赖，请稍候…")});
}

// 70,000 bytes without a newline, written at once: logged as one block once past
// 65,536 bytes, before the process ends.
void InstallerWindowTest::longRunWithoutNewlineIsOneBlock() {
    // dd copies the 70,000 'x' bytes with a single block of bs=70000, so the window receives the
    // long run without a newline while the script still blocks on "go".
    QFile run(w_.path("run"));
    QVERIFY(run.open(QIODevice::WriteOnly));
    run.write(QByteArray(70000, 'x'));
    run.close();
    const QString body = "dd if=\"$dir/run\" bs=70000 count=1 status=none\n" +
                         StandInWindow::waitFor("go") + "printf 'tail'\nexit 1\n";
    QVERIFY(w_.open(w_.configuration(body, "exit 0")));
    auto* log = w_.child<QPlainTextEdit>("installationLog");
    QVERIFY(w_.begin());
    // The block is logged before "go" is released, so the window flushes it because of its length,
    // with no newline and before the process ends, and pending() is left empty.
    QTRY_COMPARE(log->document()->lastBlock().text().size(), 70000);
    QVERIFY(w_.window()->findChild<WorkerOutput*>()->pending().isEmpty());
    QVERIFY(w_.release("go"));
    QTRY_COMPARE_WITH_TIMEOUT(w_.page(), 2, 20000);
    const QStringList lines = w_.logLines();
    QCOMPARE(lines.size(), 4);  // two header lines, the block, the unterminated tail
    QCOMPARE(lines[2], QString(70000, 'x'));
    // "tail" has no newline, yet it is logged once the process ends.
    QCOMPARE(lines[3], QStringLiteral("tail"));
}

void InstallerWindowTest::logKeepsTheLast3000Lines() {
    QVERIFY(w_.open(w_.configuration("seq -f 'line %g' 1 5000\nexit 1", "exit 0")));
    QVERIFY(w_.begin());
    QTRY_COMPARE_WITH_TIMEOUT(w_.page(), 2, 20000);
    auto* log = w_.child<QPlainTextEdit>("installationLog");
    QCOMPARE(log->blockCount(), 3000);
    const QStringList lines = w_.logLines();
    QCOMPARE(lines.first(), QStringLiteral("line 2001"));
    QCOMPARE(lines.last(), QStringLiteral("line 5000"));
}

void InstallerWindowTest::retryReturnsToSetupWithConsentKept() {
    // The counter lives in $dir/runs and starts at 0 when the file is missing, so each run prints
    // "run 1", "run 2", and so on. The second install printing "run 2" proves that pkexec was
    // started again.
    const QString counted =
        "n=$(cat \"$dir/runs\" 2>/dev/null || echo 0); n=$((n + 1))\n"
        "echo $n > \"$dir/runs\"; echo \"run $n\"; exit 126";
    QVERIFY(w_.open(w_.configuration(counted, "exit 0")));
    QVERIFY(w_.begin());
    QTRY_COMPARE_WITH_TIMEOUT(w_.page(), 2, 20000);
    QVERIFY(w_.logLines().contains(QStringLiteral("run 1")));
    QVERIFY(WindowDriver::click(w_.child<QPushButton>("retryInstallation")));
    QTRY_COMPARE_WITH_TIMEOUT(w_.page(), 0, 20000);
    WindowDriver::screenshot(WindowDriver::rowName());
    QVERIFY(w_.child<QCheckBox>("permissionConsent")->isChecked());
    QVERIFY(w_.child<QPushButton>("primary")->isVisible());
    QVERIFY(w_.child<QPushButton>("primary")->isEnabled());
    QVERIFY(w_.child<QPushButton>("retryInstallation")->isHidden());
    // Back on setup, the close button carries its setup-page label again.
    QCOMPARE(w_.child<QPushButton>("closeInstaller")->text(), QStringLiteral("取消"));
    // The next run starts with a fresh log.
    QVERIFY(WindowDriver::click(w_.child<QPushButton>("primary")));
    QTRY_COMPARE_WITH_TIMEOUT(w_.page(), 2, 20000);
    // The log was cleared for the new run: "run 1" is gone, leaving only the headers and "run 2".
    QCOMPARE(w_.logLines(), (QStringList{"Vexora Enterprise Linux 1.5.15 / GUI installer r1",
                                         "Target user: " + w_.own(), "run 2"}));
}

void InstallerWindowTest::closingWhileInstallingIsRefused() {
    QVERIFY(w_.open(w_.configuration(StandInWindow::waitFor("go") + "exit 126", "exit 0")));
    QVERIFY(w_.begin());
    QString title, text;
    // The handler is registered before alt+F4 so that it is in place when the message box opens.
    // It records the box's title and text and presses Return to dismiss it.
    WindowDriver::whenModal("QMessageBox", [&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        title = modal->windowTitle();
        text = box != nullptr ? box->text() : QString();
        WindowDriver::screenshot(WindowDriver::rowName());
        WindowDriver::key(QStringLiteral("Return"));
    });
    // Closed from the window manager, as the close button is disabled meanwhile.
    QVERIFY(WindowDriver::key(QStringLiteral("alt+F4")));
    QTRY_COMPARE(title, QStringLiteral("正在安装"));
    QCOMPARE(text, QStringLiteral("请等待安装结束。如仍在等待授权，可在系统授权窗口中取消。"
                                  "不要中断正在运行的包管理器。"));
    // With the box dismissed and the window still shown, the close was refused.
    QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
    QVERIFY(w_.window()->isVisible());
    QVERIFY(w_.release("go"));
    QTRY_COMPARE_WITH_TIMEOUT(w_.page(), 2, 20000);
    // Once the result shows, closing closes.
    QVERIFY(WindowDriver::click(w_.child<QPushButton>("closeInstaller")));
    QTRY_VERIFY(!w_.window()->isVisible());
}

// The window's end (the program quitting by other means than its close button)
// ends a worker still running; the report of that end must not reach the widgets,
// which are gone by then (the sanitizer sees any access).
void InstallerWindowTest::destroyedWhileInstallingTouchesNoWidget() {
    QVERIFY(w_.open(
        w_.configuration("echo started\n" + StandInWindow::waitFor("go") + "exit 0", "exit 0")));
    QVERIFY(w_.begin());
    // Waiting for "started" makes sure the worker is running when the window is destroyed; "go" is
    // never released.
    QTRY_VERIFY(w_.logLines().contains(QStringLiteral("started")));
    w_.destroyWindow();
    QVERIFY(w_.window() == nullptr);
}

void InstallerWindowTest::viewLogShowsACopy() {
    // The worker line is non-ASCII, so the comparisons also cover UTF-8 text reaching the copy
    // unchanged.
    QVERIFY(w_.open(w_.configuration("echo 'worker line 中文'; exit 1", "exit 0")));
    QVERIFY(w_.begin());
    QTRY_COMPARE_WITH_TIMEOUT(w_.page(), 2, 20000);
    QVERIFY(WindowDriver::click(w_.button(QStringLiteral("查看安装日志"))));
    QDialog* dialog = nullptr;
    // The assignment inside QTRY_VERIFY keeps the dialog found by findChild, which means the
    // dialog is parented to the window.
    QTRY_VERIFY((dialog = w_.window()->findChild<QDialog*>()) != nullptr && dialog->isVisible());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Vexora企业版 · 安装日志"));
    QCOMPARE(dialog->size(), QSize(760, 500));
    auto* copy = dialog->findChild<QPlainTextEdit*>();
    QVERIFY(copy->isReadOnly());
    QCOMPARE(copy->toPlainText(), w_.child<QPlainTextEdit>("installationLog")->toPlainText());
    QVERIFY(copy->toPlainText().endsWith(QStringLiteral("worker line 中文")));
    QVERIFY(QTest::qWaitForWindowActive(dialog));
    WindowDriver::screenshot(WindowDriver::rowName());
    // The QPointer turns null when the dialog is deleted, so Escape must close the dialog and also
    // delete it.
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
    QVERIFY(w_.open(w_.configuration("echo '中文 output'; exit 1", "exit 0")));
    QVERIFY(w_.begin());
    QTRY_COMPARE_WITH_TIMEOUT(w_.page(), 2, 20000);
    // In the unwritable row the folder keeps only owner read and execute. The dialog can still
    // enter it, but writing into it fails.
    const QString folder = w_.path("logs");
    QVERIFY(QDir().mkpath(folder));
    if (!writable)
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    const QString path = folder + QStringLiteral("/saved.txt");
    QString dialogTitle, boxTitle, boxText;
    // Both handlers are set up before the click opens the dialog. The error-box handler is
    // registered only in the unwritable row, and before Return submits the path.
    WindowDriver::whenModal("QFileDialog", [&](QWidget* dialog) {
        dialogTitle = dialog->windowTitle();
        WindowDriver::screenshot(WindowDriver::rowName() + QStringLiteral("-dialog"));
        if (!writable) {
            WindowDriver::whenModal("QMessageBox", [&](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                boxTitle = modal->windowTitle();
                boxText = box != nullptr ? box->text() : QString();
                WindowDriver::screenshot(WindowDriver::rowName());
                WindowDriver::key(QStringLiteral("Return"));
            });
        }
        // ctrl+a selects what the focused field holds, so typing replaces it with the full target
        // path.
        WindowDriver::key(QStringLiteral("ctrl+a"));
        WindowDriver::type(path);
        WindowDriver::key(QStringLiteral("Return"));
    });
    QVERIFY(WindowDriver::click(w_.button(QStringLiteral("保存安装日志…"))));
    QTRY_COMPARE(dialogTitle, QStringLiteral("保存安装日志"));
    if (writable) {
        QTRY_VERIFY(QFile::exists(path));
        QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        // The saved file, read as UTF-8, matches the log's plain text exactly.
        QCOMPARE(QString::fromUtf8(saved.readAll()),
                 w_.child<QPlainTextEdit>("installationLog")->toPlainText());
        return;
    }
    QTRY_COMPARE(boxTitle, QStringLiteral("保存失败"));
    QCOMPARE(boxText, QStringLiteral("无法保存日志，请选择可写目录。"));
    QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
    // A failed save leaves no file behind.
    QVERIFY(!QFile::exists(path));
}

int main(int argc, char** argv) {
    // As root, the tests are run through runTestsAsAccount, and its result is returned without
    // reaching QTest here.
    if (::geteuid() == 0)
        return vexora::test::runTestsAsAccount(argc, argv, {QStringLiteral("vxs-window"), {}});
    // env lives until main returns, covering the whole test run.
    vexora::test::TestEnv env;
    // The X server and its window manager come before the application connects.
    WindowDriver driver;
    if (!driver.start()) {
        qCritical("no desktop for the window tests: %s", qPrintable(driver.error()));
        return 1;
    }
    // The platform must be set before QApplication is constructed, so that the application
    // connects to the X server the driver started, over xcb.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    InstallerWindowTest tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_InstallerWindow.moc"
