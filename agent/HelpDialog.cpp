/*
 * Builds a modal help-request dialog with one exclusive radio button per fault type, a free-text
 * box and send/cancel buttons. Each button's group id is its index in faultTypes(), so label()
 * turns the checked id back into its text. The dialog only collects the request; it sends nothing.
 */
#include "agent/HelpDialog.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace vexora {

const QStringList& HelpDialog::faultTypes() {
    // Built once, on the first call. The list order fixes each radio button's id, so reordering it
    // changes which label each button yields.
    static const QStringList types{QStringLiteral("无法上网"), QStringLiteral("软件异常"),
                                   QStringLiteral("死机黑屏"), QStringLiteral("外设不灵"),
                                   QStringLiteral("其他")};
    return types;
}

HelpDialog::HelpDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("一键求助"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("遇到什么问题?"), this));

    group = new QButtonGroup(this);
    group->setExclusive(true);
    auto* grid = new QGridLayout;
    const QStringList& types = faultTypes();
    for (int i = 0; i < types.size(); ++i) {
        auto* radio = new QRadioButton(types.at(i), this);
        group->addButton(radio, i);
        // Buttons go three to a row: index i lands at row i / 3, column i % 3. The five types
        // therefore fill row 0 with three buttons and row 1 with two, with index 3 at row 1,
        // column 0.
        grid->addWidget(radio, i / 3, i % 3);
    }
    // Starting with a checked button means the exclusive group always has a choice, because the
    // user cannot uncheck the checked button of an exclusive group.
    group->button(0)->setChecked(true);
    layout->addLayout(grid);

    editor = new QPlainTextEdit(this);
    editor->setPlaceholderText(QStringLiteral("补充描述(可选)"));
    editor->setFixedHeight(90);
    layout->addWidget(editor);

    buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("发送求助"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

QString HelpDialog::label() const {
    const int id = group->checkedId();
    // checkedId() is -1 when nothing is checked, and that maps to index 0. An id past the end of
    // the list would give an empty string from value().
    return faultTypes().value(id < 0 ? 0 : id);
}

QString HelpDialog::description() const {
    return editor->toPlainText().trimmed();
}

}  // namespace vexora
