#pragma once

#include "agent/AgentWindow.h"
#include "controller/CtlWindow.h"
#include "tests/session/ProgramWindows.h"
#include "tests/session/SignalPeer.h"
#include "tests/support/TestServerFixture.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace vexora::test {

// What the hub suites share: the test server (with the grant "grant-ok"), a
// process log in a temporary folder, no sound server (the viewer's player
// fails to open at once), and the programs' main windows or bare peers made
// online with fresh ids: a controller window signed in as an operator of that
// id, an agent window enrolled under it.
class HubTestEnv {
public:
    static constexpr const char* kGrant = "grant-ok";

    bool start(QString* error);
    TestServerFixture& server() { return server_; }
    QString logPath() const { return dir_.path() + QStringLiteral("/test.log"); }

    // A fresh 9-character signalling id starting with `prefix` (one letter).
    QString nextId(char prefix);

    ProgramWindow<CtlWindow> controller(const QString& id);
    ProgramWindow<AgentWindow> agent(const QString& id);
    std::unique_ptr<SignalPeer> peer(const QString& id);

    // Hangs up the hub's session and lets the window go.
    static void finish(SessionHub* hub);

private:
    TestServerFixture server_;
    QTemporaryDir dir_;
    int serial_ = 0;
};

}  // namespace vexora::test
