#pragma once

#include "controller/RefreshGate.h"

#include <QJsonObject>
#include <QObject>

class QTreeWidgetItem;

namespace vexora {

class ApprovalDialog;
class CtlWindow;
class LoginDialogs;

// The approver's side of the controller window: the list of requests waiting
// for this operator (tab 2) and the approval dialogs opened from it or from a
// notice. One refresh runs at a time; replies of an ended login change
// nothing; a request is listed once.
//
// Threads: GUI thread only.
class ApprovalList : public QObject {
    Q_OBJECT
public:
    ApprovalList(CtlWindow* window, LoginDialogs* dialogs);

    void refresh();
    // A dialog for `request`, parented to the window, its decision reported
    // in the status line; shown and raised.
    ApprovalDialog* open(const QJsonObject& request);
    void openSelected();
    void openRow(QTreeWidgetItem* item);
    void reset() { gate_.reset(); }

private:
    CtlWindow* w_;
    LoginDialogs* dialogs_;
    RefreshGate gate_;
};

}  // namespace vexora
