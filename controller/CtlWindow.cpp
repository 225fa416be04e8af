/*
 * Main window of the controller. It builds a two-page stack (login at index 0, main at index 1), a
 * status bar with version, signalling cause and state, the tray icon and five timers, and it wires
 * the signalling client, session hub and helper objects together. Most slots only forward to
 * OperatorLogin, ConnectFlow, CafeFeed, TicketList, ApprovalList, InviteFlow or AuthLogList, which
 * call back into the window for status lines, logs and the login epoch. A successful login starts
 * signalling, the first loads and three timers; logout undoes each of these and increments
 * loginEpoch_, so callbacks set up under the old login can tell they are stale.
 */
#include "controller/CtlWindow.h"

#include "controller/ApprovalList.h"
#include "controller/AuthLogList.h"
#include "controller/CafeFeed.h"
#include "controller/ConnectFlow.h"
#include "controller/ConnectTexts.h"
#include "controller/CtlSettingsDialog.h"
#include "controller/DeviceDashboard.h"
#include "controller/DownloadLinks.h"
#include "controller/InviteFlow.h"
#include "controller/LoginDialogs.h"
#include "controller/LoginPage.h"
#include "controller/MainPage.h"
#include "controller/OperatorLogin.h"
#include "controller/PlainMessageBox.h"
#include "controller/SavedPassword.h"
#include "controller/ServerNotices.h"
#include "controller/TicketList.h"
#include "core/App.h"
#include "core/CafeConfig.h"
#include "core/LogMask.h"
#include "core/Logger.h"
#include "core/RestClient.h"
#include "core/Signaling.h"
#include "core/SteadyClock.h"
#include "core/Version.h"
#include "session/SessionHub.h"
#include "session/SessionServices.h"
#include "widgets/AboutDialog.h"
#include "widgets/BannerWidget.h"
#include "widgets/Logo.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace vexora {
namespace {

const QString kTitle = QStringLiteral("Vexora企业版控制端");
const QString kSubtitle = QStringLiteral("控制端 · 运维远程");

}  // namespace

CtlWindow::CtlWindow(QWidget* parent)
    : QMainWindow(parent), nowMs_([] { return qint64(bootMs()); }) {
    setWindowTitle(kTitle);
    restClient = new RestClient(this);
    restClient->baseUrl = apiBaseUrl();
    connectNetwork();
    createTimers();
    lastActivityMs = nowMs_();
    // An application-wide filter: it sees events for every widget, so any click or key press
    // anywhere counts as activity.
    qApp->installEventFilter(this);
    buildUi();
    setupTray();
    placeOnScreen();
}

CtlWindow::~CtlWindow() {
    // Removed here so the application no longer calls the filter on a window being destroyed.
    qApp->removeEventFilter(this);
}

void CtlWindow::connectNetwork() {
    signaling = new Signaling(this);
    connect(signaling, &Signaling::logLine, this, &CtlWindow::appendLog);
    connect(signaling, &Signaling::connected, this, &CtlWindow::onSignalingConnected);
    connect(signaling, &Signaling::disconnected, this, &CtlWindow::onSignalingDisconnected);
    connect(signaling, &Signaling::problemChanged, this, &CtlWindow::showSignalCause);
    sessionHub = new SessionHub(signaling, AppRole::Controller, this);
    connect(sessionHub, &SessionHub::logLine, this, &CtlWindow::appendLog);
    connect(sessionHub, &SessionHub::serverMessage, this, &CtlWindow::onServerMessage);
    connect(sessionHub, &SessionHub::sessionStarted, this, &CtlWindow::onSessionStarted);
    connect(sessionHub, &SessionHub::sessionEnded, this, &CtlWindow::onSessionEnded);
    connect(sessionHub, &SessionHub::callRejected, this, &CtlWindow::onCallRejected);
    connect(sessionHub, &SessionHub::inviteRequested, this, &CtlWindow::openInviteDialog);
    // The login dialogs tracker is shared by tickets, approvals and invites so that logout can
    // close all their pop-ups at once.
    connect_ = new ConnectFlow(this);
    dialogs_ = std::make_unique<LoginDialogs>();
    notices_ = std::make_unique<ServerNotices>(this);
    tickets_ = new TicketList(this, dialogs_.get());
    approvals_ = new ApprovalList(this, dialogs_.get());
    invites_ = new InviteFlow(this, dialogs_.get());
}

