#pragma once

#include "tests/support/TestServerFixture.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QWidget;

namespace vexora {
class CtlWindow;
class DeviceCard;
}

namespace vexora::test {

// What the controller window suites share: the test server with two operator
// accounts (one without a controller identity), an SMS code, the controller
// role's settings under the test's own HOME, the process log in a file, and
// helpers that drive the window with real X input.
class CtlTestEnv {
public:
    static constexpr const char* kUser = "op1";
    static constexpr const char* kPassword = " pw 1 ";  // blanks are part of it
    static constexpr const char* kPhone = "13800000000";
    static constexpr const char* kSmsCode = "246810";
    static constexpr const char* kCtrlId = "C00000001";
    static constexpr const char* kName = "张工";
    static constexpr const char* kRole = "管理员";

    bool start(QString* error);
    TestServerFixture& server() { return server_; }
    QString logText() const;

    // A new window, built and shown as the program entry does it.
    std::unique_ptr<CtlWindow> openWindow();
    // Types user and password into the first tab and presses Return.
    static bool typeLogin(CtlWindow* w, const QString& user, const QString& password);
    // Logs in through the password tab and waits for the main page and the
    // signalling hello; false when either does not come.
    bool loginAndConnect(CtlWindow* w);

    static QLabel* label(QWidget* w, const char* name);
    static QLineEdit* edit(QWidget* w, const char* name);
    // The button with this object name or accessible name.
    static QPushButton* button(QWidget* w, const char* name);
    static QString statusText(CtlWindow* w);
    static QString statusMessage(CtlWindow* w);
    static int pageIndex(CtlWindow* w);
    // The window's 10 s refresh of the device dashboard.
    static QTimer* dashboardRefresh(CtlWindow* w);
    // The dashboard's card `key` brought into view, its window in front; null
    // when there is no such card.
    static DeviceCard* visibleCard(CtlWindow* w, const QString& key);

    // Requests to `path` (exact, without the query when `prefix`) the server logged.
    int requestCount(const QString& path, bool prefix = false);

private:
    TestServerFixture server_;
    QTemporaryDir dir_;
};

}  // namespace vexora::test
