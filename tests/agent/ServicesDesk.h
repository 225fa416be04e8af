#pragma once

#include "tests/support/TestServerFixture.h"
#include "tests/support/TrayerFixture.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>

#include <functional>
#include <memory>

namespace vexora {
class AgentWindow;
}

namespace vexora::test {

// What the service suites share: the test server with an enrolled device, an
// agent window of this process started on it, a real tray (trayer), and a
// count of finished REST replies to wait on.
class ServicesDesk : public QObject {
public:
    static constexpr int kWaitMs = 30000;
    static const QString kToken;

    ServicesDesk();
    ~ServicesDesk() override;

    // Once per suite: log, settings and the server. False on failure.
    bool start();
    // After each case: window and tray gone, settings and server state reset.
    void cleanup();

    // An enrolled window after its start: its first two polls answered, both
    // poll timers stopped so that each case decides when to ask.
    AgentWindow* openWindow(bool hideTray = false);
    void closeWindow();
    bool startTray();
    void stopTray();
    // Runs `call` and waits until the REST replies it caused have been handled.
    bool settled(const std::function<void()>& call, int replies = 1);
    bool waitOnline();

    TestServerFixture server;
    std::unique_ptr<AgentWindow> window;

private:
    void storeEnrolment(bool hideTray);

    TrayerFixture tray_;
    int finished_ = 0;
};

QString logText();
// The requests the server logged for one method and path.
QList<QJsonObject> requestsTo(TestServerFixture& server, const QString& method,
                              const QString& path);
// The agent log uploads the server kept, and the bytes of one.
QJsonArray agentLogs(TestServerFixture& server);
QByteArray logBody(const QJsonValue& upload);
bool canReply(TestServerFixture& server, const QString& method, const QString& path, int status,
              const QJsonValue& json);

}  // namespace vexora::test
