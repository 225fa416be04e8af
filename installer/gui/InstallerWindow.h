#pragma once

#include "installer/gui/SetupConfiguration.h"

#include <QMainWindow>
#include <QProcess>
#include <QString>

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QWidget;

namespace vexora {

class InstallerLog;
class WorkerOutput;

// The result text for an input check that did not pass, by its exit code.
QString inputStatusText(int code);

// The whole installer: the account and the consent, one privileged run of the
// worker through pkexec with its stages and log, the result by the worker's exit
// code, the input check for the user's own account, and the programs' launch.
// GUI thread only; the two child processes report through Qt's process signals.
class InstallerWindow : public QMainWindow {
public:
    explicit InstallerWindow(SetupConfiguration configuration, QWidget* parent = nullptr);
    ~InstallerWindow() override;

    void startInstall();
    void readOutput();
    void installationFinished(int exitCode, QProcess::ExitStatus status);
    void showResult(const QString& heading, const QString& text, bool success);
    void launchClient(const QString& kind);
    void saveLog();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* buildHeader();
    QWidget* buildSetupPage();
    QWidget* buildProgressPage();
    QWidget* buildResultPage();
    void wire();
    void inputCheckFinished(int exitCode, QProcess::ExitStatus status);
    void showLogDialog();
    void retry();

    SetupConfiguration configuration_;
    QProcess* installProcess_;
    QProcess* checkProcess_;
    QStackedWidget* pages_ = nullptr;
    QComboBox* userBox_ = nullptr;
    QCheckBox* consentBox_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QLabel* resultHeading_ = nullptr;
    QLabel* resultDescription_ = nullptr;
    QPlainTextEdit* logView_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QPushButton* installButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    QPushButton* retryButton_ = nullptr;
    QPushButton* launchAgentButton_ = nullptr;
    QPushButton* launchControllerButton_ = nullptr;
    QPushButton* viewLogButton_ = nullptr;
    QPushButton* saveLogButton_ = nullptr;
    QString targetUser_;
    bool installing_ = false;
    InstallerLog* log_ = nullptr;
    WorkerOutput* output_ = nullptr;  // holds the output not yet ended by a newline
};

}  // namespace vexora
