/*
 * Agent-side window that builds the REST client, the signalling client and an agent-role session
 * hub, and routes both clients' log lines into the process log. On request it posts the tail of
 * that log over REST. goOnline sets the device id and token, and the upload is refused while
 * either is empty.
 */
#include "tests/support/StandInAgentWindow.h"

#include "core/Logger.h"
#include "core/RestClient.h"
#include "core/Signaling.h"
#include "session/SessionHub.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QStatusBar>

namespace vexora::test {
namespace {

constexpr qint64 kAgentLogTail = 3584 * 1024;  // 3.5 MiB

}  // namespace

// The hub is handed sig_, so it depends on sig_ being declared, and so built, before hub_.
StandInAgentWindow::StandInAgentWindow(QWidget* parent)
    : QMainWindow(parent),
      rest_(new RestClient(this)),
      sig_(new Signaling(this)),
      hub_(new SessionHub(sig_, AppRole::Agent, this)) {
    setWindowTitle(QStringLiteral("Vexora企业版被控端"));
    connect(sig_, &Signaling::logLine, this, &StandInAgentWindow::appendLog);
    connect(hub_, &SessionHub::logLine, this, &StandInAgentWindow::appendLog);
}

// An owner that goes during a session hangs up first: the session window has
// no parent and would otherwise outlive the signalling client it uses.
StandInAgentWindow::~StandInAgentWindow() {
    hub_->hangup(QStringLiteral("controlled_ended"));
    // Carries out any deletions queued by the hangup now, before the Qt children, the signalling
    // client among them, are destroyed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void StandInAgentWindow::goOnline(const QString& apiUrl, const QUrl& signalUrl,
                                  const QString& deviceId, const QString& deviceToken) {
    rest_->baseUrl = apiUrl;
    rest_->deviceId = deviceId;
    rest_->deviceToken = deviceToken;
    // Only signalling is opened here; the REST fields are just stored for the upload request.
    sig_->connectTo(signalUrl, deviceId, deviceToken);
}

void StandInAgentWindow::appendLog(QString line) {
    Logger::instance().write(line);
}

bool StandInAgentWindow::uploadLogToServer() {
    if (rest_->deviceId.isEmpty() || rest_->deviceToken.isEmpty()) {
        // The notice is opened without blocking and deletes itself when closed, so a test driving
        // this window is not held up.
        auto* box =
            new QMessageBox(QMessageBox::Information, windowTitle(),
                            QStringLiteral("还没加入企业,无法上传日志"), QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return false;
    }
    rest_->post(QStringLiteral("/api/v1/agent/log"), Logger::instance().tail(kAgentLogTail),
                QStringLiteral("text/plain; charset=utf-8"), this, [this](const RestReply& r) {
                    appendLog(r.ok ? QStringLiteral("日志已上传 (手动)")
                                   : QStringLiteral("日志上传失败 (手动): ") + r.error);
                });
    statusBar()->showMessage(QStringLiteral("正在上传日志…"), 4000);
    return true;
}

}  // namespace vexora::test
