/*
 * Runs one installation through a stack of three pages, setup, progress and result, which the
 * methods switch between by index 0, 1 and 2. startInstall() launches the worker under pkexec and
 * hands its merged output to WorkerOutput, which was built on the log and whose stageReached
 * signal sets the status label. installationFinished() turns the worker's exit code into a result.
 * A clean exit for the current desktop user first runs the input check, whose code
 * inputCheckFinished() maps. installing_ holds from the start of a run until showResult(), and
 * refuses both a second start and closing the window in between.
 */
#include "installer/gui/InstallerWindow.h"

#include "installer/gui/InstallerLog.h"
#include "installer/gui/WorkerOutput.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <unistd.h>

namespace vexora {

namespace {

// Opens a message on `parent` and returns at once: the worker's output and its
// end go on being read while it is up.
void openMessage(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                 const QString& text) {
    auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, parent);
    // Nobody keeps the pointer, so the box deletes itself when closed; open() shows it
    // window-modal without running a nested event loop.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

constexpr int kMaxLogLines = 3000;
// Far above 3000 ordinary lines; bounds a log of long unterminated output.
constexpr qsizetype kMaxLogChars = 512 * 1024;

// The id selectors match the object names set through plainLabel() and setObjectName() below, such
// as "title", "notice" and "primary".
const char kStyleSheet[] =
    "QMainWindow{background:#f4f6fb;color:#1e293b;}QLabel{color:#334155;} "
    "QLabel#title{font-size:26px;font-weight:700;color:#172554;}QLabel#eyebrow{font-size:12px;"
    "color:#4f46e5;}QLabel#sectionTitle,QLabel#resultHeading{font-size:20px;font-weight:650;"
    "color:#172554;}QLabel#notice{background:#fff7e6;color:#854d0e;padding:14px;border-radius:"
    "9px;}QPushButton{padding:10px 18px;border:1px solid #cbd5e1;border-radius:8px;background:"
    "white;color:#334155;}QPushButton#primary{background:#4f46e5;color:white;border:0;"
    "font-weight:600;}QPushButton:disabled{background:#e2e8f0;color:#94a3b8;border:0;}"
    // The id selector above outranks ":disabled": without this rule a disabled
    // install button would still look pressable.
    "QPushButton#primary:disabled{background:#e2e8f0;color:#94a3b8;border:0;}QComboBox{"
    "padding:10px;background:white;border:1px solid #cbd5e1;border-radius:7px;}QPlainTextEdit{"
    "background:#0f172a;color:#cbd5e1;border:0;border-radius:8px;padding:10px;font-size:12px;}"
    "QProgressBar{border:0;background:#e0e7ff;border-radius:5px;height:9px;}QProgressBar::chunk{"
    "background:#6366f1;border-radius:5px;}QCheckBox{spacing:9px;}";

// Set when the progress page is built and again by each startInstall(), so a retry does not open
// on the previous run's last stage.
const char kWaitingStatus[] = "等待系统管理员授权…";

QLabel* plainLabel(const QString& text, const char* objectName = nullptr) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    // Plain text keeps user names, error text and worker output from being read as rich-text
    // markup.
    label->setTextFormat(Qt::PlainText);
    if (objectName != nullptr)
        label->setObjectName(QLatin1String(objectName));
    return label;
}

QVBoxLayout* pageLayout(QWidget* page, int top) {
    auto* layout = new QVBoxLayout(page);
    // No side margins: the central layout already gives 32 pixels on each side.
    layout->setContentsMargins(0, top, 0, 0);
    return layout;
}

}  // namespace

// Codes 10, 11 and 12 each get their own text; any other code, including the -1 that
// inputCheckFinished() passes for a crash, falls to the default.
QString inputStatusText(int code) {
    switch (code) {
        case 10:
            return QStringLiteral(
                "程序已安装，但系统未提供 /dev/uinput。请检查内核 uinput "
                "模块及麒麟安全策略，再重新运行安装器配置权限。");
        case 11:
            return QStringLiteral(
                "程序已安装，但当前用户仍无输入设备权限。请检查 udev "
                "规则、麒麟安全中心和用户组；不要开放全部输入设备。");
        case 12:
            return QStringLiteral(
                "输入权限已为该账号配置，但当前桌面仍持有旧用户组。请保存工作，完整注销桌面并重新"
                "登录后，再启动被控端。安装器不会替你注销或中断现有远控。");
        default:
            return QStringLiteral(
                "程序已安装，但输入驱动检查尚未通过。请查看安装日志，检查内核、设备权限或系统安全"
                "策略；不要当作远控输入已就绪。");
    }
}

