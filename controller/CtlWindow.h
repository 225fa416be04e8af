#pragma once

#include "core/RestReply.h"

#include <QJsonObject>
#include <QMainWindow>
#include <QString>

#include <functional>
#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QStackedWidget;
class QSystemTrayIcon;
class QTabWidget;
class QTimer;
class QTreeWidget;

namespace vexora {

class ApprovalList;
class AuthLogList;
class BannerWidget;
class CafeFeed;
class ConnectFlow;
class DeviceDashboard;
class InviteFlow;
class LoginDialogs;
class LoginPage;
class OperatorLogin;
class RestClient;
class ServerNotices;
class SessionHub;
class Signaling;
class TicketList;

// The controller program's one main window: it owns the network objects
// (REST client, signalling, session hub), the timers, the login page and the
// main page, the tray icon and the shell's dialogs. The operator login and the
// connect flow are its operations; their state and steps live in OperatorLogin
// and ConnectFlow, to which the operations below forward.
//
// Threads: GUI thread only.
class CtlWindow : public QMainWindow {
    Q_OBJECT
public:
    // The call parked while signalling is down (one slot).
    struct PendingCall {
        QString sig;
        QString mode;
        QString devicePassword;
        QString grant;
        qint64 ticketId = 0;
        bool pending = false;
    };

    explicit CtlWindow(QWidget* parent = nullptr);
    ~CtlWindow() override;

    // Shell.
    // The menu's quit once confirmed, also for a quit signal from the system: a
    // running session is hung up (bye) first.
    void quitWithoutAsking();
    void appendLog(const QString& line);
    void showStatus(const QString& msg, int timeoutMs);
    void openSettings();
    void showAbout();
    void showDownloads();
    void showMainWindow();

    // Operator login.
    void restoreLogin();
    void showLoginPage(const QString& msg);
    void loginPassword();
    void sendSmsCode();
    void loginSms();
    void startWechat();
    void pollWechat();
    void onLoginTabChanged(int index);
    void onSmsCountdownTick();
    void onLoginReply(const RestReply& reply);
    void logout(bool idle);
    void checkIdleLogout();
    QByteArray savedPassKey() const;

    // Connect flow.
    void onConnectRequested(const QString& sig, const QString& name, const QString& mode);
    void quickConnect();
    void startConnect(const QString& sig, const QString& mode, const QString& name);
    void openAuthWait(qint64 authzId, const QString& approverName, const QString& sig,
                      const QString& mode, const QString& name);
    void placeCall(const QString& sig, const QString& mode, const QString& devicePassword,
                   const QString& grant, qint64 ticketId);
    void healSession();
    void onRefreshTick();
    void onSignalingConnected();
    void onSignalingDisconnected(const QString& reason);
    void onSessionStarted(const QString& peer, const QString& peerName, const QString& mode);
    void onSessionEnded(const QString& reason);
    void onCallRejected(const QString& peer, const QString& reason);
    void onServerMessage(const QString& type, const QJsonObject& payload);
    QString defaultMode() const;

    // Café and device feed.
    void refreshCafes();
    void openWebConsole(const QString& sig, const QString& name);
    void refreshLogs();

    // Help tickets, approvals and invitations.
    void refreshTickets();
    void claimTicket(long long id);
    void closeTicket(long long id);
    void onTabChanged(int index);
    void refreshAuthz();
    void openInviteDialog(const QString& peer);
    void acceptInvite(long long inviteId, const QString& code);
    void declineInvite(qint64 inviteId);

    // Login state read by the other operations.
    bool loggedIn() const;
    QString accountName() const;
    QString ctrlId() const;
    // Changes at every logout, so replies and dialogs of an ended login are dropped.
    int loginEpoch() const { return loginEpoch_; }

    // Idle logout's clock in milliseconds: CLOCK_BOOTTIME, which setting the
    // date does not move and which counts a suspend as the absence it is;
    // tests put a clock of their own here.
    void setClock(std::function<qint64()> nowMs) { nowMs_ = std::move(nowMs); }

    bool eventFilter(QObject* watched, QEvent* event) override;

public slots:
    bool uploadLogToServer();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    friend class CafeFeed;
    friend class ApprovalList;
    friend class ConnectFlow;
    friend class InviteFlow;
    friend class ServerNotices;
    friend class TicketList;

    void connectNetwork();
    void createTimers();
    void buildUi();
    QWidget* buildMainPage();
    void setupTray();
    void placeOnScreen();
    void confirmLogout();
    void applyLoginSuccess();
    void setSignalState(const QString& text, const QString& style);
    // What a logout now would end: the session and each unfinished transfer;
    // empty when nothing.
    QString endedByLogout() const;
    // Shows why signalling is offline (Signaling::problem), or nothing.
    void showSignalCause(const QString& cause);

    Signaling* signaling = nullptr;
    SessionHub* sessionHub = nullptr;
    RestClient* restClient = nullptr;
    BannerWidget* banner = nullptr;
    QStackedWidget* pages = nullptr;
    LoginPage* loginPage = nullptr;
    QLabel* accountLabel = nullptr;
    QLineEdit* quickConnectEdit = nullptr;
    QComboBox* modeCombo = nullptr;
    QTabWidget* workTabs = nullptr;
    DeviceDashboard* dashboard = nullptr;
    QTreeWidget* ticketTree = nullptr;
    QTreeWidget* approvalTree = nullptr;
    QTreeWidget* authLogTree = nullptr;
    QLabel* statusLabel = nullptr;
    QLabel* signalCauseLabel = nullptr;
    QSystemTrayIcon* trayIcon = nullptr;
    QTimer* refreshTimer = nullptr;
    QTimer* ticketTimer = nullptr;
    QTimer* idleTimer = nullptr;
    QTimer* smsTimer = nullptr;
    QTimer* wechatTimer = nullptr;
    qint64 lastActivityMs = 0;

    OperatorLogin* login_ = nullptr;
    ConnectFlow* connect_ = nullptr;
    AuthLogList* authLog_ = nullptr;
    CafeFeed* feed_ = nullptr;
    std::unique_ptr<LoginDialogs> dialogs_;
    std::unique_ptr<ServerNotices> notices_;
    TicketList* tickets_ = nullptr;
    ApprovalList* approvals_ = nullptr;
    InviteFlow* invites_ = nullptr;
    int loginEpoch_ = 0;
    // Yes to the question of closing during a session: the next close goes through.
    bool closeConfirmed_ = false;
    std::function<qint64()> nowMs_;
};

}  // namespace vexora
