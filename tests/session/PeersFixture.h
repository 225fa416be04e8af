#pragma once

#include "tests/session/SessionPeerProcess.h"
#include "tests/support/NetnsFixture.h"
#include "tests/support/TestServerFixture.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

// The start of a suite's initTestCase: sets the fixture up, skips the suite
// for what this machine cannot have and fails on anything else.
#define VEXORA_SET_UP_OR_SKIP(fixture)                      \
    do {                                                    \
        bool skip_ = false;                                 \
        const QString problem_ = (fixture).setUp(&skip_);   \
        if (skip_)                                          \
            QSKIP(qPrintable(problem_));                    \
        QVERIFY2(problem_.isEmpty(), qPrintable(problem_)); \
    } while (false)

namespace vexora::test {

inline constexpr int kPeerWaitMs = 60000;
inline const QString kPeerPassword = QStringLiteral("Pw-9");

// {"cmd": name, ...args} for a session peer.
QJsonObject peerCommand(const char* name, QJsonObject args = {});
// The "window" part of a peer's state.
QJsonObject peerWindow(const QJsonObject& state);

// What the multi-process session suites share: network namespaces a and b,
// the test server in the hub namespace (its relay named under the hub's
// address), and session peer processes with fresh ids, ended after each case.
class PeersFixture {
public:
    // Empty when ready; else why not (`skip` true: this machine cannot have it).
    QString setUp(bool* skip);
    void tearDown();
    // Before each case: the direct link open. After each case: every kept peer ended.
    bool beforeCase() { return net_.blockDirect(false); }
    void afterCase();

    NetnsFixture& net() { return net_; }
    TestServerFixture& server() { return server_; }
    QString url() const;
    // The relay as the namespaces reach it (the server listens on every address).
    bool relayInHub();

    // A peer process online in namespace `ns` ("a" or "b"); null when it did not come up.
    std::unique_ptr<SessionPeerProcess> startPeer(const char* role, const char* ns,
                                                  const QStringList& extra = {},
                                                  const QString& id = {});
    // The same, playing and recording through the PulseAudio server `pulseServer`.
    std::unique_ptr<SessionPeerProcess> startPeerWithPulse(const QString& pulseServer,
                                                           const char* role, const char* ns,
                                                           const QStringList& extra = {});
    // Agents started from now on use this X display (empty: the test's own).
    void setAgentDisplay(const QString& display) { agentDisplay_ = display; }
    // Controller `ctl` calls `agent` with the password and both sessions start.
    bool connectPeers(SessionPeerProcess& ctl, SessionPeerProcess& agent,
                      const QString& mode = QStringLiteral("control"));
    // Controller `ctl` joins the session that `agent` hosts as an extra controller.
    bool joinPeers(SessionPeerProcess& ctl, SessionPeerProcess& agent);
    QList<QJsonObject> uploadsFrom(const QString& id);
    // A screenshot of the desktop, taken by the peer (it is on the X server).
    void shot(SessionPeerProcess& p, const QString& name);
    // Ended after the case.
    void keep(std::unique_ptr<SessionPeerProcess> p) { peers_.push_back(std::move(p)); }

private:
    NetnsFixture net_;
    TestServerFixture server_;
    QString agentDisplay_;
    int serial_ = 0;
    int shots_ = 0;
    std::vector<std::unique_ptr<SessionPeerProcess>> peers_;
};

}  // namespace vexora::test
