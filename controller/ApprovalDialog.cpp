/*
 * Builds the approver's dialog for one request and keeps its countdown in step with the server.
 * The constructor reads the id, expiry and names from the request JSON, lays out the text and
 * buttons, sets the monotonic deadline and starts a one-second timer on countdown. countdown shows
 * whole seconds left until less than one remains, then calls askServer on every tick. askServer
 * keeps at most one state request out and waits until nextAskMs_; a "waiting" reply refreshes the
 * expiry and deadline, and a 404 or another ok status closes the dialog. decide posts approve or
 * deny once and closes when the reply comes.
 */
#include "controller/ApprovalDialog.h"

#include "controller/ConnectTexts.h"
#include "controller/JsonNumber.h"
#include "controller/WholeText.h"
#include "core/RestClient.h"
#include "core/SteadyClock.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace vexora {
namespace {

// The server counts whole seconds: just past the deadline it may still wait a
// moment. One that keeps a request long past its time is asked less often.
constexpr qint64 kAskAgainSoonMs = 1000;
constexpr qint64 kAskAgainMs = 5000;
// Within 10 s of the local deadline the server is asked again after 1 s, later after 5 s: 3 s past
// the deadline the next ask is 1 s away, 12 s past it is 5 s away.
constexpr qint64 kSoonAfterDeadlineMs = 10000;

}  // namespace

ApprovalDialog::ApprovalDialog(RestClient* rest, QJsonObject request, QWidget* parent)
    : QDialog(parent),
      rest_(rest),
      requestId_(jsonInt64(request.value(QLatin1String("id")))),
      expiry_(jsonInt64(request.value(QLatin1String("expires_at")))),
      operatorName_(request.value(QLatin1String("operator_name")).toString()),
      countdownLabel_(new QLabel(this)),
      approveButton_(new QPushButton(QStringLiteral("批准"), this)),
      denyButton_(new QPushButton(QStringLiteral("拒绝"), this)) {
    setWindowTitle(QStringLiteral("远程授权申请"));
    setMinimumWidth(380);
    setAttribute(Qt::WA_DeleteOnClose);

    QString device = request.value(QLatin1String("device_name")).toString();
    if (device.isEmpty())
        device = request.value(QLatin1String("device_sig_id")).toString();
    // Names from the server: escaped for the rich text and bounded.
    const QString cafe = request.value(QLatin1String("cafe_name")).toString();
    auto* text = new WholeText(this);
    text->showHtml(QStringLiteral("<b>%1</b> 申请%2<br>%3 · %4")
                       .arg(text->outside(operatorName_),
                            modeLabel(request.value(QLatin1String("mode")).toString()),
                            text->outside(cafe), text->outside(device)));
    countdownLabel_->setStyleSheet(QStringLiteral("color:#64748B;"));
    countdownLabel_->setTextFormat(Qt::PlainText);
    approveButton_->setObjectName(QStringLiteral("primary"));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(denyButton_);
    buttons->addWidget(approveButton_);
    auto* col = new QVBoxLayout(this);
    col->addWidget(text);
    col->addWidget(countdownLabel_);
    col->addLayout(buttons);

    connect(approveButton_, &QPushButton::clicked, this, [this] { decide(true); });
    connect(denyButton_, &QPushButton::clicked, this, [this] { decide(false); });
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &ApprovalDialog::countdown);
    setDeadline();
    countdown();
    timer->start(1000);
}

void ApprovalDialog::setDeadline() {
    // expires_at is in seconds and the server clock in ms, so their difference is the time left in
    // ms, which is laid onto steadyMs(). Example: expires_at 1000 and server time 990000 ms leave
    // 10000 ms, so the deadline is steadyMs() + 10000.
    deadlineMs_ = steadyMs() + (expiry_ * 1000 - rest_->serverClock.nowMs());
}

void ApprovalDialog::countdown() {
    // An expiry below 1 shows no countdown and never asks the server; the dialog then stays open
    // until decided or closed.
    if (expiry_ < 1) {
        countdownLabel_->clear();
        return;
    }
    const qint64 leftMs = deadlineMs_ - steadyMs();
    // Whole seconds are truncated: 2500 ms left shows 2, and at 999 ms the dialog starts asking
    // the server.
    if (leftMs >= 1000) {
        countdownLabel_->setText(QStringLiteral("%1 秒内未处理将自动超时").arg(leftMs / 1000));
        return;
    }
    // Expired by this side's count: only the server knows for sure.
    countdownLabel_->setText(QStringLiteral("申请已到期，正在向服务器确认…"));
    askServer();
}

void ApprovalDialog::askServer() {
    // nextAskMs_ starts at 0, so the first ask goes out at once; once decide() has run, no more
    // asks are sent.
    if (asking_ || decided_ || steadyMs() < nextAskMs_)
        return;
    asking_ = true;
    rest_->get(
        QStringLiteral("/api/v1/authz/%1").arg(requestId_), this, [this](const RestReply& reply) {
            asking_ = false;
            const qint64 now = steadyMs();
            // The next ask is timed from the reply's arrival and is set even for a failed reply or
            // after a decision.
            nextAskMs_ =
                now + (now - deadlineMs_ < kSoonAfterDeadlineMs ? kAskAgainSoonMs : kAskAgainMs);
            if (decided_)
                return;
            const QJsonObject a = reply.json.toObject();
            const bool waiting =
                reply.ok && a.value(QLatin1String("status")).toString() == QLatin1String("waiting");
            // Gone, handled or timed out: nothing is decided and nothing
            // is reported. A failed request leaves it open and asks again.
            if (reply.status == 404 || (reply.ok && !waiting)) {
                close();
                return;
            }
            // Only a failed reply other than 404 reaches here; the dialog stays open and a later
            // tick asks again.
            if (!waiting)
                return;
            // Still waiting: the reply's own "Date" has just set the
            // server's time again, which gives the time really left.
            const qint64 expiry = jsonInt64(a.value(QLatin1String("expires_at")));
            // A reply without a positive expiry keeps the old one, and the deadline is recomputed
            // against the server clock as the reply just left it.
            if (expiry > 0)
                expiry_ = expiry;
            setDeadline();
            // If the new deadline is still under a second away, askServer returns at once because
            // nextAskMs_ lies ahead.
            countdown();
        });
}

void ApprovalDialog::decide(bool approve) {
    // Set before posting so a state reply still out returns without closing, and no further asks
    // go out; disabled buttons keep it to one post.
    decided_ = true;
    approveButton_->setEnabled(false);
    denyButton_->setEnabled(false);
    const QString path = QStringLiteral("/api/v1/authz/%1/%2")
                             .arg(requestId_)
                             .arg(approve ? QStringLiteral("approve") : QStringLiteral("deny"));
    rest_->postJson(path, QJsonObject(), this, [this, approve](const RestReply& reply) {
        const QString text =
            reply.ok
                ? QStringLiteral("已%1 %2 的远程申请")
                      .arg(approve ? QStringLiteral("批准") : QStringLiteral("拒绝"), operatorName_)
                : QStringLiteral("处理失败(可能已被他人处理):") + reply.error;
        // Emitted on failure as well, with the error, so the status line always reports how the
        // decision went.
        emit decided(text);
        close();
    });
}

}  // namespace vexora