void CtlWindow::createTimers() {
    // A zero interval leaves the timer's interval as it is; no timer is started here.
    const auto make = [this](int intervalMs, void (CtlWindow::*handler)()) {
        auto* t = new QTimer(this);
        if (intervalMs > 0)
            t->setInterval(intervalMs);
        connect(t, &QTimer::timeout, this, handler);
        return t;
    };
    // Refresh every 10 s, tickets every 15 s, idle check every 30 s, WeChat poll every 2 s; login
    // starts the first three.
    refreshTimer = make(10000, &CtlWindow::onRefreshTick);
    ticketTimer = make(15000, &CtlWindow::refreshTickets);
    idleTimer = make(30000, &CtlWindow::checkIdleLogout);
    smsTimer = make(0, &CtlWindow::onSmsCountdownTick);
    wechatTimer = make(2000, &CtlWindow::pollWechat);
}

void CtlWindow::buildUi() {
    auto* central = new QWidget(this);
    auto* col = new QVBoxLayout(central);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    banner = new BannerWidget(central);
    banner->setTitle(QStringLiteral("Vexora远程控制·企业版"));
    banner->setSubtitle(kSubtitle);
    col->addWidget(banner);
    pages = new QStackedWidget(central);
    pages->setObjectName(QStringLiteral("pages"));
    // Page indexes are fixed: 0 login, 1 main. showSignalCause, showLoginPage and
    // applyLoginSuccess rely on them.
    loginPage = new LoginPage(pages);
    pages->addWidget(loginPage);
    pages->addWidget(buildMainPage());
    col->addWidget(pages, 1);
    setCentralWidget(central);

    // Permanent widgets sit on the right and are not covered by showMessage's temporary texts.
    auto* version = new QLabel(QStringLiteral("v") + QLatin1String(kVersion), this);
    version->setStyleSheet(QStringLiteral("color:#475569;"));
    statusBar()->addPermanentWidget(version);
    // Why signalling is offline, beside the state; the cause names a server,
    // shown as it is.
    signalCauseLabel = new QLabel(this);
    signalCauseLabel->setObjectName(QStringLiteral("signalCauseLabel"));
    signalCauseLabel->setTextFormat(Qt::PlainText);
    signalCauseLabel->setStyleSheet(QStringLiteral("color:#B91C1C;"));
    signalCauseLabel->hide();
    statusBar()->addPermanentWidget(signalCauseLabel);
    statusLabel = new QLabel(QStringLiteral("● 未登录"), this);
    statusLabel->setObjectName(QStringLiteral("statusLabel"));
    statusLabel->setStyleSheet(QStringLiteral("color:#94A3B8;"));
    statusBar()->addPermanentWidget(statusLabel);

    // A login reply goes to onLoginReply. The key for the saved password comes from savedPassKey.
    // Errors stay on the status bar with no timeout.
    login_ = new OperatorLogin(
        restClient, loginPage, smsTimer, wechatTimer,
        OperatorLogin::Hooks{
            [this](const RestReply& r) { onLoginReply(r); }, [this] { return savedPassKey(); },
            [this](const QString& text) { showStatus(QStringLiteral("⚠ ") + text, 0); }},
        this);
    LoginPage* p = loginPage;
    connect(p->passwordLoginButton, &QPushButton::clicked, this, &CtlWindow::loginPassword);
    connect(p->passwordEdit, &QLineEdit::returnPressed, this, &CtlWindow::loginPassword);
    connect(p->sendCodeButton, &QPushButton::clicked, this, &CtlWindow::sendSmsCode);
    connect(p->smsLoginButton, &QPushButton::clicked, this, &CtlWindow::loginSms);
    connect(p->codeEdit, &QLineEdit::returnPressed, this, &CtlWindow::loginSms);
    connect(p->qrRefreshButton, &QPushButton::clicked, this, &CtlWindow::startWechat);
    connect(p->qrDoneButton, &QPushButton::clicked, this, &CtlWindow::pollWechat);
    connect(p->loginTabs, &QTabWidget::currentChanged, this, &CtlWindow::onLoginTabChanged);
}

