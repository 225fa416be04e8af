/*
 * Routes the signalling server's notices to the window by type. Errors go to the connect flow.
 * Ticket and authorization notices refresh their lists. New tickets, approval requests and
 * invitations each raise a tray balloon and enter their own NoticeQueue, so only one window of
 * each kind is up at a time. announcedTickets records which tickets this login popped up, so that
 * each pops up only once and its pop-up can be closed when the ticket moves on. reset() empties
 * that set and the queues.
 */
#include "controller/ServerNotices.h"

#include "controller/ApprovalDialog.h"
#include "controller/ApprovalList.h"
#include "controller/ConnectFlow.h"
#include "controller/CtlWindow.h"
#include "controller/InviteFlow.h"
#include "controller/JsonNumber.h"
#include "controller/LoginDialogs.h"
#include "controller/ShownText.h"
#include "controller/TicketList.h"
#include "controller/TicketPopup.h"
#include "widgets/OutsideText.h"

#include <QSystemTrayIcon>

namespace vexora {
namespace {

QString str(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).toString();
}

// A ticket's device as the operators know it: its name, else its id.
QString ticketDevice(const QJsonObject& t) {
    return str(t, "device_name").isEmpty() ? str(t, "device_sig_id") : str(t, "device_name");
}

}  // namespace

ServerNotices::ServerNotices(CtlWindow* window)
    : w_(window),
      ticketPopups_(std::make_unique<NoticeQueue>(
          [this](const QJsonObject& payload) { return openTicket(payload); })),
      approvalDialogs_(
          std::make_unique<NoticeQueue>([this](const QJsonObject& payload) -> QWidget* {
              return w_->approvals_->open(payload);
          })),
      invitePopups_(std::make_unique<NoticeQueue>([this](const QJsonObject& payload) -> QWidget* {
          return w_->invites_->openIncoming(payload);
      })) {}

ServerNotices::~ServerNotices() = default;

void ServerNotices::reset() {
    announcedTickets.clear();
    ticketPopups_->clear();
    approvalDialogs_->clear();
    invitePopups_->clear();
}

void ServerNotices::dispatch(const QString& type, const QJsonObject& payload) {
    // Types not listed here are ignored.
    if (type == QLatin1String("error") || type == QLatin1String("err"))
        w_->connect_->onServerError(payload);
    else if (type == QLatin1String("help_notify"))
        helpNotify(payload);
    else if (type == QLatin1String("authz_notify"))
        authzNotify(payload);
    else if (type == QLatin1String("authz_result"))
        authzResult(payload);
    else if (type == QLatin1String("assist_invite"))
        assistInvite(payload);
    else if (type == QLatin1String("assist_invite_result"))
        assistInviteResult(payload);
}

void ServerNotices::balloon(const QString& title, const QString& text) {
    // The tray icon always exists; a balloon needs a tray that shows it now.
    if (w_->trayIcon && QSystemTrayIcon::isSystemTrayAvailable())
        w_->trayIcon->showMessage(title, text, QSystemTrayIcon::Information, 10000);
}

void ServerNotices::helpNotify(const QJsonObject& payload) {
    const QString status = str(payload, "status");
    const qint64 id = jsonInt64(payload.value(QLatin1String("id")));
    // The ticket list is refreshed for every help notice, even one that pops nothing up.
    w_->refreshTickets();
    // A missing status counts as a new waiting ticket; any other status goes to ticketMovedOn.
    if (!status.isEmpty() && status != QLatin1String("waiting")) {
        ticketMovedOn(id, payload);
        return;
    }
    // Ids below 1 cannot be tracked and are never announced. A repeated notice for an announced
    // ticket is dropped, so each ticket pops up only once until reset().
    if (id < 1 || announcedTickets.contains(id))
        return;
    announcedTickets.insert(id);
    const QString device = ticketDevice(payload);
    balloon(QStringLiteral("新的求助"),
            QStringLiteral("%1 · %2:%3")
                .arg(shownText(str(payload, "cafe_name")), shownText(device),
                     shownText(str(payload, "fault_type"))));
    ticketPopups_->push(id, payload);
}

QWidget* ServerNotices::openTicket(const QJsonObject& payload) {
    auto* popup = new TicketPopup(payload, w_);
    // The pop-up is tracked by the window's dialog tracker, and its remote-now request claims the
    // ticket through the window.
    w_->dialogs_->track(popup);
    QObject::connect(popup, &TicketPopup::remoteNow, w_,
                     [this](qlonglong ticketId) { w_->claimTicket(ticketId); });
    popup->show();
    popup->raise();
    return popup;
}

void ServerNotices::ticketMovedOn(qint64 id, const QJsonObject& payload) {
    // Only tickets this login announced: their pop-up may still be up.
    if (id < 1 || !announcedTickets.contains(id))
        return;
    // Removes a waiting pop-up or closes the one shown; only a cancellation also shows a
    // six-second status line.
    ticketPopups_->drop(id);
    if (str(payload, "status") == QLatin1String("cancelled")) {
        w_->showStatus(
            QStringLiteral("求助已取消:%1 · %2")
                .arg(shownText(str(payload, "cafe_name")), shownText(ticketDevice(payload))),
            6000);
    }
}

void ServerNotices::authzNotify(const QJsonObject& payload) {
    w_->refreshAuthz();
    balloon(QStringLiteral("远程授权申请"), QStringLiteral("%1 申请远程 %2")
                                                .arg(shownText(str(payload, "operator_name")),
                                                     shownText(str(payload, "device_name"))));
    // No announced set is kept here: an approval whose id is already open or waiting is updated or
    // ignored by the queue, and one without an id always waits.
    approvalDialogs_->push(jsonInt64(payload.value(QLatin1String("id"))), payload);
}

void ServerNotices::authzResult(const QJsonObject& payload) {
    const QString status = str(payload, "status");
    // Any other status shows nothing, but the approval list is still refreshed.
    if (status == QLatin1String("denied"))
        w_->showStatus(QStringLiteral("对方拒绝了授权"), 6000);
    else if (status == QLatin1String("timeout"))
        w_->showStatus(QStringLiteral("授权超时,请重试"), 6000);
    else if (status == QLatin1String("approved"))
        w_->showStatus(QStringLiteral("授权已通过"), 6000);
    w_->refreshAuthz();
}

void ServerNotices::assistInvite(const QJsonObject& payload) {
    balloon(QStringLiteral("协助邀请"),
            QStringLiteral("%1 邀请你协助").arg(shownText(str(payload, "inviter_name"))));
    invitePopups_->push(jsonInt64(payload.value(QLatin1String("invite_id"))), payload);
}

void ServerNotices::assistInviteResult(const QJsonObject& payload) {
    const QString name = OutsideText::plain(str(payload, "name"));
    // Any result other than "accepted" is reported as a refusal, both in the log and for six
    // seconds in the status line.
    const QString text = str(payload, "result") == QLatin1String("accepted")
                             ? QStringLiteral("🤝 %1 接受了协助邀请").arg(name)
                             : QStringLiteral("🤝 %1 拒绝了协助邀请").arg(name);
    w_->appendLog(text);
    w_->showStatus(text, 6000);
}

}  // namespace vexora
