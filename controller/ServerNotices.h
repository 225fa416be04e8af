#pragma once

#include <QHash>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QString>

namespace vexora {

class CtlWindow;
class TicketPopup;

// The controller window's dispatch of the server's own notices: errors (to
// the connect flow), new help tickets, approval requests and results,
// invitations and their answers. Notices relayed from a peer are dropped by
// the window before they get here.
//
// Threads: GUI thread only.
class ServerNotices {
public:
    explicit ServerNotices(CtlWindow* window) : w_(window) {}

    void dispatch(const QString& type, const QJsonObject& payload);
    // Logout: tickets of the next login pop up again.
    void reset() {
        announcedTickets.clear();
        popups_.clear();
    }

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

    CtlWindow* w_;
    // The open pop-up of each announced ticket; null once it closed.
    QHash<qint64, QPointer<TicketPopup>> popups_;
};

}  // namespace vexora