InstallerWindow::InstallerWindow(SetupConfiguration configuration, QWidget* parent)
    : QMainWindow(parent),
      configuration_(std::move(configuration)),
      installProcess_(new QProcess(this)),
      checkProcess_(new QProcess(this)) {
    // With stderr merged into stdout, readOutput() and inputCheckFinished() take everything the
    // child writes from one stream with readAll().
    installProcess_->setProcessChannelMode(QProcess::MergedChannels);
    checkProcess_->setProcessChannelMode(QProcess::MergedChannels);
    setWindowTitle(QStringLiteral("Vexora企业版 · 图形安装程序"));
    resize(830, 700);
    setMinimumSize(760, 650);
    setStyleSheet(QLatin1String(kStyleSheet));

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(32, 28, 32, 24);
    layout->setSpacing(14);
    layout->addWidget(buildHeader());
    layout->addWidget(plainLabel(
        QStringLiteral("1.5.15  ·  麒麟 V10 SP1 / Intel 64 位兼容测试包  ·  图形安装器 r1")));
    // The order of addWidget() fixes the indices that startInstall(), showResult() and retry()
    // pass to setCurrentIndex().
    pages_ = new QStackedWidget;
    pages_->addWidget(buildSetupPage());
    pages_->addWidget(buildProgressPage());
    pages_->addWidget(buildResultPage());
    layout->addWidget(pages_, 1);

    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    retryButton_ = new QPushButton(QStringLiteral("返回重试"));
    retryButton_->setObjectName(QStringLiteral("retryInstallation"));
    retryButton_->hide();
    closeButton_ = new QPushButton(QStringLiteral("取消"));
    closeButton_->setObjectName(QStringLiteral("closeInstaller"));
    installButton_ = new QPushButton(QStringLiteral("授权并安装"));
    installButton_->setObjectName(QStringLiteral("primary"));
    // Stays disabled until the consent box's toggle handler in wire() enables it.
    installButton_->setEnabled(false);
    bottom->addWidget(retryButton_);
    bottom->addWidget(closeButton_);
    bottom->addWidget(installButton_);
    layout->addLayout(bottom);
    setCentralWidget(central);

    // Built after the pages because it needs logView_ from buildProgressPage(); wire() comes last
    // because it connects output_ and the widgets.
    log_ = new InstallerLog(logView_, kMaxLogLines, kMaxLogChars, this);
    output_ = new WorkerOutput(log_, this);
    output_->setObjectName(QStringLiteral("workerOutput"));
    wire();
}

InstallerWindow::~InstallerWindow() {
    // A process still running is ended by its destructor, which reports it as
    // finished: by then the widgets that the reports would update are gone.
    installProcess_->disconnect(this);
    checkProcess_->disconnect(this);
}

