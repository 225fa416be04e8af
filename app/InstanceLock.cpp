#include "app/InstanceLock.h"

#include "core/WriteCheck.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QSysInfo>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexora {
namespace {

constexpr int kTryMs = 200;
constexpr std::chrono::milliseconds kPause{20};

// Whether `path` still names the file open as `fd`. A holder removes the file
// on its way out; a process that opened it just before then would otherwise
// lock a file that nobody else can find any more.
bool namesOpenFile(int fd, const QByteArray& path) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::stat(path.constData(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

int lockNow(int fd) {
    int rc = 0;
    do
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

}  // namespace

InstanceLock::InstanceLock(const QString& path) : path_(path) {}

InstanceLock::~InstanceLock() {
    if (fd_ < 0)
        return;
    // Removed while still locked: whoever opened it in the meantime finds that
    // the path names another file once it gets the lock, and starts over.
    const QByteArray path = QFile::encodeName(path_);
    if (namesOpenFile(fd_, path))
        ::unlink(path.constData());
    ::close(fd_);
}

InstanceLock::Outcome InstanceLock::take() {
    QDeadlineTimer deadline(kTryMs);
    for (;;) {
        const Attempt attempt = tryOnce();
        if (attempt == Attempt::Locked)
            return Outcome::Locked;
        if (attempt == Attempt::Failed)
            return Outcome::Unavailable;
        if (deadline.hasExpired())
            return Outcome::HeldByAnother;
        if (attempt == Attempt::Held)
            std::this_thread::sleep_for(kPause);
    }
}

InstanceLock::Attempt InstanceLock::tryOnce() {
    const QByteArray path = QFile::encodeName(path_);
    bool writable = true;
    int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const int openError = errno;
    if (fd < 0) {
        // A file left on a disk that has since turned read-only still takes the lock.
        writable = false;
        fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
        problem_ = writeProblem(path_, 4096);
        if (problem_.isEmpty())
            problem_ = QStringLiteral("无法建立 %1(%2)")
                           .arg(path_, QString::fromLocal8Bit(std::strerror(openError)));
        return Attempt::Failed;
    }
    const int error = lockNow(fd);
    if (error == 0 && namesOpenFile(fd, path)) {
        fd_ = fd;
        recordHolder(writable);
        return Attempt::Locked;
    }
    ::close(fd);
    if (error == 0)
        return Attempt::Replaced;
    if (error == EWOULDBLOCK)
        return Attempt::Held;
    problem_ =
        QStringLiteral("无法锁定 %1(%2)").arg(path_, QString::fromLocal8Bit(std::strerror(error)));
    return Attempt::Failed;
}

void InstanceLock::recordHolder(bool writable) {
    const QByteArray record = QByteArray::number(qint64(::getpid())) + '\n' +
                              QCoreApplication::applicationName().toUtf8() + '\n' +
                              QSysInfo::machineHostName().toUtf8() + '\n';
    const bool written =
        writable && ::ftruncate(fd_, 0) == 0 &&
        ::pwrite(fd_, record.constData(), size_t(record.size()), 0) == record.size();
    if (written)
        return;
    problem_ = writeProblem(path_, 4096);
    if (problem_.isEmpty())
        problem_ = QStringLiteral("无法写入 %1").arg(path_);
}

}  // namespace vexora
