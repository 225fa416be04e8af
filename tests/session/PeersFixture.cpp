/*
 * Runs controller and agent as separate processes in two network namespaces that reach a test
 * server on the hub address, and drives them with JSON commands. setUp must succeed before
 * startPeer, and may report a skip when namespaces are unavailable. startPeer seeds the identity,
 * starts the child in its namespace and waits for it online; connectPeers and joinPeers send a
 * call and wait for started events counted from the event count taken beforehand. afterCase ends
 * all peers; tearDown also stops the server and the namespaces.
 */
#include "tests/session/PeersFixture.h"

#include "tests/session/ProgramWindows.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace vexora::test {

// args is taken by value, so the caller's object is untouched; the name goes in under key cmd,
// replacing any cmd already present.
QJsonObject peerCommand(const char* name, QJsonObject args) {
    args.insert(QStringLiteral("cmd"), QLatin1String(name));
    return args;
}

QJsonObject peerWindow(const QJsonObject& state) {
    // A missing or non-object window value gives an empty object.
    return state.value(QLatin1String("window")).toObject();
}

QString PeersFixture::setUp(bool* skip) {
    *skip = false;
    const QString reason = NetnsFixture::unavailableReason();
    if (!reason.isEmpty()) {
        *skip = true;
        return reason;
    }
    if (!net_.setUp())
        return net_.error();
    // Bound on all addresses and certified for the hub address, so peers in the namespaces reach
    // it by that IP.
    server_.setBindAddress(QStringLiteral("0.0.0.0"));
    server_.addCertificateIp(QString::fromLatin1(NetnsFixture::kHubAddress));
    if (!server_.start({{QStringLiteral("grants"), QJsonArray{QStringLiteral("grant-ok")}}}))
        return server_.error();
    server_.trustCa();
    // Relayed traffic is pointed at the hub address as well; a failure reports the server's error.
    if (!relayInHub())
        return server_.error();
    // No sound server: the viewer's player fails at once instead of spawning one.
    qputenv("PULSE_SERVER", "unix:/nonexistent/vexora-test-pulse");
    return {};
}

void PeersFixture::tearDown() {
    // Peers are ended before the server stops.
    afterCase();
    server_.stop();
    net_.tearDown();
}

void PeersFixture::afterCase() {
    // After terminating each peer the list is emptied, so a second call does nothing.
    for (auto& p : peers_)
        p->terminate();
    peers_.clear();
}

QString PeersFixture::url() const {
    // Peers reach the server through the hub address and its websocket port.
    return QStringLiteral("wss://%1:%2/ws")
        .arg(QLatin1String(NetnsFixture::kHubAddress))
        .arg(server_.wsPort());
}

bool PeersFixture::relayInHub() {
    return server_.setRelayOverride(
        {{QStringLiteral("host"), QLatin1String(NetnsFixture::kHubAddress)}});
}

std::unique_ptr<SessionPeerProcess> PeersFixture::startPeerWithPulse(const QString& pulseServer,
                                                                     const char* role,
                                                                     const char* ns,
                                                                     const QStringList& extra) {
    // The child takes the sound server from its environment when it starts.
    const QByteArray saved = qgetenv("PULSE_SERVER");
    // Set only around startPeer and restored right after, so this process keeps its own value; a
    // variable that was unset comes back set but empty.
    qputenv("PULSE_SERVER", pulseServer.toUtf8());
    auto p = startPeer(role, ns, extra);
    qputenv("PULSE_SERVER", saved);
    return p;
}

