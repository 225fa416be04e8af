/*
 * Keeps one unshared mount namespace alive through a holder process and works on its tmpfs from
 * outside. start() launches the holder, run() and programPrefix() enter its namespace with nsenter
 * by the holder's pid, and read() looks through /proc/<pid>/root. Every method after start()
 * relies on the holder still running.
 */
#include "tests/support/PrivateDiskFixture.h"

#include "tests/support/StopProcess.h"

#include <QFile>

#include <unistd.h>

namespace vexora::test {

PrivateDiskFixture::~PrivateDiskFixture() {
    if (holder_)
        stopProcess(*holder_, 3000);
}

bool PrivateDiskFixture::start(const QString& folder, int kib) {
    if (::geteuid() != 0) {
        error_ = QStringLiteral("a private mount namespace with a tmpfs needs root");
        return false;
    }
    folder_ = folder;
    holder_ = std::make_unique<QProcess>();
    holder_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    dieWithParent(*holder_);
    // The folder's files are copied in before the tmpfs hides them; "ready" says
    // the mount is in place, then the holder waits for its end.
    holder_->start(QStringLiteral("unshare"),
                   {QStringLiteral("-m"), QStringLiteral("--propagation"),
                    QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
                    QStringLiteral("set -e; keep=$(mktemp -d); cp -a \"$1\"/. \"$keep\"/; "
                                   "mount -t tmpfs -o size=%1k,mode=0755 tmpfs \"$1\"; "
                                   "cp -a \"$keep\"/. \"$1\"/; rm -rf \"$keep\"; echo ready; "
                                   "exec sleep infinity")
                        .arg(kib),
                    QStringLiteral("holder"), folder});
    // With set -e the script stops at its first failing step, so "ready" appears only after the
    // copy, the mount and the copy back all worked. "holder" fills $0 so the folder is $1. Any
    // other first output, or none within 30 s, is a failure.
    if (!holder_->waitForReadyRead(30000) || !holder_->readAll().startsWith("ready")) {
        error_ = QStringLiteral("the private tmpfs did not come up");
        return false;
    }
    return true;
}

QStringList PrivateDiskFixture::programPrefix() const {
    return {QStringLiteral("nsenter"), QStringLiteral("-t"),
            QString::number(holder_ ? holder_->processId() : 0), QStringLiteral("-m"),
            QStringLiteral("--")};
}

bool PrivateDiskFixture::run(const QString& script) {
    QStringList args = programPrefix();
    // The first word is nsenter itself. The script gets "sh" as $0 and the folder as $1.
    const QString program = args.takeFirst();
    args << QStringLiteral("sh") << QStringLiteral("-c") << script << QStringLiteral("sh")
         << folder_;
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The ';' discards dd's own failure on a full disk; the script's status is that of the test that
// df reports 0 available.
bool PrivateDiskFixture::fill() {
    // dd ends with "no space"; what counts is that nothing is left.
    return run(
        QStringLiteral("dd if=/dev/zero of=\"$1/.fill\" bs=4k 2>/dev/null; "
                       "test \"$(df --output=avail \"$1\" | tail -1)\" -eq 0"));
}

bool PrivateDiskFixture::free() {
    return run(QStringLiteral("rm -f \"$1/.fill\""));
}

bool PrivateDiskFixture::setReadOnly(bool readOnly) {
    return run(readOnly ? QStringLiteral("mount -o remount,ro \"$1\"")
                        : QStringLiteral("mount -o remount,rw \"$1\""));
}

// Example: with folder /srv/data, path a.txt and holder pid 1234 this opens
// /proc/1234/root/srv/data/a.txt, which resolves through the holder's mounts and so sees the
// tmpfs.
QByteArray PrivateDiskFixture::read(const QString& relativePath) {
    // The namespace's mounts as its holder sees them.
    QFile f(QStringLiteral("/proc/%1/root%2/%3")
                .arg(holder_ ? holder_->processId() : 0)
                .arg(folder_, relativePath));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace vexora::test
