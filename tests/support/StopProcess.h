#pragma once

#include <QProcess>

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

}  // namespace vexora::test