std::unique_ptr<SessionPeerProcess> PeersFixture::startPeer(const char* role, const char* ns,
                                                            const QStringList& extra,
                                                            const QString& id) {
    auto p = std::make_unique<SessionPeerProcess>();
    // Any role other than exactly agent is treated as the controller side.
    const bool agent = QLatin1String(role) == QLatin1String("agent");
    // A given id is used as is; otherwise it comes from the fixture's counter, B for agents and A
    // otherwise, e.g. the third generated id for a controller is A00000003.
    const QString own = !id.isEmpty() ? id
                                      : QStringLiteral("%1%2")
                                            .arg(QLatin1Char(agent ? 'B' : 'A'))
                                            .arg(++serial_, 8, 10, QLatin1Char('0'));
    // Only agents get the agent display.
    if (agent)
        p->setDisplay(agentDisplay_);
    // The agent as an enrolled device, the controller as an operator that signs in.
    if (!(agent ? ProgramWindows::seedDevice(server_, own)
                : ProgramWindows::seedOperator(server_, own, url())))
        return nullptr;
    const QString api = QStringLiteral("https://%1:%2")
                            .arg(QLatin1String(NetnsFixture::kHubAddress))
                            .arg(server_.restPort());
    // ns "a" picks namespace a and any other value picks b; extra arguments follow the fixed ones.
    p->start(own,
             QStringList{QStringLiteral("--role"), QLatin1String(role), QStringLiteral("--url"),
                         url(), QStringLiteral("--api"), api} +
                 extra,
             QLatin1String(ns) == QLatin1String("a") ? net_.a() : net_.b());
    // A peer that is not online within kPeerWaitMs gives null.
    if (!p->waitOnline(server_, kPeerWaitMs))
        return nullptr;
    return p;
}

bool PeersFixture::connectPeers(SessionPeerProcess& ctl, SessionPeerProcess& agent,
                                const QString& mode) {
    // Counts taken before the command, so only started events that follow this call count.
    const int a0 = ctl.eventCount(), b0 = agent.eventCount();
    ctl.command(peerCommand("call", {{"peer", agent.id()},
                                     {"mode", mode},
                                     {"password", kPeerPassword},
                                     {"name", QStringLiteral("值班员")}}));
    // Both sides must report started; the agent is waited for only after the controller succeeded.
    if (!ctl.waitEvent(QStringLiteral("started"), {}, a0, kPeerWaitMs).isEmpty() &&
        !agent.waitEvent(QStringLiteral("started"), {}, b0, kPeerWaitMs).isEmpty())
        return true;
    // What each side logged since the call, so a failure here says where it stopped.
    for (SessionPeerProcess* p : {&ctl, &agent}) {
        const QList<QJsonObject> events = p->events();
        // Starts at each side's count from before the call, so only new events are printed.
        for (int i = p == &ctl ? a0 : b0; i < events.size(); ++i)
            qWarning("%s: %s", qPrintable(p->id()),
                     qPrintable(QJsonDocument(events[i]).toJson(QJsonDocument::Compact)));
    }
    return false;
}

bool PeersFixture::joinPeers(SessionPeerProcess& ctl, SessionPeerProcess& agent) {
    // Only the controller's started event is awaited; the agent is checked by the log line that
    // names the controller.
    const int from = ctl.eventCount();
    ctl.command(peerCommand(
        "call", {{"peer", agent.id()}, {"mode", "control"}, {"password", kPeerPassword}}));
    return !ctl.waitEvent(QStringLiteral("started"), {}, from, kPeerWaitMs).isEmpty() &&
           agent.waitFor(
               [&] { return agent.logged(QStringLiteral("👥 %1 附加为第").arg(ctl.id())); });
}

QList<QJsonObject> PeersFixture::uploadsFrom(const QString& id) {
    QList<QJsonObject> out;
    // Fetches all uploaded logs from the server's control endpoint and keeps the message of each
    // whose from equals id, in server order.
    for (const QJsonValue& v : server_.controlGet(QStringLiteral("/test/ws/log-uploads"))
                                   .value(QLatin1String("log_uploads"))
                                   .toArray()) {
        if (v.toObject().value(QLatin1String("from")).toString() == id)
            out.append(v.toObject().value(QLatin1String("message")).toObject());
    }
    return out;
}

void PeersFixture::shot(SessionPeerProcess& p, const QString& name) {
    // Names carry a zero-padded counter, e.g. the first shot named start is peers-01-start; the
    // wait for the matching done event is not checked, so a missing screenshot does not fail the
    // caller.
    const int from = p.eventCount();
    p.command(peerCommand(
        "shot",
        {{"name",
          QStringLiteral("peers-%1-%2").arg(++shots_, 2, 10, QLatin1Char('0')).arg(name)}}));
    p.waitEvent(
        QStringLiteral("done"),
        [](const QJsonObject& e) { return e.value(QLatin1String("cmd")).toString() == "shot"; },
        from, kPeerWaitMs);
}

}  // namespace vexora::test
