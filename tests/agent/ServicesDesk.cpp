/*
 * Builds and resets the shared fixture for the agent service suites. start() opens the log and
 * seeds the test server with the enrolled device, and must run first. openWindow() writes the
 * matching enrolment into settings, builds an AgentWindow and waits for its startup replies.
 * cleanup() undoes window, tray, settings and server state after each case. REST waits go through
 * finished_, a counter bumped on each finished reply of the window's network manager and read by
 * settled(). The free helpers read the log and the server's request log, stored log uploads and
 * canned replies through its control endpoints.
 */
#include "tests/agent/ServicesDesk.h"

#include "agent/AgentWindow.h"
#include "core/App.h"
#include "core/Logger.h"
#include "core/RestClient.h"
#include "session/SessionHub.h"
#include "tests/agent/AgentDesk.h"

#include <QLabel>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QTest>
#include <QTimer>

namespace vexora::test {

// start() seeds this token on the server for the device id, and storeEnrolment() writes it into
// settings, so the window presents the token the server holds for that device.
const QString ServicesDesk::kToken = QStringLiteral("dt-services-secret-0077");

// Rereads the whole log on each call, so callers can check with contains or endsWith against
// everything written so far.
QString logText() {
    return QString::fromUtf8(AgentDesk::readFile(logFilePath()));
}

// Matches method and path exactly and keeps the server's order; the list is empty when nothing
// matched.
QList<QJsonObject> requestsTo(TestServerFixture& server, const QString& method,
                              const QString& path) {
    QList<QJsonObject> out;
    for (const QJsonValue& v : server.requests()) {
        const QJsonObject r = v.toObject();
        if (r.value("method").toString() == method && r.value("path").toString() == path)
            out.append(r);
    }
    return out;
}

QJsonArray agentLogs(TestServerFixture& server) {
    return server.controlGet("/test/agent/logs").value("logs").toArray();
}

// The upload keeps its bytes base64-encoded under "body_base64"; a missing field decodes to an
// empty array.
QByteArray logBody(const QJsonValue& upload) {
    return QByteArray::fromBase64(upload.toObject().value("body_base64").toString().toLatin1());
}

// Registers a canned reply for the method and path and returns the control call's "ok". Canned
// replies stay in force until cleanup() posts /test/reply/clear.
bool canReply(TestServerFixture& server, const QString& method, const QString& path, int status,
              const QJsonValue& json) {
    return server
        .controlPost("/test/reply",
                     {{"method", method}, {"path", path}, {"status", status}, {"json", json}})
        .value("ok")
        .toBool();
}

ServicesDesk::ServicesDesk() = default;

ServicesDesk::~ServicesDesk() = default;

// The logger opens before the server starts so any failure is logged. trustCa needs the server's
// api URL, so it runs only after start succeeds.
bool ServicesDesk::start() {
    initApp(0, {});
    Logger::instance().open(logFilePath());
    QJsonObject seed = AgentDesk::seed();
    seed.insert("devices", QJsonObject{{AgentDesk::kDeviceId, kToken}});
    if (!server.start(seed))
        return false;
    server.trustCa({{"api", server.apiUrl()}});
    return true;
}

// The window closes first, while the server still runs, so its hangup and disconnect reach the
// server. Removing the whole Agent group leaves the next openWindow() to write a fresh enrolment.
void ServicesDesk::cleanup() {
    closeWindow();
    stopTray();
    settings().remove(QStringLiteral("Agent"));
    syncSettings();
    server.controlPost("/test/reply/clear");
    // No ticket of one case stays open into the next.
    server.controlPost("/test/state",
                       {{"agent_self", QJsonObject()}, {"help_tickets", QJsonArray()}});
}

// syncSettings() flushes the values before the AgentWindow built next reads them.
void ServicesDesk::storeEnrolment(bool hideTray) {
    QSettings& s = settings();
    s.setValue("Agent/DeviceId", AgentDesk::kDeviceId);
    s.setValue("Agent/DeviceToken", kToken);
    s.setValue("Agent/FixedPassword", AgentDesk::kPassword);
    s.setValue("Agent/CafeName", "一号店");
    s.setValue("Agent/DeviceName", "前台-01");
    s.setValue("Agent/Category", "cashier");
    s.setValue("Agent/WsUrl", server.signalUrl().toString());
    s.setValue("Agent/HideTray", hideTray);
    syncSettings();
}

// An enrolled window after its start: its first two polls answered, both poll
// timers stopped so that each case decides when to ask.
AgentWindow* ServicesDesk::openWindow(bool hideTray) {
    storeEnrolment(hideTray);
    window = std::make_unique<AgentWindow>();
    AgentWindow* w = window.get();
    // The connection is queued, so the count moves one event-loop pass after a reply finishes,
    // once the handlers run directly on that reply are done.
    connect(
        w->restClient->nam, &QNetworkAccessManager::finished, this, [this] { ++finished_; },
        Qt::QueuedConnection);
    // Two replies are awaited here; nullptr when they do not come within kWaitMs.
    if (!settled([w] { w->start(); }, 2))
        return nullptr;
    w->selfPollTimer->stop();
    w->ticketPollTimer->stop();
    // With a hidden tray the window is not exposure-checked.
    if (!hideTray && !QTest::qWaitForWindowExposed(w, kWaitMs))
        return nullptr;
    // Clears the server's request log, so each case sees only the requests it caused.
    server.controlPost("/test/requests/clear");
    return w;
}

// A running session is ended first, with controlled_ended as its reason. Pending deferred
// deletions then run before the window is destroyed. Afterwards the server must drop the device's
// socket within kWaitMs, or a warning is logged.
void ServicesDesk::closeWindow() {
    if (!window)
        return;
    SessionHub* hub = window->sessionHub;
    if (hub->inSession())
        hub->hangup(QStringLiteral("controlled_ended"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    window.reset();
    if (!QTest::qWaitFor([&] { return server.wsClient(AgentDesk::kDeviceId).isEmpty(); }, kWaitMs))
        qWarning("the server still holds the closed connection");
}

bool ServicesDesk::startTray() {
    return tray_.start();
}

void ServicesDesk::stopTray() {
    tray_.stop();
}

// The target counts from the value before `call`. For example, with finished_ at 5 and replies 2,
// it waits for 7. Any finished reply counts, including ones `call` did not cause.
bool ServicesDesk::settled(const std::function<void()>& call, int replies) {
    const int before = finished_;
    call();
    return QTest::qWaitFor([&] { return finished_ >= before + replies; }, kWaitMs);
}

// Allows 60 s, twice kWaitMs, for the status label to reach the online text.
bool ServicesDesk::waitOnline() {
    return QTest::qWaitFor(
        [&] { return window->statusLabel->text() == QStringLiteral("● 在线待命"); }, 60000);
}
}  // namespace vexora::test