QWidget* InstallerWindow::buildHeader() {
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    const QPixmap logo(configuration_.root + QStringLiteral("/logo.png"));
    // The logo is optional: a missing or unreadable file leaves the pixmap null and the header
    // shows text only.
    if (!logo.isNull()) {
        auto* logoLabel = new QLabel;
        logoLabel->setPixmap(logo.scaled(56, 56, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        row->addWidget(logoLabel);
    }
    auto* column = new QVBoxLayout;
    column->addWidget(plainLabel(QStringLiteral("VEXORA ENTERPRISE  /  LINUX SETUP"), "eyebrow"));
    column->addWidget(plainLabel(QStringLiteral("安装Vexora企业版"), "title"));
    row->addLayout(column, 1);
    return header;
}

QWidget* InstallerWindow::buildSetupPage() {
    auto* page = new QWidget;
    QVBoxLayout* layout = pageLayout(page, 12);
    layout->setSpacing(14);
    layout->addWidget(plainLabel(QStringLiteral("一次安装，两个企业端"), "sectionTitle"));
    layout->addWidget(plainLabel(QStringLiteral(
        "包含企业版被控端、控制端及独立 Qt 6 运行库。安装位置由系统包管理器管理，不替换麒麟自带 Qt "
        "5 或系统 glibc。")));
    layout->addWidget(plainLabel(QStringLiteral("允许哪个桌面用户使用远程输入？")));
    userBox_ = new QComboBox;
    userBox_->setObjectName(QStringLiteral("desktopUsers"));
    userBox_->addItems(configuration_.desktopUsers);
    // On a non-editable combo box this selects the current user only if that name is in the list;
    // otherwise the first entry stays selected.
    userBox_->setCurrentText(configuration_.currentUser);
    layout->addWidget(userBox_);
    // A configuration error replaces the notice; the same error keeps the install button disabled
    // and makes startInstall() return at once.
    const QString notice = !configuration_.error.isEmpty()
                               ? configuration_.error
                               : QStringLiteral(
                                     "安装时会弹出系统管理员授权窗口；首次安装可能从系统软件源补齐"
                                     "基础依赖。仅为所选用户"
                                     "配置 /dev/uinput 专用组，首次授权可能需要注销再登录。");
    layout->addWidget(plainLabel(notice, "notice"));
    consentBox_ = new QCheckBox(QStringLiteral("我信任所选账号，允许其模拟全局键盘和鼠标输入"));
    consentBox_->setObjectName(QStringLiteral("permissionConsent"));
    layout->addWidget(consentBox_);
    layout->addWidget(plainLabel(QStringLiteral(
        "安装器不收集管理员密码，不关闭麒麟安全管控，不自动启动或重启远控，也不会替你注销。Wayland "
        "屏幕共享仍需正常确认。麒麟真机远控兼容性需先行试用。")));
    layout->addStretch();
    return page;
}

QWidget* InstallerWindow::buildProgressPage() {
    auto* page = new QWidget;
    QVBoxLayout* layout = pageLayout(page, 12);
    statusLabel_ = plainLabel(QString::fromUtf8(kWaitingStatus), "installationStatus");
    progressBar_ = new QProgressBar;
    // A range of 0 to 0 draws a busy indicator while the length of the run is unknown;
    // showResult() later sets 0 to 1 at value 1 to show it full.
    progressBar_->setRange(0, 0);
    progressBar_->setTextVisible(false);
    logView_ = new QPlainTextEdit;
    logView_->setObjectName(QStringLiteral("installationLog"));
    logView_->setReadOnly(true);
    logView_->setWordWrapMode(QTextOption::WrapAnywhere);
    layout->addWidget(statusLabel_);
    layout->addWidget(progressBar_);
    layout->addWidget(plainLabel(
        QStringLiteral("请在系统授权窗口确认。安装过程中请保持本窗口打开，不要关闭电源。")));
    layout->addWidget(logView_, 1);
    return page;
}

QWidget* InstallerWindow::buildResultPage() {
    auto* page = new QWidget;
    QVBoxLayout* layout = pageLayout(page, 20);
    resultHeading_ = plainLabel(QString(), "resultHeading");
    resultDescription_ = plainLabel(QString(), "resultDescription");
    layout->addWidget(resultHeading_);
    layout->addWidget(resultDescription_);
    layout->addWidget(plainLabel(QStringLiteral(
        "从应用菜单也可以打开“Vexora企业版被控端”和“Vexora企业版控制端”。程序始终以普通用户运行，"
        "请勿使用 sudo 启动。")));
    auto* launchRow = new QHBoxLayout;
    launchAgentButton_ = new QPushButton(QStringLiteral("启动被控端"));
    launchAgentButton_->setObjectName(QStringLiteral("launchAgent"));
    launchControllerButton_ = new QPushButton(QStringLiteral("启动控制端"));
    launchControllerButton_->setObjectName(QStringLiteral("launchController"));
    launchRow->addWidget(launchAgentButton_);
    launchRow->addWidget(launchControllerButton_);
    launchRow->addStretch();
    layout->addLayout(launchRow);
    viewLogButton_ = new QPushButton(QStringLiteral("查看安装日志"));
    saveLogButton_ = new QPushButton(QStringLiteral("保存安装日志…"));
    layout->addWidget(viewLogButton_, 0, Qt::AlignLeft);
    layout->addWidget(saveLogButton_, 0, Qt::AlignLeft);
    layout->addStretch();
    return page;
}

void InstallerWindow::wire() {
    connect(consentBox_, &QCheckBox::toggled, this, [this](bool checked) {
        // Install needs consent, at least one listed user and no configuration error;
        // startInstall() checks consent and the error again because it is public.
        installButton_->setEnabled(checked && !configuration_.desktopUsers.isEmpty() &&
                                   configuration_.error.isEmpty());
    });
    connect(installButton_, &QPushButton::clicked, this, [this] { startInstall(); });
    connect(closeButton_, &QPushButton::clicked, this, [this] { close(); });
    connect(retryButton_, &QPushButton::clicked, this, [this] { retry(); });
    connect(viewLogButton_, &QPushButton::clicked, this, [this] { showLogDialog(); });
    connect(saveLogButton_, &QPushButton::clicked, this, [this] { saveLog(); });
    connect(launchAgentButton_, &QPushButton::clicked, this,
            [this] { launchClient(QStringLiteral("agent")); });
    connect(launchControllerButton_, &QPushButton::clicked, this,
            [this] { launchClient(QStringLiteral("ctl")); });
    connect(output_, &WorkerOutput::stageReached, statusLabel_, &QLabel::setText);
    connect(installProcess_, &QProcess::readyReadStandardOutput, this, [this] { readOutput(); });
    connect(installProcess_, &QProcess::finished, this,
            [this](int code, QProcess::ExitStatus status) { installationFinished(code, status); });
    connect(installProcess_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // Other errors, such as a crash, also end in finished() and are handled there; a process
        // that fails to start never emits finished(), so only this handler ends that run.
        if (error != QProcess::FailedToStart)
            return;
        log_->appendText(installProcess_->errorString());
        showResult(QStringLiteral("无法打开系统授权"),
                   QStringLiteral("请确认 pkexec 及桌面 polkit 授权代理正常运行，再返回重试。"),
                   false);
    });
    connect(checkProcess_, &QProcess::finished, this,
            [this](int code, QProcess::ExitStatus status) { inputCheckFinished(code, status); });
    connect(checkProcess_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // Without this, a check that fails to start would leave installing_ set and closeEvent()
        // would keep refusing to close.
        if (error != QProcess::FailedToStart)
            return;
        showResult(QStringLiteral("安装完成 · 自检未运行"),
                   QStringLiteral("无法启动输入权限自检，请查看日志并重新运行安装器。"), false);
    });
}

