#include "tests/support/OpenboxFixture.h"
#include "tests/support/StopProcess.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

namespace vexora::test {

namespace {

// A window manager announces itself on the root window (EWMH); until then it has
// not taken the screen.
bool managerAnnounced() {
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"),
                {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
    return xprop.waitForFinished(5000) && xprop.exitCode() == 0 &&
           xprop.readAllStandardOutput().contains("window id");
}

}  // namespace

OpenboxFixture::~OpenboxFixture() {
    stop();
}

bool OpenboxFixture::start() {
    stop();
    const QString exe = QStandardPaths::findExecutable(QStringLiteral("openbox"));
    if (exe.isEmpty()) {
        error_ = QStringLiteral("openbox is not installed");
        return false;
    }
    // openbox names itself on the root window early in its start, before it
    // handles windows as new ones: a window mapped in between was not given
    // the focus. Its start command runs once it does, and leaves a mark.
    QTemporaryDir marks;
    if (!marks.isValid()) {
        error_ = QStringLiteral("no temporary folder for openbox's start mark");
        return false;
    }
    const QString running = marks.filePath(QStringLiteral("running"));
    proc_ = std::make_unique<QProcess>();
    proc_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    dieWithParent(*proc_);
    proc_->start(exe, {QStringLiteral("--sm-disable"), QStringLiteral("--startup"),
                       QStringLiteral("touch ") + running});
    QDeadlineTimer deadline(15000);
    while (!managerAnnounced() || !QFileInfo::exists(running)) {
        if (deadline.hasExpired() || proc_->state() == QProcess::NotRunning) {
            error_ = QStringLiteral("openbox did not take the screen");
            stop();
            return false;
        }
        QThread::msleep(50);
    }
    return true;
}

void OpenboxFixture::stop() {
    if (proc_)
        stopProcess(*proc_, 5000);
    proc_.reset();
}

}  // namespace vexora::test
