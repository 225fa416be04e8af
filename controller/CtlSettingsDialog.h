#pragma once

#include <QDialog>

class QComboBox;

namespace vexora {

// The controller's settings dialog: default connection mode and idle logout.
// It shows the values it is given and reports the chosen ones; the window
// stores them when the dialog is accepted.
class CtlSettingsDialog : public QDialog {
    Q_OBJECT
public:
    CtlSettingsDialog(int modeIndex, int idleMinutes, QWidget* parent);

    int modeIndex() const;
    int idleMinutes() const;

    // A stored mode index brought into 0..2.
    static int clampMode(int index);

private:
    QComboBox* modeBox_;
    QComboBox* idleBox_;
};

}  // namespace vexora