void InstallerWindow::startInstall() {
    // Refuses a second run while one is in progress, and enforces the same conditions that enable
    // the button.
    if (installing_ || !consentBox_->isChecked() || !configuration_.error.isEmpty())
        return;
    targetUser_ = userBox_->currentText();
    // Only a name from the configured list reaches the privileged worker; the match is
    // case-sensitive.
    if (!configuration_.desktopUsers.contains(targetUser_, Qt::CaseSensitive))
        return;
    installing_ = true;
    installButton_->hide();
    retryButton_->hide();
    closeButton_->setEnabled(false);
    statusLabel_->setText(QString::fromUtf8(kWaitingStatus));
    progressBar_->setRange(0, 0);
    pages_->setCurrentIndex(1);
    // Both are cleared so a retry starts with an empty log and no partial line left from the
    // previous run.
    log_->clear();
    output_->clear();
    log_->appendText(
        QStringLiteral("Vexora Enterprise Linux 1.5.15 / GUI installer r1\nTarget user: ") +
        targetUser_);
    // The child's standard input reads end-of-file at once, so nothing it starts can wait for
    // typed input.
    installProcess_->setStandardInputFile(QProcess::nullDevice());
    // --disable-internal-agent keeps pkexec from prompting on a terminal, so authorization goes
    // through the desktop's polkit agent, which is what the failed-to-start message asks the user
    // to check.
    installProcess_->start(
        configuration_.pkexec,
        {QStringLiteral("--disable-internal-agent"),
         configuration_.root + QStringLiteral("/bin/vexora-install-worker"),
         QStringLiteral("--install"), configuration_.root + QStringLiteral("/payload"),
         QStringLiteral("--user"), targetUser_},
        QIODevice::ReadWrite);
}

