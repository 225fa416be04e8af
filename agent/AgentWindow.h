#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QMainWindow>
#include <QString>
#include <QSystemTrayIcon>

#include <array>

class QCheckBox;
class QCloseEvent;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;
class QTimer;

namespace vexora {

class BannerWidget;
class RestClient;
struct RestReply;
class SessionHub;
class SettingsSaver;
class Signaling;

// The agent program's one main window: enrolment on the setup page, online
// standby on the main page, the tray icon and close-to-tray. It owns the REST
// client, the signalling client and the session hub (agent role); the hub
// answers incoming calls by the access policy handed to it here.
//
// Threads: GUI thread only: timers, REST callbacks, signalling and hub signals
// and tray events all arrive there. No locks.
class AgentWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit AgentWindow(QWidget* parent = nullptr);
    ~AgentWindow() override;

    // The first call after construction, and the last step of rejoin: goes
    // online when enrolled, else fills and shows the setup page.
    void start();
    void appendLog(const QString& line);

    // Tray.
    void ensureTray();
    void applyHideTray(bool hide);
    void showMainWindow();
    void onTrayActivated(QSystemTrayIcon::ActivationReason reason);
    void confirmQuit();
    // The quit of the tray menu once confirmed, also for a quit signal from the
    // system: a running session is ended (bye to every controller) first.
    void quitWithoutAsking();
    void showAbout();

    // Enrolment.
    bool isRegistered() const;
    void doRegister();
    // Asks first (default: keep); once confirmed, leaveEnrolment().
    void rejoin();

    // Online standby.
    void goOnline();
    void connectSignaling();
    void refreshInfo();
    void copyDeviceId();
    void togglePasswordVisible();
    void copyFixedPassword();
    void onAllowControlToggled(bool on);
    void onSignalingConnected();
    void onSignalingDisconnected(const QString& reason);
    // Shows why the agent is not online (Signaling::problem), or nothing.
    void showConnectionCause(const QString& cause);
    // The server gave this id to another computer with the same enrolment, and
    // later (settled) left it with this one.
    void onReplacedElsewhere();
    void onReplacedSettled();
    void onSessionStarted(const QString& peer, const QString& peer_name, const QString& mode);
    void onSessionEnded(const QString& reason);
    void onServerMessage(const QString& type, const QJsonObject& payload);

    // Self-poll and settings sync.
    void pollSelf();
    void syncSetting(const QJsonObject& reply, bool& changed, const QString& key,
                     const QString& replyKey);

    // Help requests and the status banner.
    void showHelpDialog();
    void pollTicket();
    void cancelTicket();
    void updateBanner();
    void onBannerButton();

    // Log upload.
    void uploadLog(const QString& reason);

    // Autostart entry.
    QString autostartPath() const;
    bool isAutostartEnabled() const;
    void setAutostart(bool on);

public slots:
    bool uploadLogToServer();

public:
    Signaling* signaling = nullptr;
    SessionHub* sessionHub = nullptr;
    RestClient* restClient = nullptr;
    // Holds the place of the shared header banner, which has the same setters.
    BannerWidget* headerBanner = nullptr;
    QStackedWidget* pages = nullptr;
    QLineEdit* codeEdit = nullptr;
    QLabel* codeSourceLabel = nullptr;
    QLineEdit* nameEdit = nullptr;
    std::array<QRadioButton*, 3> categoryRadios{};
    QPushButton* joinButton = nullptr;
    QLabel* setupErrorLabel = nullptr;
    QLabel* infoLabel = nullptr;
    QLabel* deviceIdLabel = nullptr;
    QLineEdit* passwordEdit = nullptr;
    QPushButton* passwordToggleButton = nullptr;
    QCheckBox* allowControlCheck = nullptr;
    QCheckBox* autostartCheck = nullptr;
    QFrame* bannerFrame = nullptr;
    QLabel* bannerLabel = nullptr;
    QPushButton* bannerButton = nullptr;
    QLabel* statusLabel = nullptr;
    QLabel* sharedIdLabel = nullptr;
    bool idElsewhere = false;  // since the last replacement, until settled or rejoined
    // What the settings file did not take, and why; hidden while all is saved.
    QLabel* storageNotice = nullptr;
    QLabel* connectionNotice = nullptr;
    SettingsSaver* saver = nullptr;
    QSystemTrayIcon* trayIcon = nullptr;
    bool hideTray = false;
    bool quitting = false;
    bool registering = false;
    QTimer* selfPollTimer = nullptr;
    QTimer* ticketPollTimer = nullptr;
    QTimer* bannerTimer = nullptr;
    qint64 ticketId = 0;
    QString ticketStatus;
    QString ticketFault;
    bool controlled = false;
    QString controllerName;
    QElapsedTimer controlStart;  // monotonic: the banner's time stays true when the date is set

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildUi();
    QWidget* buildSetupPage();
    QWidget* buildMainPage();
    void fillSetupPage();
    void onRegisterReply(const RestReply& reply, const QString& name, int index,
                         const QString& code);
    // The icon is made even without a tray; this says whether one shows it now.
    bool trayShown() const;
    // Ends every session with a bye, leaves the server, clears the enrolment and
    // shows the setup page.
    void leaveEnrolment();
    // Ends the running session, lets the bye reach the server, then quits.
    void endSessionAndQuit();
    void onSelfReply(const RestReply& reply);
    void onTicketCreated(const RestReply& reply, const QString& label);
    void onTicketReply(const RestReply& reply);
    void onTicketCancelled(const RestReply& reply, qint64 id);
    // The autostart box shows whether the entry exists, whatever was asked of it.
    void showAutostartState();
};

}  // namespace vexora
