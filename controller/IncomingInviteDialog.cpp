/*
 * Shows a received assistance invitation with the inviter, mode, café and device, and turns the
 * operator's choice into acceptInvite or declineInvite carrying the invite id read at
 * construction. A timer firing every PopupClock second counts secondsLeft down from kLifeSeconds
 * and closes the dialog at zero without emitting anything. Closing in any way deletes the dialog.
 */
#include "controller/IncomingInviteDialog.h"

#include "controller/ConnectTexts.h"
#include "controller/JsonNumber.h"
#include "controller/PopupClock.h"
#include "controller/WholeText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace vexora {

IncomingInviteDialog::IncomingInviteDialog(QJsonObject invite, QWidget* parent)
    : QDialog(parent),
      inviteId(jsonInt64(invite.value(QLatin1String("invite_id")))),
      countdownLabel_(new QLabel(this)) {
    setWindowTitle(QStringLiteral("协助邀请"));
    setMinimumWidth(360);
    setAttribute(Qt::WA_DeleteOnClose);

    const auto str = [&invite](const char* key) {
        return invite.value(QLatin1String(key)).toString();
    };
    // The device signalling id stands in when the device name is empty.
    const QString device = str("device_name").isEmpty() ? str("device_sig_id") : str("device_name");
    // Names from the server: escaped for the rich text and bounded.
    auto* text = new WholeText(this);
    text->showHtml(QStringLiteral("<b>%1</b> 邀请你协助%2<br>%3 · %4")
                       .arg(text->outside(str("inviter_name")), modeLabel(str("mode")),
                            text->outside(str("cafe_name")), text->outside(device)));
    countdownLabel_->setStyleSheet(QStringLiteral("color:#64748B;"));
    countdownLabel_->setTextFormat(Qt::PlainText);
    // secondsLeft starts at kLifeSeconds, so the first text reads 60; each tick lowers it before
    // redrawing.
    countdownLabel_->setText(QStringLiteral("%1 秒后自动收起").arg(secondsLeft));

    auto* decline = new QPushButton(QStringLiteral("拒绝"), this);
    auto* accept = new QPushButton(QStringLiteral("接受并连接"), this);
    accept->setObjectName(QStringLiteral("primary"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(decline);
    buttons->addWidget(accept);
    auto* col = new QVBoxLayout(this);
    col->addWidget(text);
    col->addWidget(countdownLabel_);
    col->addLayout(buttons);

    connect(accept, &QPushButton::clicked, this, [this] {
        emit acceptInvite(inviteId);
        // The signal goes out before close(), which deletes the dialog through WA_DeleteOnClose.
        close();
    });
    connect(decline, &QPushButton::clicked, this, [this] {
        emit declineInvite(inviteId);
        close();
    });
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &IncomingInviteDialog::tick);
    timer->start(PopupClock::secondMs());
}

void IncomingInviteDialog::tick() {
    // With 60 seconds, the first tick shows 59 and the sixtieth tick reaches 0 and closes.
    if (--secondsLeft < 1) {
        close();  // unanswered: nothing goes to the server
        return;
    }
    countdownLabel_->setText(QStringLiteral("%1 秒后自动收起").arg(secondsLeft));
}

}  // namespace vexora
