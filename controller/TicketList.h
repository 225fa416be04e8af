#pragma once

#include "controller/RefreshGate.h"
#include "core/RestReply.h"

#include <QObject>

class QTreeWidgetItem;

namespace vexora {

class CtlWindow;
class LoginDialogs;

// The help-ticket work of the controller window: the list of tab 1 (waiting
// tickets first, then those being handled), claiming a ticket, which places a
// control call with the server's grant, and closing one. One refresh runs at a
// time; replies of an ended login change nothing; a ticket is listed once.
//
// Threads: GUI thread only.
class TicketList : public QObject {
    Q_OBJECT
public:
    TicketList(CtlWindow* window, LoginDialogs* dialogs);

    void refresh();
    void claim(qint64 id);
    void close(qint64 id);
    void claimSelected();
    void closeSelected();
    void claimRow(QTreeWidgetItem* item);
    // Logout: the refresh in flight is forgotten.
    void reset() { gate_.reset(); }

private:
    void fetchHandling(int epoch);
    // One list reply into the tree; false when it was not ok.
    bool fill(const RestReply& reply, bool replace);
    void finishRefresh();
    // The current row's ticket id; 0, with a hint in the status line, when
    // no row is chosen.
    qint64 selectedId();

    CtlWindow* w_;
    LoginDialogs* dialogs_;
    RefreshGate gate_;
};

}  // namespace vexora
