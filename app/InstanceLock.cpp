#include "app/InstanceLock.h"

#include "core/WriteCheck.h"

#include <QSysInfo>

#include <cerrno>

#include <signal.h>

namespace vexora {

InstanceLock::InstanceLock(const QString& path) : path_(path), lock_(path) {
    lock_.setStaleLockTime(0);
}

InstanceLock::Outcome InstanceLock::take() {
    if (lock_.tryLock(200))
        return Outcome::Locked;
    if (lock_.error() == QLockFile::LockFailedError && heldByLiveProcess())
        return Outcome::HeldByAnother;
    problem_ = writeProblem(path_, 4096);
    if (problem_.isEmpty()) {
        problem_ = lock_.error() == QLockFile::LockFailedError
                       ? QStringLiteral("已结束的进程留下的 %1 无法清除").arg(path_)
                       : QStringLiteral("无法建立 %1").arg(path_);
    }
    return Outcome::Unavailable;
}

bool InstanceLock::heldByLiveProcess() const {
    qint64 pid = 0;
    QString host;
    QString app;
    if (!lock_.getLockInfo(&pid, &host, &app))
        return true;
    if (host != QSysInfo::machineHostName() || pid <= 0)
        return true;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace vexora
