#pragma once

#include "controller/NoticeQueue.h"

#include <QJsonObject>
#include <QSet>
#include <QString>

#include <memory>

namespace vexora {

class CtlWindow;

// The controller window's dispatch of the server's own notices: errors (to
// the connect flow), new help tickets, approval requests and results,
// invitations and their answers. Notices relayed from a peer are dropped by
// the window before they get here. Each kind of pop-up (ticket, approval,
// invitation) has one window open at a time; later ones wait their turn.
//
// Threads: GUI thread only.
class ServerNotices {
public:
    explicit ServerNotices(CtlWindow* window);
    ~ServerNotices();

    void dispatch(const QString& type, const QJsonObject& payload);
    // Logout: tickets of the next login pop up again.
    void reset();

    // Ticket ids that already produced a pop-up in this login.
    QSet<qint64> announcedTickets;

private:
    void helpNotify(const QJsonObject& payload);
    // A ticket that no longer waits: its pop-up goes, and a cancel is told.
    void ticketMovedOn(qint64 id, const QJsonObject& payload);
    void authzNotify(const QJsonObject& payload);
    void authzResult(const QJsonObject& payload);
    void assistInvite(const QJsonObject& payload);
    void assistInviteResult(const QJsonObject& payload);
    // A tray balloon, when a tray is there to show it.
    void balloon(const QString& title, const QString& text);

    QWidget* openTicket(const QJsonObject& payload);

    CtlWindow* w_;
    // Destroyed with this object, before the window's children: a pop-up that
    // goes with the window opens no next one.
    std::unique_ptr<NoticeQueue> ticketPopups_;
    std::unique_ptr<NoticeQueue> approvalDialogs_;
    std::unique_ptr<NoticeQueue> invitePopups_;
};

}  // namespace vexora
