#pragma once

#include "core/RestReply.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

namespace vexora {

class CtlWindow;
class LoginDialogs;

// Invitations to assist in the controller window: the invite dialog over the
// session, the pop-up of a received invitation, accepting by id or code (which
// places the call with the server's grant) and declining. Accept replies of an
// ended login place nothing.
//
// Threads: GUI thread only.
class InviteFlow : public QObject {
    Q_OBJECT
public:
    InviteFlow(CtlWindow* window, LoginDialogs* dialogs);

    void openInviteDialog(const QString& peer);
    // The pop-up of a received invitation, shown and raised.
    QWidget* openIncoming(const QJsonObject& invite);
    void acceptInvite(qint64 inviteId, const QString& code);
    void declineInvite(qint64 inviteId);

private:
    void onAcceptReply(const RestReply& reply);

    CtlWindow* w_;
    LoginDialogs* dialogs_;
};

}  // namespace vexora
