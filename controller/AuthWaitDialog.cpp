/*
 * Runs the requesting operator's wait for one authorisation request. A one-second timer counts
 * remaining_ down from kWaitSeconds, polls the server on even counts and fails with a timeout at
 * zero. Cancel, or a rejection without an outcome, fails with "已取消". finished_ is set by whichever
 * outcome comes first, and tick, cancel, the rejected handler and poll replies all check it, so
 * approved or failed is emitted once; each outcome closes the dialog, which deletes itself.
 */
#include "controller/AuthWaitDialog.h"

#include "core/RestClient.h"
#include "widgets/OutsideText.h"

#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace vexora {

AuthWaitDialog::AuthWaitDialog(RestClient* rest, qint64 authzId, QString approverName,
                               QString deviceName, QWidget* parent)
    : QDialog(parent),
      rest_(rest),
      authzId_(authzId),
      messageLabel_(new QLabel(this)),
      countdownLabel_(new QLabel(this)),
      tickTimer_(new QTimer(this)) {
    setWindowTitle(QStringLiteral("等待授权"));
    setMinimumWidth(360);
    setAttribute(Qt::WA_DeleteOnClose);

    const QString who = approverName.isEmpty()
                            ? QStringLiteral("企业管理员")
                            : QStringLiteral("「%1」").arg(OutsideText::plain(approverName));
    // Names come from the server: plain text, never markup.
    messageLabel_->setTextFormat(Qt::PlainText);
    messageLabel_->setWordWrap(true);
    messageLabel_->setText(
        QStringLiteral("已向%1申请远程 %2,请等待批准…").arg(who, OutsideText::plain(deviceName)));
    countdownLabel_->setTextFormat(Qt::PlainText);
    countdownLabel_->setStyleSheet(QStringLiteral("color:#64748B;"));
    // The label starts at the full wait, 90 seconds.
    countdownLabel_->setText(QStringLiteral("剩余 %1 秒").arg(remaining_));

    auto* cancelButton = new QPushButton(QStringLiteral("取消"), this);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancelButton);
    auto* col = new QVBoxLayout(this);
    col->addWidget(messageLabel_);
    col->addWidget(countdownLabel_);
    col->addLayout(buttons);

    connect(cancelButton, &QPushButton::clicked, this, &AuthWaitDialog::cancel);
    // Escape or the title-bar close rejects the dialog without an outcome, which is reported as a
    // cancel.
    connect(this, &QDialog::rejected, this, [this] {
        if (!finished_)
            fail(QStringLiteral("已取消"));
    });
    connect(tickTimer_, &QTimer::timeout, this, &AuthWaitDialog::tick);
    tickTimer_->start(1000);
}

void AuthWaitDialog::fail(const QString& why) {
    // Set before the signal, so a rejected signal raised while the dialog closes reports nothing
    // more.
    finished_ = true;
    emit failed(why);
}

void AuthWaitDialog::cancel() {
    // After an outcome, cancel only closes the dialog.
    if (!finished_)
        fail(QStringLiteral("已取消"));
    close();
}

void AuthWaitDialog::tick() {
    if (finished_)
        return;
    // From 90 the first tick gives 89 (no poll) and the second 88 (poll), so polls go out every 2
    // s starting 2 s after opening; the 90th tick reaches 0 and times out.
    --remaining_;
    // The label never shows a negative count.
    countdownLabel_->setText(QStringLiteral("剩余 %1 秒").arg(std::max(remaining_, 0)));
    if (remaining_ <= 0) {
        fail(QStringLiteral("授权超时，请重试"));
        close();
        return;
    }
    if (remaining_ % 2 == 0)
        poll();
}

void AuthWaitDialog::poll() {
    // While a poll is still out this one is skipped; the next even tick tries again.
    if (inFlight_)
        return;
    inFlight_ = true;
    rest_->get(QStringLiteral("/api/v1/authz/%1").arg(authzId_), this,
               [this](const RestReply& reply) {
                   inFlight_ = false;
                   // A failed poll or a status other than the three below, such as "waiting",
                   // keeps the wait going until the countdown ends.
                   if (finished_ || !reply.ok)
                       return;
                   const QJsonObject o = reply.json.toObject();
                   const QString status = o.value(QLatin1String("status")).toString();
                   if (status == QLatin1String("approved")) {
                       // Set before emitting so a later tick or reply reports nothing more.
                       finished_ = true;
                       emit approved(o.value(QLatin1String("grant")).toString(),
                                     o.value(QLatin1String("device_password")).toString(),
                                     o.value(QLatin1String("device_sig_id")).toString());
                       close();
                   } else if (status == QLatin1String("denied")) {
                       fail(QStringLiteral("对方拒绝了授权"));
                       close();
                   } else if (status == QLatin1String("timeout")) {
                       fail(QStringLiteral("授权超时，请重试"));
                       close();
                   }
               });
}

}  // namespace vexora
