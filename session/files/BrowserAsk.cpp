/*
 * Opens the browser's window-modal questions without blocking and tears them down on demand. yesNo
 * and text answer through callbacks connected with parent as their context, so Qt drops those
 * connections once parent is deleted. closeOpen cuts the connections before closing each open
 * dialog or menu.
 */
#include "session/files/BrowserAsk.h"

#include "widgets/SafeQuestion.h"

#include <QDialog>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>

namespace vexora {

void BrowserAsk::yesNo(QWidget* parent, const QString& title, const QString& question,
                       const std::function<void()>& yes) {
    // Return on its own never removes or replaces anything.
    SafeQuestion::make(parent, parent, title, question, yes)->open();
}

void BrowserAsk::text(QWidget* parent, const QString& title, const QString& label,
                      const QString& initial, const std::function<void(const QString&)>& given) {
    auto* input = new QInputDialog(parent);
    // Freed when closed, so each call leaves no dialog behind, answered or not.
    input->setAttribute(Qt::WA_DeleteOnClose);
    input->setWindowTitle(title);
    input->setLabelText(label);
    input->setTextValue(initial);
    // textValueSelected is emitted only when the dialog is accepted, and with parent as context
    // the lambda never runs after parent is gone.
    QObject::connect(input, &QInputDialog::textValueSelected, parent,
                     [given](const QString& value) {
                         if (!value.isEmpty())
                             given(value);
                     });
    input->open();
}

void BrowserAsk::closeOpen(QWidget* parent) {
    // Disconnected first: a question closed here counts as no answer at all,
    // whatever button closing it stands for.
    const QList<QWidget*> open = parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* w : open) {
        if (!qobject_cast<QDialog*>(w) && !qobject_cast<QMenu*>(w))
            continue;
        QObject::disconnect(w, nullptr, parent, nullptr);
        if (auto* menu = qobject_cast<QMenu*>(w)) {
            // A menu's entries are connected action by action, so each action is disconnected as
            // well.
            for (QAction* a : menu->actions())
                QObject::disconnect(a, nullptr, parent, nullptr);
        }
        w->close();
        w->deleteLater();
    }
}

}  // namespace vexora
