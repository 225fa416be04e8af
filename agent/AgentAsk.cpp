#include "agent/AgentAsk.h"

#include "widgets/SafeQuestion.h"

#include <QDialog>
#include <QWidget>

namespace vexora {

void AgentAsk::open(QDialog* dialog, QWidget* owner) {
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (owner->isVisible()) {
        dialog->setParent(owner, dialog->windowFlags());
    } else {
        // Standing alone it is no child of the window: it goes with it all the same.
        QObject::connect(owner, &QObject::destroyed, dialog, [dialog] { delete dialog; });
    }
    dialog->open();
}

void AgentAsk::notice(QWidget* owner, QMessageBox::Icon icon, const QString& title,
                      const QString& text) {
    auto* box = new QMessageBox(icon, title, QString(), QMessageBox::Ok);
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    open(box, owner);
}

void AgentAsk::yesNo(QWidget* owner, const QString& title, const QString& question,
                     const std::function<void()>& yes) {
    // Return on its own never clears the enrolment or ends the agent.
    open(SafeQuestion::make(nullptr, owner, title, question, yes), owner);
}

}  // namespace vexora
