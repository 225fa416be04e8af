/*
 * Builds the dialog of a new help ticket: device (its name, else its signature id), café and fault
 * type in bold, then the description when there is one, and two buttons. Outside text goes through
 * WholeText::outside before it joins the HTML. "立即远程" emits remoteNow with the ticket id and
 * closes; "稍后" only closes; a single-shot timer closes it after kLifeSeconds of PopupClock
 * seconds. With WA_DeleteOnClose each of these paths deletes the dialog.
 */
#include "controller/TicketPopup.h"

#include "controller/JsonNumber.h"
#include "controller/PopupClock.h"
#include "controller/WholeText.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace vexora {

TicketPopup::TicketPopup(QJsonObject ticket, QWidget* parent)
    : QDialog(parent), ticketId_(jsonInt64(ticket.value(QLatin1String("id")))) {
    setWindowTitle(QStringLiteral("新的求助"));
    setMinimumWidth(360);
    setAttribute(Qt::WA_DeleteOnClose);

    const auto str = [&ticket](const char* key) {
        return ticket.value(QLatin1String(key)).toString();
    };
    const QString device = str("device_name").isEmpty() ? str("device_sig_id") : str("device_name");
    auto* text = new WholeText(this);
    QString html = QStringLiteral("<b>%1 · %2</b><br>故障:%3")
                       .arg(text->outside(str("cafe_name")), text->outside(device),
                            text->outside(str("fault_type")));
    // Past a height the description scrolls; past a length the rest is a click away.
    if (!str("description").isEmpty())
        html += QStringLiteral("<br>%1").arg(text->outside(str("description")));
    text->showHtml(html);

    auto* later = new QPushButton(QStringLiteral("稍后"), this);
    auto* now = new QPushButton(QStringLiteral("立即远程"), this);
    now->setObjectName(QStringLiteral("primary"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(later);
    buttons->addWidget(now);
    auto* col = new QVBoxLayout(this);
    col->addWidget(text);
    col->addLayout(buttons);

    connect(later, &QPushButton::clicked, this, &QDialog::close);
    connect(now, &QPushButton::clicked, this, [this] {
        emit remoteNow(ticketId_);
        close();
    });
    // The dialog is the timer's context, so a dialog closed and deleted earlier gets no call.
    QTimer::singleShot(kLifeSeconds * PopupClock::secondMs(), this, &QDialog::close);
}

}  // namespace vexora