QWidget* CtlWindow::buildMainPage() {
    // A stored default mode outside 0..2 is clamped before it presets the chooser.
    auto* page = new MainPage(CtlSettingsDialog::clampMode(
                                  settings().value(QStringLiteral("Ctl/NbDefaultMode"), 0).toInt()),
                              pages);
    accountLabel = page->accountLabel;
    quickConnectEdit = page->quickConnectEdit;
    modeCombo = page->modeCombo;
    workTabs = page->workTabs;
    dashboard = page->dashboard;
    ticketTree = page->ticketTree;
    approvalTree = page->approvalTree;
    authLogTree = page->authLogTree;
    authLog_ = new AuthLogList(this, restClient, authLogTree);
    connect(page->settingsButton, &QPushButton::clicked, this, &CtlWindow::openSettings);
    connect(page->aboutButton, &QPushButton::clicked, this, &CtlWindow::showAbout);
    connect(page->logoutButton, &QPushButton::clicked, this, &CtlWindow::confirmLogout);
    connect(page->connectButton, &QPushButton::clicked, this, &CtlWindow::quickConnect);
    connect(quickConnectEdit, &QLineEdit::returnPressed, this, &CtlWindow::quickConnect);
    // Created after the dashboard exists, since the feed is given the dashboard.
    feed_ = new CafeFeed(this, dashboard);
    connect(dashboard, &DeviceDashboard::connectRequested, this, &CtlWindow::onConnectRequested);
    connect(dashboard, &DeviceDashboard::refreshRequested, this, &CtlWindow::refreshCafes);
    connect(dashboard, &DeviceDashboard::maintenanceRequested, this, &CtlWindow::openWebConsole);
    connect(dashboard, &DeviceDashboard::downloadsRequested, this, &CtlWindow::showDownloads);
    connect(page->remoteNowButton, &QPushButton::clicked, tickets_, &TicketList::claimSelected);
    connect(page->closeTicketButton, &QPushButton::clicked, tickets_, &TicketList::closeSelected);
    connect(ticketTree, &QTreeWidget::itemDoubleClicked, tickets_, &TicketList::claimRow);
    connect(page->handleApprovalButton, &QPushButton::clicked, approvals_,
            &ApprovalList::openSelected);
    connect(approvalTree, &QTreeWidget::itemDoubleClicked, approvals_, &ApprovalList::openRow);
    // Switching tabs reloads that tab's list; see onTabChanged for the index mapping.
    connect(workTabs, &QTabWidget::currentChanged, this, &CtlWindow::onTabChanged);
    return page;
}

void CtlWindow::setupTray() {
    // Made even while no tray is running: a tray that starts later shows it.
    QPixmap pm(64, 64);
    pm.fill(Qt::transparent);
    {
        // The painter lives in its own scope so it finishes before the pixmap becomes the tray
        // icon.
        QPainter painter(&pm);
        drawLogoAt(&painter, 0, 0, 64);
    }
    trayIcon = new QSystemTrayIcon(QIcon(pm), this);
    trayIcon->setToolTip(kTitle);
    auto* menu = new QMenu(this);
    menu->addAction(QStringLiteral("打开主窗"), this, &CtlWindow::showMainWindow);
    menu->addAction(QStringLiteral("退出"), this, &QWidget::close);
    trayIcon->setContextMenu(menu);
    // A double click arrives as Trigger then DoubleClick: toggle on Trigger only.
    connect(trayIcon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger)
                    showMainWindow();
            });
    trayIcon->show();
}

void CtlWindow::placeOnScreen() {
    setMinimumSize(800, 600);
    resize(1080, 760);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect a = screen->availableGeometry();
        // Centres the window on the primary screen's available area; with no primary screen it
        // keeps its default place.
        move((a.left() + a.right()) / 2 - width() / 2, (a.top() + a.bottom()) / 2 - height() / 2);
    }
}

void CtlWindow::appendLog(const QString& line) {
    Logger::instance().write(line);
}

void CtlWindow::showStatus(const QString& msg, int timeoutMs) {
    // A timeout of 0 keeps the message until the next one; every status is also logged.
    statusBar()->showMessage(msg, timeoutMs);
    appendLog(QStringLiteral("ℹ ") + msg);
}

