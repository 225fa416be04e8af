/*
 * Mounts a pass-through FUSE file system by running a Python script over backing() at
 * mountPoint(), and detects the mount by a change of the mount point's device number. Teardown
 * stops the script and, when the mount point still shows another device, unmounts it lazily.
 * missing() only checks what the machine provides, so a test can skip before calling start().
 */
#include "tests/support/FusePassThroughFixture.h"

#include "tests/support/StopProcess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

namespace vexora::test {
namespace {

QString script() {
    // Without VEXORA_SOURCE_DIR the script is looked up relative to the working directory.
    const QByteArray dir = qgetenv("VEXORA_SOURCE_DIR");
    return (dir.isEmpty() ? QStringLiteral(".") : QString::fromLocal8Bit(dir)) +
           QStringLiteral("/tests/support/fuse-passthrough.py");
}

dev_t deviceOf(const QString& path) {
    struct stat st;
    // Returns 0 when stat fails, so an unreadable mount point compares as a device of its own.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_dev : dev_t(0);
}

bool runQuietly(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    // Succeeds only on a normal exit with code 0 within 20 s.
    return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace

FusePassThroughFixture::~FusePassThroughFixture() {
    stop();
}

QString FusePassThroughFixture::missing() {
    // The device must be readable and writable, not merely present.
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        return QStringLiteral("no usable /dev/fuse (a container without the FUSE device)");
    if (!QFile::exists(QStringLiteral("/usr/bin/fusermount")) &&
        !QFile::exists(QStringLiteral("/usr/bin/fusermount3")))
        return QStringLiteral("no fusermount (scripts/deps installs fuse3)");
    // Checks the import in a throwaway interpreter, which fails when the module is absent.
    if (!runQuietly(QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral("-c"), QStringLiteral("import fusepy")}))
        return QStringLiteral("no python3-fusepy (scripts/deps installs it)");
    return QString();
}

bool FusePassThroughFixture::start(InodeNumbers numbers) {
    if (!root_.isValid() || !QDir().mkpath(mountPoint()) || !QDir().mkpath(backing())) {
        error_ = QStringLiteral("no temporary folder for the FUSE mount");
        return false;
    }
    // The folder's device before mounting is the baseline; once the mount is up, stat reports the
    // FUSE device instead.
    const dev_t outside = deviceOf(mountPoint());
    fs_ = std::make_unique<QProcess>();
    fs_->setProcessChannelMode(QProcess::ForwardedChannels);
    // SIGTERM lets the file system unmount itself when the test dies.
    dieWithParent(*fs_, SIGTERM);
    QStringList args{script(), backing(), mountPoint()};
    if (numbers == InodeNumbers::MadeUp)
        args << QStringLiteral("--made-up-inode-numbers");
    fs_->start(QStringLiteral("/usr/bin/python3"), args);
    QElapsedTimer clock;
    clock.start();
    // Polls every 20 ms; the script ending or 20 s passing counts as failure, and stop() then
    // cleans up any partial mount.
    while (deviceOf(mountPoint()) == outside) {
        if (fs_->state() == QProcess::NotRunning || clock.hasExpired(20000)) {
            error_ = QStringLiteral("the FUSE pass-through did not mount");
            stop();
            return false;
        }
        QThread::msleep(20);
    }
    mounted_ = true;
    return true;
}

void FusePassThroughFixture::stop() {
    // The file system unmounts itself when it ends; a mount that a test still
    // holds open goes lazily after it.
    if (fs_) {
        stopProcess(*fs_, 5000);
        fs_.reset();
    }
    // A device that differs from the temporary root's means that the mount is still there.
    // fusermount3 is preferred, and umount -l is the fallback.
    if (mounted_ && deviceOf(mountPoint()) != deviceOf(root_.path())) {
        const QString tool = QFile::exists(QStringLiteral("/usr/bin/fusermount3"))
                                 ? QStringLiteral("/usr/bin/fusermount3")
                                 : QStringLiteral("/usr/bin/fusermount");
        if (!runQuietly(tool, {QStringLiteral("-u"), QStringLiteral("-z"), mountPoint()}))
            runQuietly(QStringLiteral("umount"), {QStringLiteral("-l"), mountPoint()});
    }
    // Cleared even when unmounting failed, so a later stop() does not retry.
    mounted_ = false;
}

}  // namespace vexora::test
