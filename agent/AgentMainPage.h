#pragma once

#include <QWidget>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vexora {

// Page 1 of the agent window: the enterprise and device line, the device id and
// fixed password with their buttons, the status banner, the help button and the
// two switches. It only lays the widgets out; the window fills them and
// connects their signals.
class AgentMainPage : public QWidget {
    Q_OBJECT
public:
    explicit AgentMainPage(QWidget* parent = nullptr);

    QLabel* infoLabel;
    QLabel* deviceIdLabel;
    QPushButton* copyIdButton;
    QLineEdit* passwordEdit;
    QPushButton* passwordToggleButton;
    QPushButton* copyPasswordButton;
    QLabel* sharedIdLabel;  // hidden unless the id is online elsewhere
    QFrame* bannerFrame;
    QLabel* bannerLabel;
    QPushButton* bannerButton;
    QPushButton* helpButton;
    QCheckBox* allowControlCheck;
    QCheckBox* autostartCheck;
    QPushButton* rejoinButton;

private:
    QWidget* buildRemoteInfo();
    void buildBanner();
};

}  // namespace vexora