void CtlWindow::openSettings() {
    QSettings& s = settings();
    auto* dlg =
        new CtlSettingsDialog(s.value(QStringLiteral("Ctl/NbDefaultMode"), 0).toInt(),
                              s.value(QStringLiteral("Ctl/NbIdleLogoutMin"), 0).toInt(), this);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    // dlg is still alive here: accepted is emitted before the dialog's delete-on-close takes
    // effect.
    connect(dlg, &QDialog::accepted, this, [this, dlg] {
        QSettings& stored = settings();
        stored.setValue(QStringLiteral("Ctl/NbDefaultMode"), dlg->modeIndex());
        stored.setValue(QStringLiteral("Ctl/NbIdleLogoutMin"), dlg->idleMinutes());
        QString why;
        // If saving fails, the warning stays shown with no timeout; the new values still apply for
        // this run.
        if (!syncSettings(&why))
            showStatus(
                QStringLiteral("⚠ 设置无法保存：%1。本次运行有效，重启后恢复原设置。").arg(why), 0);
        // The main page's chooser follows the new default at once.
        modeCombo->setCurrentIndex(dlg->modeIndex());
    });
    dlg->open();
}

void CtlWindow::showAbout() {
    auto* dlg = new AboutDialog(this);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->open();
}

void CtlWindow::showDownloads() {
    auto* menu = new QMenu(this);
    // Gone once closed, chosen or not; the entry's action runs before that.
    connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
    for (const DownloadLink& link : downloadLinks()) {
        // Each entry's lambda captures its own copy of the URL.
        const QUrl url = link.url;
        connect(menu->addAction(link.label), &QAction::triggered, this, [this, url] {
            if (!QDesktopServices::openUrl(url))
                plainWarning(this, windowTitle(),
                             QStringLiteral("无法打开浏览器下载，请检查默认浏览器设置"));
        });
    }
    menu->popup(QCursor::pos());
}

void CtlWindow::showMainWindow() {
    showNormal();
    raise();
    activateWindow();
}

bool CtlWindow::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseMove:
        case QEvent::KeyPress:
        case QEvent::Wheel:
            // Only presses, moves, keys and wheel turns count as activity; timers and repaints do
            // not.
            lastActivityMs = nowMs_();
            break;
        default:
            break;
    }
    // Never consumes an event, so the filter only watches.
    return QMainWindow::eventFilter(watched, event);
}

void CtlWindow::closeEvent(QCloseEvent* event) {
    if (sessionHub->inSession() && !closeConfirmed_) {
        // Asked without a loop of its own: the window stays until Yes closes it
        // again, also when the session has ended meanwhile.
        event->ignore();
        plainQuestion(this, windowTitle(), QStringLiteral("正在远程会话中,确定退出?"), [this] {
            closeConfirmed_ = true;
            close();
        });
        return;
    }
    // Closing the window quits the whole application rather than hiding to the tray.
    event->accept();
    quitWithoutAsking();
}

void CtlWindow::quitWithoutAsking() {
    if (sessionHub->inSession())
        sessionHub->hangup(QStringLiteral("controller_closed"));
    if (trayIcon)
        trayIcon->hide();
    QCoreApplication::quit();
}

bool CtlWindow::uploadLogToServer() {
    if (!signaling->isConnected()) {
        plainWarning(this, windowTitle(), QStringLiteral("信令未连接,无法上传日志"));
        return false;
    }
    const QByteArray log = Logger::instance().tail(0x180000);
    // The header gives role, controller id and a manual-upload mark ahead of the log text.
    const QString header =
        QStringLiteral("### Vexora log | role=controller | self=%1 | manual\n").arg(login_->ctrlId);
    signaling->send(QStringLiteral("log_upload"),
                    QJsonObject{{QStringLiteral("version"), QLatin1String(kVersion)},
                                {QStringLiteral("os"), QStringLiteral("linux")},
                                {QStringLiteral("log"), header + QString::fromUtf8(log)}});
    // The size shown counts only the log bytes, not the header.
    showStatus(QStringLiteral("已上传日志(%1 字节)").arg(log.size()), 6000);
    return true;
}

