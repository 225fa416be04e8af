/*
 * Controller-side window that routes the signalling client's and the controller-role hub's log
 * lines into the process log. On request it sends the log's tail through the signalling connection
 * as a "log_upload" message, not over REST. goOnline only opens signalling; nothing here
 * configures the REST client.
 */
#include "tests/support/StandInCtlWindow.h"

#include "core/Logger.h"
#include "core/RestClient.h"
#include "core/Signaling.h"
#include "core/Version.h"
#include "session/SessionHub.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QStatusBar>

namespace vexora::test {

StandInCtlWindow::StandInCtlWindow(QWidget* parent)
    : QMainWindow(parent),
      rest_(new RestClient(this)),
      sig_(new Signaling(this)),
      hub_(new SessionHub(sig_, AppRole::Controller, this)) {
    setWindowTitle(QStringLiteral("Vexora企业版控制端"));
    connect(sig_, &Signaling::logLine, this, &StandInCtlWindow::appendLog);
    connect(hub_, &SessionHub::logLine, this, &StandInCtlWindow::appendLog);
}

// An owner that goes during a session hangs up first: the session window has
// no parent and would otherwise outlive the signalling client it uses.
StandInCtlWindow::~StandInCtlWindow() {
    hub_->hangup(QStringLiteral("controller_closed"));
    // Carries out any deletions queued by the hangup now, before the Qt children, the signalling
    // client among them, are destroyed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void StandInCtlWindow::goOnline(const QUrl& signalUrl, const QString& selfId,
                                const QString& token) {
    sig_->connectTo(signalUrl, selfId, token);
}

void StandInCtlWindow::appendLog(QString line) {
    Logger::instance().write(line);
}

bool StandInCtlWindow::uploadLogToServer() {
    if (!sig_->isConnected()) {
        // Not modal: a test drives this window and must not block in a dialog.
        auto* box =
            new QMessageBox(QMessageBox::Warning, windowTitle(),
                            QStringLiteral("信令未连接,无法上传日志"), QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return false;
    }
    // The tail is read once, so the byte count in the status bar is the size of what was sent.
    const QByteArray log = Logger::instance().tail(0x180000);
    // The header names the role and the signalling device id, so the uploaded text shows its
    // sender, e.g. "### Vexora log | role=controller | self=op1 | manual".
    const QString header = QStringLiteral("### Vexora log | role=controller | self=%1 | manual\n")
                               .arg(sig_->deviceId());
    // The payload carries the build version, the OS and the log text, header first, with the log
    // bytes decoded as UTF-8.
    sig_->send(QStringLiteral("log_upload"),
               QJsonObject{{QStringLiteral("version"), QLatin1String(kVersion)},
                           {QStringLiteral("os"), QStringLiteral("linux")},
                           {QStringLiteral("log"), header + QString::fromUtf8(log)}});
    statusBar()->showMessage(QStringLiteral("已上传日志(%1 字节)").arg(log.size()), 6000);
    return true;
}

}  // namespace vexora::test
