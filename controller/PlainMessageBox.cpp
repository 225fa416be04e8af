#include "controller/PlainMessageBox.h"

#include <QMessageBox>

namespace vexora {

void plainWarning(QWidget* parent, const QString& title, const QString& text,
                  const std::function<void()>& closed) {
    auto* box = new QMessageBox(QMessageBox::Warning, title, QString(), QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    if (closed)
        QObject::connect(box, &QMessageBox::finished, parent, [closed] { closed(); });
    box->open();
}

QWidget* plainQuestion(QWidget* parent, const QString& title, const QString& text,
                       const std::function<void()>& yes) {
    auto* box = new QMessageBox(QMessageBox::Question, title, QString(),
                                QMessageBox::Yes | QMessageBox::No, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    // Return on its own keeps things as they are.
    box->setDefaultButton(QMessageBox::No);
    box->setEscapeButton(QMessageBox::No);
    QObject::connect(box, &QMessageBox::finished, parent, [yes](int result) {
        if (result == QMessageBox::Yes)
            yes();
    });
    box->open();
    return box;
}

}  // namespace vexora