void CtlWindow::setSignalState(const QString& text, const QString& style) {
    statusLabel->setText(text);
    statusLabel->setStyleSheet(style);
}

void CtlWindow::showSignalCause(const QString& cause) {
    // Only while signed in and offline: the login page says its own causes.
    const bool shown = !cause.isEmpty() && pages->currentIndex() == 1 && !signaling->isConnected();
    // Cleared when hidden, so a stale cause never reappears with the label.
    signalCauseLabel->setText(shown ? cause : QString());
    signalCauseLabel->setVisible(shown);
}

void CtlWindow::onSignalingConnected() {
    setSignalState(QStringLiteral("● 信令在线"), QStringLiteral("color:#10B981; font-weight:600;"));
    // Clears the cause first, then lets ConnectFlow place a parked call or heal a stalled session.
    showSignalCause(QString());
    connect_->onSignalingConnected();
}

void CtlWindow::onSignalingDisconnected(const QString&) {
    setSignalState(QStringLiteral("● 信令离线,重连中…"),
                   QStringLiteral("color:#EF4444; font-weight:600;"));
    // Shown only while on the main page, per showSignalCause.
    showSignalCause(signaling->problem());
}

void CtlWindow::onServerMessage(const QString& type, const QJsonObject& payload) {
    const QString from = payload.value(QLatin1String("from")).toString();
    // Anything with a "from" field was relayed by a peer and is dropped; it is logged only when
    // sessionHub->logsParty returns true for that sender.
    if (!from.isEmpty()) {
        // Only the server's own notices count; a peer cannot speak for it.
        if (sessionHub->logsParty(from))
            appendLog(QStringLiteral("忽略对端转发的通知 type=%1 from=%2")
                          .arg(clippedLogText(type), clippedLogText(from)));
        return;
    }
    // Only the server's own messages reach the notice handlers.
    notices_->dispatch(type, payload);
}

// ---- Operator login ----

bool CtlWindow::loggedIn() const {
    return login_->loggedIn;
}

QString CtlWindow::accountName() const {
    return login_->accountName;
}

QString CtlWindow::ctrlId() const {
    return login_->ctrlId;
}

void CtlWindow::restoreLogin() {
    login_->restoreFields();
    // Shows the login page without a message after restoring the login fields.
    showLoginPage(QString());
    show();
}

void CtlWindow::showLoginPage(const QString& msg) {
    pages->setCurrentIndex(0);
    loginPage->loginMsgLabel->setText(msg);
    banner->setSubtitle(kSubtitle);
    setSignalState(QStringLiteral("● 未登录"), QStringLiteral("color:#94A3B8;"));
    showSignalCause(QString());
    // Focus goes to whichever field the operator must fill next.
    if (loginPage->userEdit->text().isEmpty())
        loginPage->userEdit->setFocus();
    else
        loginPage->passwordEdit->setFocus();
}

void CtlWindow::loginPassword() {
    login_->loginPassword();
}

void CtlWindow::sendSmsCode() {
    login_->sendSmsCode();
}

void CtlWindow::loginSms() {
    login_->loginSms();
}

void CtlWindow::startWechat() {
    login_->startWechat();
}

void CtlWindow::pollWechat() {
    login_->pollWechat();
}

void CtlWindow::onLoginTabChanged(int index) {
    login_->onLoginTabChanged(index);
}

void CtlWindow::onSmsCountdownTick() {
    login_->onSmsCountdownTick();
}

void CtlWindow::onLoginReply(const RestReply& reply) {
    if (!login_->applyReply(reply)) {
        // On failure the log records whatever the login page's message label shows.
        appendLog(QStringLiteral("✗ 登录失败: ") + loginPage->loginMsgLabel->text());
        return;
    }
    applyLoginSuccess();
}

