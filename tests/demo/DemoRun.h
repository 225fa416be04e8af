#pragma once

#include "tests/session/SessionPeerProcess.h"
#include "tests/support/OpenboxFixture.h"
#include "tests/support/TestServerFixture.h"
#include "tests/support/XvfbFixture.h"

#include <QImage>
#include <QRect>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace vexora::test {

// The demonstration run, step by step: two private desktops, the test server,
// an agent-role and a controller-role session peer, a call with a grant, and a
// screenshot of the controller's desktop that must show the agent's picture.
// Each step prints one "demo: ..." line; the first that fails ends the run
// with its name. Everything started is stopped when this object goes.
class DemoRun {
public:
    // `outDir`: where the screenshot is written.
    explicit DemoRun(const QString& outDir);
    ~DemoRun();
    DemoRun(const DemoRun&) = delete;
    DemoRun& operator=(const DemoRun&) = delete;

    // 0 when every step passed, 1 otherwise.
    int run();

private:
    bool startDesktops();
    bool showPicture();
    bool startServer();
    bool startAgent();
    bool startController();
    bool call();
    bool awaitPicture();
    bool hangUp();
    void stopAll();

    // Both peers still running; error_ names the one that is not.
    bool peersAlive();
    // The root window of `display` as `xwd` dumps it, as an image; null on failure.
    QImage screenshot(const QString& display, const QString& name);
    // Where the controller's canvas shows the agent's screen, in display B's coordinates.
    QRect canvasArea();
    bool runTool(const QString& program, const QStringList& args);

    QString outDir_;
    QString shotPath_;
    QTemporaryDir scratch_;
    // Declared in start order: they stop in reverse, each window manager
    // before its X server and the peers before the server.
    XvfbFixture displayA_;
    OpenboxFixture openboxA_;
    XvfbFixture displayB_;
    OpenboxFixture openboxB_;
    TestServerFixture server_;
    std::unique_ptr<SessionPeerProcess> agent_;
    std::unique_ptr<SessionPeerProcess> ctl_;
    QString error_;
};

}  // namespace vexora::test
