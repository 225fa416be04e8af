/*
 * Sets up the shared test server and log, then hands out identities that are online: controller
 * and agent windows, or bare peers. Each is created only after its id is seeded on the server, and
 * returned only once it reports connected and the server sees its websocket client. A null result
 * means seeding or coming online failed. nextId keeps ids unique within one environment.
 */
#include "tests/session/HubTestEnv.h"

#include "core/Logger.h"
#include "core/Signaling.h"
#include "session/SessionHub.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QTest>

namespace vexora::test {
namespace {

constexpr int kOnlineMs = 20000;

// Both sides must agree within 20 s: the client reports connected and the server lists a websocket
// client for the id.
bool online(Signaling* sig, TestServerFixture& server, const QString& id) {
    return QTest::qWaitFor([&] { return sig->isConnected() && !server.wsClient(id).isEmpty(); },
                           kOnlineMs);
}

}  // namespace

bool HubTestEnv::start(QString* error) {
    // A sound server named but absent: players fail at once instead of spawning one.
    qputenv("PULSE_SERVER", "unix:/nonexistent/vexora-test-pulse");
    // The log lives in the temporary folder owned by this object.
    Logger::instance().open(logPath());
    const QJsonObject seed{{QStringLiteral("grants"), QJsonArray{QString::fromLatin1(kGrant)}}};
    if (!server_.start(seed)) {
        *error = server_.error();
        return false;
    }
    // The server's CA is trusted only after the server has started.
    server_.trustCa({{QStringLiteral("api"), server_.apiUrl()}});
    return true;
}

QString HubTestEnv::nextId(char prefix) {
    // The counter is pre-incremented and zero-padded to eight digits: the first call with 'A'
    // gives A00000001.
    return QStringLiteral("%1%2").arg(QLatin1Char(prefix)).arg(++serial_, 8, 10, QLatin1Char('0'));
}

ProgramWindow<CtlWindow> HubTestEnv::controller(const QString& id) {
    if (!ProgramWindows::seedOperator(server_, id, server_.signalUrl()))
        return nullptr;
    ProgramWindow<CtlWindow> w(new CtlWindow);
    ProgramWindows::dismissMessageBoxes(w.get());
    ProgramWindows::logIn(w.get(), id);
    // A connected socket is not enough; the window must also report itself logged in.
    if (!online(signalingOf(w), server_, id) || !w->loggedIn())
        return nullptr;
    return w;
}

ProgramWindow<AgentWindow> HubTestEnv::agent(const QString& id) {
    if (!ProgramWindows::seedDevice(server_, id))
        return nullptr;
    ProgramWindows::enrol(id, server_.signalUrl(), QString(), true);
    ProgramWindow<AgentWindow> w(new AgentWindow);
    ProgramWindows::dismissMessageBoxes(w.get());
    w->start();
    if (!online(w->signaling, server_, id))
        return nullptr;
    return w;
}

std::unique_ptr<SignalPeer> HubTestEnv::peer(const QString& id) {
    auto p = std::make_unique<SignalPeer>(id);
    if (!p->connectTo(server_, kOnlineMs))
        return nullptr;
    return p;
}

void HubTestEnv::finish(SessionHub* hub) {
    // A null hub does nothing.
    if (!hub)
        return;
    // Deferred deletes are flushed right after the hang-up, so objects released by it are gone
    // before the caller continues.
    hub->hangup(QStringLiteral("test_end"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace vexora::test
