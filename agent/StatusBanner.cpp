/*
 * Turns the session and help-ticket state into a View, then puts that View on the banner's frame,
 * label and button. view makes every decision, so apply only copies fields, or hides the frame
 * when nothing is to be shown.
 */
#include "agent/StatusBanner.h"

#include "agent/SessionTime.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>

namespace vexora {

StatusBanner::View StatusBanner::view(bool controlled, const QString& controllerName,
                                      qint64 sessionSeconds, const QString& ticketStatus,
                                      const QString& ticketFault) {
    View v;
    if (controlled) {
        v.visible = true;
        v.text = QStringLiteral("正在被 %1 远程控制中    %2")
                     .arg(controllerName, sessionTimeText(sessionSeconds));
        v.buttonText = QStringLiteral("断开");
        v.buttonVisible = true;
        v.styleSheet = QStringLiteral(
            "QFrame { background:#FEF2F2; border:1px solid #FECACA; border-radius:10px; }");
        return v;
    }
    // With no session and no ticket status, the default View is returned, which is hidden.
    if (ticketStatus.isEmpty())
        return v;
    // Any non-empty status other than "waiting" is shown as being handled, without the cancel
    // button. For example, "handling" with fault "x" shows the handled text and hides the button.
    const bool waiting = ticketStatus == QLatin1String("waiting");
    v.visible = true;
    v.text = (waiting ? QStringLiteral("求助已发出(%1)· 等待接入…")
                      : QStringLiteral("求助处理中(%1)· 维护人员已接入"))
                 .arg(ticketFault);
    v.buttonText = QStringLiteral("取消");
    v.buttonVisible = waiting;
    v.styleSheet = QStringLiteral(
        "QFrame { background:#EEF2FF; border:1px solid #C7D2FE; border-radius:10px; }");
    return v;
}

void StatusBanner::apply(const View& v, QFrame* frame, QLabel* label, QPushButton* button) {
    // A hidden banner leaves the label and button as they were; only the frame is hidden.
    if (!v.visible) {
        frame->hide();
        return;
    }
    label->setTextFormat(Qt::PlainText);
    label->setText(v.text);
    button->setText(v.buttonText);
    button->setVisible(v.buttonVisible);
    frame->setStyleSheet(v.styleSheet);
    frame->show();
}

}  // namespace vexora