void CtlWindow::applyLoginSuccess() {
    const OperatorLogin& l = *login_;
    // Counts the login as activity, so the idle timer starts from here.
    lastActivityMs = nowMs_();
    // An attempt or parked call of an earlier login never carries over.
    connect_->reset();
    appendLog(
        QStringLiteral("✓ 登录成功 %1(%2) ctrl_id=%3").arg(l.accountName, l.accountRole, l.ctrlId));
    const QString role =
        l.accountRole.isEmpty() ? QString() : QStringLiteral("(%1)").arg(l.accountRole);
    accountLabel->setText(
        QStringLiteral("当前账号:%1%2    本机识别码:%3").arg(l.accountName, role, l.ctrlId));
    banner->setSubtitle(QStringLiteral("控制端 · ") + l.accountName);
    pages->setCurrentIndex(1);
    // The login field that had the focus is hidden now; the operator types the
    // device to connect to next.
    quickConnectEdit->setFocus(Qt::OtherFocusReason);
    loginPage->loginMsgLabel->clear();
    // Offline until the hello is through, not "not logged in".
    setSignalState(QStringLiteral("● 信令离线,重连中…"),
                   QStringLiteral("color:#EF4444; font-weight:600;"));
    // Signalling connects with the login's controller id and token; its state stays "offline"
    // until connected fires.
    signaling->connectTo(QUrl(signalUrl(l.wsUrl)), l.ctrlId, l.ctrlToken);
    // The first loads run at once instead of waiting for the first timer tick.
    refreshCafes();
    refreshTickets();
    refreshAuthz();
    refreshLogs();
    refreshTimer->start();
    ticketTimer->start();
    idleTimer->start();
}

void CtlWindow::confirmLogout() {
    // Captured so that a Yes given after the login has already ended does nothing.
    const int epoch = loginEpoch_;
    plainQuestion(this, windowTitle(), QStringLiteral("退出登录?"), [this, epoch] {
        // An idle logout meanwhile has already ended this login.
        if (epoch == loginEpoch_)
            logout(false);
    });
}

void CtlWindow::logout(bool idle) {
    // A second logout, such as an idle one after a confirmed one, returns here.
    if (!login_->loggedIn)
        return;
    login_->loggedIn = false;
    // Read before hangup, since it describes the session and transfers that are still running.
    const QString ended = endedByLogout();
    if (sessionHub->inSession())
        sessionHub->hangup(QStringLiteral("controller_closed"));
    // Sent without a receiver or callback: the reply is never read.
    restClient->postJson(QStringLiteral("/api/v1/auth/logout"), QJsonObject(), nullptr, {});
    restClient->bearerToken.clear();
    signaling->close();
    refreshTimer->stop();
    ticketTimer->stop();
    idleTimer->stop();
    // Resets the attempt before increasing the epoch, so every callback armed under the old epoch
    // is then dropped.
    connect_->reset();
    ++loginEpoch_;
    // Reset after the epoch changes, so the feed's pending reply counts as stale.
    feed_->reset();
    dashboard->clear();
    // The titles counted the devices, tickets and requests that this login forgets.
    workTabs->setTabText(0, QStringLiteral("我的企业"));
    workTabs->setTabText(1, QStringLiteral("求助工单"));
    workTabs->setTabText(2, QStringLiteral("待我审批"));
    // Every pop-up and question of this login goes; what they would send, they no longer can.
    dialogs_->closeAll();
    notices_->reset();
    tickets_->reset();
    approvals_->reset();
    ticketTree->clear();
    approvalTree->clear();
    authLogTree->clear();
    // The operator learns here what the logout cut off, an idle one above all.
    const QString endedLine = ended.isEmpty() ? QString() : QStringLiteral("已结束：%1").arg(ended);
    // An idle logout also forgets the saved password.
    if (idle) {
        login_->forgetPassword();
        showLoginPage(QStringLiteral("长时间无操作,已自动退出登录") +
                      (ended.isEmpty() ? QString() : QStringLiteral("\n") + endedLine));
        appendLog(QStringLiteral("已自动退出登录") +
                  (ended.isEmpty() ? QString() : QStringLiteral("；") + endedLine));
    } else {
        showLoginPage(ended.isEmpty() ? QString() : QStringLiteral("已退出登录。") + endedLine);
        appendLog(QStringLiteral("已退出登录") +
                  (ended.isEmpty() ? QString() : QStringLiteral("；") + endedLine));
    }
}

QString CtlWindow::endedByLogout() const {
    QStringList parts;
    if (sessionHub->inSession())
        parts << QStringLiteral("与 %1 的远程会话").arg(sessionHub->peerId());
    const QStringList transfers = sessionHub->services()->unfinishedTransfers();
    if (!transfers.isEmpty())
        parts << QStringLiteral("未完成的传输 %1").arg(transfers.join(QStringLiteral("、")));
    return parts.join(QStringLiteral("；"));
}

