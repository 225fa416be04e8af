#pragma once

#include <QMainWindow>
#include <QString>
#include <QUrl>

namespace vexora {
class RestClient;
class SessionHub;
class Signaling;
}  // namespace vexora

namespace vexora::test {

// Test-only stand-in for the controller's main window until that window exists:
// it owns one RestClient, one Signaling and one SessionHub (controller role) as
// Qt children and offers the two services the session layer relies on,
// appendLog and uploadLogToServer.
class StandInCtlWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit StandInCtlWindow(QWidget* parent = nullptr);
    ~StandInCtlWindow() override;

    RestClient* rest() const { return rest_; }
    Signaling* signaling() const { return sig_; }
    SessionHub* hub() const { return hub_; }

    // Opens signalling as `selfId` (the operator login would do this).
    void goOnline(const QUrl& signalUrl, const QString& selfId, const QString& token = {});

public slots:
    // Writes the line to the process log before it returns.
    void appendLog(QString line);
    // The last 1.5 MiB of the process log as "log_upload"; false while
    // signalling is down.
    bool uploadLogToServer();

private:
    RestClient* rest_;
    Signaling* sig_;
    SessionHub* hub_;
};

}  // namespace vexora::test
