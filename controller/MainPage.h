#pragma once

#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTreeWidget;

namespace vexora {

class DeviceDashboard;

// Page 1 of the controller window: the account line with its buttons, the
// quick-connect row with the mode chooser, and the four work tabs. It only
// lays the widgets out; the window connects them.
class MainPage : public QWidget {
    Q_OBJECT
public:
    MainPage(int modeIndex, QWidget* parent);

    QLabel* accountLabel = nullptr;
    QPushButton* settingsButton = nullptr;
    QPushButton* aboutButton = nullptr;
    QPushButton* logoutButton = nullptr;
    QLineEdit* quickConnectEdit = nullptr;
    QComboBox* modeCombo = nullptr;
    QPushButton* connectButton = nullptr;
    QTabWidget* workTabs = nullptr;
    DeviceDashboard* dashboard = nullptr;
    QTreeWidget* ticketTree = nullptr;
    QTreeWidget* approvalTree = nullptr;
    QTreeWidget* authLogTree = nullptr;

private:
    QWidget* buildWorkTabs();
};

}  // namespace vexora
