#include "session/files/BrowserAsk.h"

#include <QInputDialog>
#include <QMessageBox>

namespace vexora {

void BrowserAsk::yesNo(QWidget* parent, const QString& title, const QString& question,
                       const std::function<void()>& yes) {
    auto* box = new QMessageBox(QMessageBox::Question, title, question,
                                QMessageBox::Yes | QMessageBox::No, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    // Return on its own never removes or replaces anything.
    box->setDefaultButton(QMessageBox::No);
    box->setEscapeButton(QMessageBox::No);
    QObject::connect(box, &QMessageBox::finished, parent, [yes](int result) {
        if (result == QMessageBox::Yes)
            yes();
    });
    box->open();
}

void BrowserAsk::text(QWidget* parent, const QString& title, const QString& label,
                      const QString& initial, const std::function<void(const QString&)>& given) {
    auto* input = new QInputDialog(parent);
    input->setAttribute(Qt::WA_DeleteOnClose);
    input->setWindowTitle(title);
    input->setLabelText(label);
    input->setTextValue(initial);
    QObject::connect(input, &QInputDialog::textValueSelected, parent,
                     [given](const QString& value) {
                         if (!value.isEmpty())
                             given(value);
                     });
    input->open();
}

}  // namespace vexora