void CtlWindow::checkIdleLogout() {
    // 0 or a missing setting turns idle logout off; 15 minutes means 900000 ms since the last
    // activity.
    const int minutes = settings().value(QStringLiteral("Ctl/NbIdleLogoutMin"), 0).toInt();
    if (!login_->loggedIn || minutes < 1)
        return;
    if (nowMs_() - lastActivityMs < qint64(minutes) * 60000)
        return;
    appendLog(QStringLiteral("⏰ %1 分钟无操作,自动退出登录").arg(minutes));
    logout(true);
}

QByteArray CtlWindow::savedPassKey() const {
    // The saved-password key comes from the machine id file, with a fallback value kept in
    // settings.
    const QByteArray fallback =
        settings()
            .value(QStringLiteral("Ctl/SavedPassFallbackKey"), QStringLiteral("pelbar-quinto-mex"))
            .toString()
            .toUtf8();
    return savedPassKeyFrom(QStringLiteral("/etc/machine-id"), fallback);
}

// ---- Connect flow ----

QString CtlWindow::defaultMode() const {
    // Before the main page exists modeCombo is null, and index 0 gives "control".
    return modeForIndex(modeCombo ? modeCombo->currentIndex() : 0);
}

void CtlWindow::onConnectRequested(const QString& sig, const QString& name, const QString& mode) {
    connect_->onConnectRequested(sig, name, mode);
}

void CtlWindow::quickConnect() {
    connect_->quickConnect(quickConnectEdit->text());
}

void CtlWindow::startConnect(const QString& sig, const QString& mode, const QString& name) {
    connect_->startConnect(sig, mode, name);
}

void CtlWindow::openAuthWait(qint64 authzId, const QString& approverName, const QString& sig,
                             const QString& mode, const QString& name) {
    connect_->openAuthWait(authzId, approverName, sig, mode, name);
}

void CtlWindow::placeCall(const QString& sig, const QString& mode, const QString& devicePassword,
                          const QString& grant, qint64 ticketId) {
    connect_->placeCall(sig, mode, devicePassword, grant, ticketId);
}

void CtlWindow::healSession() {
    connect_->healSession();
}

void CtlWindow::onRefreshTick() {
    connect_->onRefreshTick();
}

// The middle argument is not used here.
void CtlWindow::onSessionStarted(const QString& peer, const QString&, const QString& mode) {
    connect_->onSessionStarted(peer, mode);
}

void CtlWindow::onSessionEnded(const QString& reason) {
    connect_->onSessionEnded(reason);
}

// The first argument is not used; only the reason reaches ConnectFlow.
void CtlWindow::onCallRejected(const QString&, const QString& reason) {
    connect_->onCallRejected(reason);
}

void CtlWindow::refreshCafes() {
    feed_->refresh();
}

void CtlWindow::openWebConsole(const QString& sig, const QString& name) {
    feed_->openWebConsole(sig, name);
}

void CtlWindow::refreshLogs() {
    authLog_->refresh();
}

// ---- Help tickets, approvals, invitations ----

void CtlWindow::refreshTickets() {
    tickets_->refresh();
}

void CtlWindow::claimTicket(long long id) {
    tickets_->claim(id);
}

void CtlWindow::closeTicket(long long id) {
    tickets_->close(id);
}

void CtlWindow::onTabChanged(int index) {
    // Tab 1 tickets, 2 approvals, 3 authorization log; tab 0, the devices, is reloaded by the
    // refresh timer.
    if (index == 1)
        refreshTickets();
    else if (index == 2)
        refreshAuthz();
    else if (index == 3)
        refreshLogs();
}

void CtlWindow::refreshAuthz() {
    approvals_->refresh();
}

void CtlWindow::openInviteDialog(const QString& peer) {
    invites_->openInviteDialog(peer);
}

void CtlWindow::acceptInvite(long long inviteId, const QString& code) {
    invites_->acceptInvite(inviteId, code);
}

void CtlWindow::declineInvite(qint64 inviteId) {
    invites_->declineInvite(inviteId);
}

}  // namespace vexora