void InstallerWindow::readOutput() {
    output_->read(installProcess_->readAll());
}

void InstallerWindow::installationFinished(int exitCode, QProcess::ExitStatus status) {
    // finished() can arrive before the last readyReadStandardOutput was handled, so the rest is
    // read first; finish() then deals with any tail that no newline ended.
    readOutput();
    output_->finish();
    // A crash is ruled out first, since the exit code only means something after a normal exit.
    if (status == QProcess::CrashExit) {
        showResult(
            QStringLiteral("安装未完成"),
            QStringLiteral("安装进程意外结束。部分组件可能已经安装，请保存日志并排查后重试；不会"
                           "假定已经自动回滚。"),
            false);
    } else if (exitCode == 126) {
        // The result texts treat 126 as a cancelled and 127 as a refused authorization, and 2 as
        // programs installed with the input setup checks failing.
        showResult(QStringLiteral("已取消管理员授权"),
                   QStringLiteral("没有获得本次安装授权。可以返回重试，密码仅由系统授权窗口处理。"),
                   false);
    } else if (exitCode == 127) {
        showResult(
            QStringLiteral("管理员授权未通过"),
            QStringLiteral("请检查管理员身份、系统 polkit 服务及图形桌面授权代理，然后返回重试。"),
            false);
    } else if (exitCode == 2) {
        showResult(
            QStringLiteral("安装完成 · 输入配置尚未完成"),
            QStringLiteral("程序已安装，但 uinput、udev 或安全策略检查未通过。请查看日志，处理系统"
                           "限制后重新运行安装器；单纯重启程序不保证可以控制。"),
            false);
    } else if (exitCode == 0 && targetUser_ == configuration_.currentUser) {
        // The input check runs as this process's user, so it only means something when the target
        // is the account running the installer; installing_ stays set until the check ends and
        // calls showResult().
        statusLabel_->setText(QStringLiteral("正在以当前桌面用户检查输入权限…"));
        checkProcess_->start(configuration_.inputCheck, QStringList());
    } else if (exitCode == 0) {
        showResult(
            QStringLiteral("安装完成 · 请切换到所选用户"),
            QStringLiteral("已为 ") + targetUser_ +
                QStringLiteral(" 配置权限。请由该用户登录桌面，完成输入自检后从应用菜单启动；"
                               "不会替其他用户启动程序。"),
            false);
    } else {
        showResult(
            QStringLiteral("安装未完成"),
            QStringLiteral("请查看或保存安装日志。可能是软件源、网络、包管理器占用或权限配置失"
                           "败；已完成的步骤不会自动回滚。"),
            false);
    }
}

void InstallerWindow::inputCheckFinished(int exitCode, QProcess::ExitStatus status) {
    // The check's output is read only here, once it has ended; nothing reads it while it runs.
    const QByteArray output = checkProcess_->readAll();
    // One trailing newline is dropped so appendText() adds no empty block: "ok\n" would split into
    // "ok" and "", while "ok" gives one line.
    if (!output.isEmpty())
        log_->appendText(QString::fromUtf8(output.endsWith('\n') ? output.chopped(1) : output));
    if (status == QProcess::CrashExit || exitCode != 0) {
        // The logout heading needs a normal exit with code 12; a crash passes -1 so
        // inputStatusText() picks its default text.
        showResult(exitCode == 12 && status == QProcess::NormalExit
                       ? QStringLiteral("安装完成 · 请注销后重新登录")
                       : QStringLiteral("安装完成 · 输入权限待检查"),
                   inputStatusText(status == QProcess::CrashExit ? -1 : exitCode), false);
        return;
    }
    showResult(
        QStringLiteral("安装完成"),
        QStringLiteral("当前用户可以访问输入驱动接口。可以启动两个企业端；屏幕采集、实际输入和"
                       "远程连接仍需在目标桌面验证。"),
        true);
}

