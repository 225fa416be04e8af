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

// Test-only stand-in for the agent's main window until that window exists: it
// owns one RestClient, one Signaling and one SessionHub (agent role) as Qt
// children and offers appendLog and uploadLogToServer.
class StandInAgentWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit StandInAgentWindow(QWidget* parent = nullptr);
    ~StandInAgentWindow() override;

    RestClient* rest() const { return rest_; }
    Signaling* signaling() const { return sig_; }
    SessionHub* hub() const { return hub_; }

    // Enrolled as `deviceId` with `deviceToken`: REST device headers set,
    // signalling opened (going online would do this).
    void goOnline(const QString& apiUrl, const QUrl& signalUrl, const QString& deviceId,
                  const QString& deviceToken);

public slots:
    void appendLog(QString line);
    // Posts the tail of the process log to "/api/v1/agent/log"; false when the
    // computer has not joined (no device id and token).
    bool uploadLogToServer();

private:
    RestClient* rest_;
    Signaling* sig_;
    SessionHub* hub_;
};

}  // namespace vexora::test
