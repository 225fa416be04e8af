/*
 * Starts Xvfb on a display number Xvfb picks itself, waits until it reports that number, and
 * points DISPLAY at it. stop() ends the server and puts DISPLAY back the way it was.
 */
#include "tests/support/XvfbFixture.h"
#include "tests/support/StopProcess.h"

#include <QStandardPaths>

namespace vexora::test {

XvfbFixture::~XvfbFixture() {
    stop();
}

bool XvfbFixture::running() const {
    return proc_ && proc_->state() == QProcess::Running;
}

bool XvfbFixture::start(const Options& opts) {
    // Stopping first restores DISPLAY, so the value saved below is the one from before this
    // fixture.
    stop();
    const QString exe = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (exe.isEmpty()) {
        error_ = QStringLiteral("Xvfb is not installed");
        return false;
    }
    proc_ = std::make_unique<QProcess>();
    proc_->setProcessChannelMode(QProcess::SeparateChannels);
    // -displayfd 1: Xvfb chooses a free display and writes its number to stdout
    // once it accepts connections, which is the readiness signal.
    QStringList args{QStringLiteral("-displayfd"),
                     QStringLiteral("1"),
                     QStringLiteral("-screen"),
                     QStringLiteral("0"),
                     QStringLiteral("%1x%2x%3").arg(opts.width).arg(opts.height).arg(opts.depth),
                     QStringLiteral("-nolisten"),
                     QStringLiteral("tcp"),
                     QStringLiteral("-noreset")};
    args += opts.extraArgs;
    dieWithParent(*proc_);
    proc_->start(exe, args);
    if (!proc_->waitForStarted(5000)) {
        error_ = QStringLiteral("Xvfb did not start: ") + proc_->errorString();
        proc_.reset();
        return false;
    }
    QByteArray out;
    // Reads until a full line, the server's exit, or ten seconds without output. The output "7\n"
    // gives the display ":7".
    while (!out.contains('\n') && proc_->state() == QProcess::Running) {
        if (!proc_->waitForReadyRead(10000))
            break;
        out += proc_->readAllStandardOutput();
    }
    if (!out.contains('\n')) {
        error_ = QStringLiteral("Xvfb did not report a display: ") +
                 QString::fromLocal8Bit(proc_->readAllStandardError()).trimmed();
        stop();
        return false;
    }
    display_ = QLatin1Char(':') + QString::fromLatin1(out.trimmed());
    // hadDisplay_ tells an unset DISPLAY apart from an empty one, so that stop() can unset it
    // again.
    hadDisplay_ = qEnvironmentVariableIsSet("DISPLAY");
    oldDisplay_ = qgetenv("DISPLAY");
    qputenv("DISPLAY", display_.toLatin1());
    return true;
}

void XvfbFixture::stop() {
    // Does nothing when no server was started, leaving DISPLAY as it is.
    if (!proc_)
        return;
    stopProcess(*proc_, 5000);
    proc_.reset();
    if (hadDisplay_)
        qputenv("DISPLAY", oldDisplay_);
    else
        qunsetenv("DISPLAY");
    display_.clear();
}

}  // namespace vexora::test
