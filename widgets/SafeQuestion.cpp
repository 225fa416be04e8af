/*
 * Builds the standard Yes/No box. It is a heap box deleted on close, with plain text so outside
 * words cannot act as markup, and No answers both Return and Escape.
 */
#include "widgets/SafeQuestion.h"

#include <QMessageBox>

namespace vexora {

QMessageBox* SafeQuestion::make(QWidget* parent, QObject* owner, const QString& title,
                                const QString& text, const std::function<void()>& yes) {
    auto* box = new QMessageBox(QMessageBox::Question, title, QString(),
                                QMessageBox::Yes | QMessageBox::No, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    // Without a default Qt makes the first button (Yes) answer Return.
    box->setDefaultButton(QMessageBox::No);
    box->setEscapeButton(QMessageBox::No);
    // Having owner as the context drops the call once owner is destroyed, and yes runs only for
    // Yes.
    QObject::connect(box, &QMessageBox::finished, owner, [yes](int result) {
        if (result == QMessageBox::Yes)
            yes();
    });
    return box;
}

}  // namespace vexora
