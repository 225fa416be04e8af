#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>

namespace vexora {

// The pop-ups and dialogs opened for one login (approvals, tickets,
// invitations, the ticket close question): logout closes them all, so that
// nothing of an ended login can still act.
class LoginDialogs {
public:
    void track(QWidget* dialog);
    void closeAll();

private:
    QList<QPointer<QWidget>> dialogs_;
};

}  // namespace vexora
