#pragma once

#include <QDialog>
#include <QStringList>

class QButtonGroup;
class QDialogButtonBox;
class QPlainTextEdit;

namespace vexora {

// The help request: one of the fault types and an optional description. The
// caller opens it and reads it once accepted; it sends nothing itself.
class HelpDialog : public QDialog {
    Q_OBJECT
public:
    // The fault-type labels in the order of the radio buttons (ids 0-4); the
    // label is what the server receives and the banner shows.
    static const QStringList& faultTypes();

    explicit HelpDialog(QWidget* parent = nullptr);

    // The checked fault type (the first when none is checked).
    QString label() const;
    // The description with white space trimmed at both ends.
    QString description() const;

    QButtonGroup* group = nullptr;
    QPlainTextEdit* editor = nullptr;
    QDialogButtonBox* buttons = nullptr;
};

}  // namespace vexora
