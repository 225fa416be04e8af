#pragma once

#include <QProcess>

#include <csignal>
#include <sys/prctl.h>

namespace vexora::test {

// Ends a fixture's process: SIGTERM, then SIGKILL when it has not exited in time.
inline void stopProcess(QProcess& p, int graceMs = 10000) {
    if (p.state() == QProcess::NotRunning)
        return;
    p.terminate();
    if (!p.waitForFinished(graceMs)) {
        p.kill();
        p.waitForFinished(graceMs);
    }
}

// Call before start(): the process is killed when the test process dies, so a
// test that CTest kills on its time-out leaves no server or peer behind (their
// open output would otherwise keep CTest waiting).
// A script that cleans up after itself gets SIGTERM instead.
inline void dieWithParent(QProcess& p, int sig = SIGKILL) {
    p.setChildProcessModifier([sig] { ::prctl(PR_SET_PDEATHSIG, sig); });
}

}  // namespace vexora::test
