/*
 * Opens plain-text message boxes without blocking; answers come back only through callbacks.
 */
#include "controller/PlainMessageBox.h"

#include "widgets/SafeQuestion.h"

#include <QMessageBox>

namespace vexora {

void plainWarning(QWidget* parent, const QString& title, const QString& text,
                  const std::function<void()>& closed) {
    auto* box = new QMessageBox(QMessageBox::Warning, title, QString(), QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The format is set before the text, and the constructor gets no text, so the text is always
    // shown plain.
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    // With parent as the connection's context, the closed callback is dropped once the parent is
    // destroyed.
    if (closed)
        QObject::connect(box, &QMessageBox::finished, parent, [closed] { closed(); });
    box->open();
}

QWidget* plainQuestion(QWidget* parent, const QString& title, const QString& text,
                       const std::function<void()>& yes) {
    QMessageBox* box = SafeQuestion::make(parent, parent, title, text, yes);
    box->open();
    return box;
}

}  // namespace vexora