void InstallerWindow::showResult(const QString& heading, const QString& text, bool success) {
    installing_ = false;
    // A determinate full bar replaces the busy indicator once any result is shown.
    progressBar_->setRange(0, 1);
    progressBar_->setValue(1);
    resultHeading_->setText(heading);
    resultDescription_->setText(text);
    // Launching is offered only after a passing input check, and that check only runs for the
    // current user.
    const bool launchable = success && targetUser_ == configuration_.currentUser;
    launchAgentButton_->setEnabled(launchable);
    launchControllerButton_->setEnabled(launchable);
    pages_->setCurrentIndex(2);
    // With the progress page hidden, the view takes the last lines without laying
    // them out until someone looks at them.
    log_->flush();
    installButton_->hide();
    retryButton_->show();
    closeButton_->setEnabled(true);
    closeButton_->setText(QStringLiteral("完成"));
}

void InstallerWindow::retry() {
    // The consent box keeps its state, so the install button comes back enabled or disabled as
    // before.
    pages_->setCurrentIndex(0);
    retryButton_->hide();
    installButton_->show();
    closeButton_->setText(QStringLiteral("取消"));
}

void InstallerWindow::launchClient(const QString& kind) {
    // The clients start only as a non-root user and only for the account just configured, which is
    // the one running this window.
    if (::getuid() == 0 || targetUser_ != configuration_.currentUser)
        return;
    // kind selects the program: "agent" gives /usr/bin/vexora-nb-agent and "ctl" gives
    // /usr/bin/vexora-nb-ctl.
    if (!QProcess::startDetached(QStringLiteral("/usr/bin/vexora-nb-") + kind, QStringList()))
        openMessage(this, QMessageBox::Warning, QStringLiteral("启动失败"),
                    QStringLiteral("无法启动企业端，请从应用菜单重试并检查系统安全中心提示。"));
}

void InstallerWindow::saveLog() {
    // Proposes a file in the home directory stamped to the second, so repeated saves do not
    // suggest the same name.
    const QString proposed =
        QDir::homePath() + QStringLiteral("/Vexora安装日志-") +
        QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")) +
        QStringLiteral(".txt");
    auto* picker = new QFileDialog(this, QStringLiteral("保存安装日志"), proposed,
                                   QStringLiteral("文本文件 (*.txt)"));
    picker->setAttribute(Qt::WA_DeleteOnClose);
    picker->setAcceptMode(QFileDialog::AcceptSave);
    connect(picker, &QFileDialog::fileSelected, this, [this](const QString& path) {
        if (path.isEmpty())
            return;
        // text() flushes waiting lines first, so the file also holds lines still queued for the
        // next batch.
        const QByteArray bytes = log_->text().toUtf8();
        QFile file(path);
        // Counts as saved only if the file opens, every byte is written and the flush succeeds; a
        // short write is a failure.
        const bool saved = file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                           file.write(bytes) == bytes.size() && file.flush();
        if (!saved)
            openMessage(this, QMessageBox::Warning, QStringLiteral("保存失败"),
                        QStringLiteral("无法保存日志，请选择可写目录。"));
    });
    // open() returns at once, so the event loop keeps running while the picker is up.
    picker->open();
}

void InstallerWindow::showLogDialog() {
    auto* dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Vexora企业版 · 安装日志"));
    dialog->resize(760, 500);
    auto* layout = new QVBoxLayout(dialog);
    auto* text = new QPlainTextEdit(dialog);
    text->setReadOnly(true);
    // A snapshot: lines added to the log after this are not shown in the dialog.
    text->setPlainText(log_->text());
    layout->addWidget(text);
    dialog->show();
}

void InstallerWindow::closeEvent(QCloseEvent* event) {
    // The close button is disabled during a run, but a close from the window manager still arrives
    // here.
    if (!installing_) {
        event->accept();
        return;
    }
    // Ignoring the event keeps the window open; the message opens without blocking.
    event->ignore();
    openMessage(this, QMessageBox::Information, QStringLiteral("正在安装"),
                QStringLiteral("请等待安装结束。如仍在等待授权，可在系统授权窗口中取消。"
                               "不要中断正在运行的包管理器。"));
}

}  // namespace vexora
