/*
 * Sets up the controller under test and helpers to drive it. start() opens the app and its log,
 * then seeds the local server with accounts and an SMS code, and must run before windows open.
 * Windows are driven through real pointer and key events from the desktop fixture. Widgets are
 * found by object name, and the server's request log is counted.
 */
#include "tests/controller/CtlTestEnv.h"

#include "controller/CtlWindow.h"
#include "controller/DeviceCard.h"
#include "controller/DeviceDashboard.h"
#include "core/App.h"
#include "core/Logger.h"
#include "core/Signaling.h"
#include "tests/session/fixtures/BrowserDriver.h"
#include "tests/support/DesktopFixture.h"

#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

namespace vexora::test {

bool CtlTestEnv::start(QString* error) {
    // A sound server named but absent: session windows never spawn one.
    qputenv("PULSE_SERVER", "unix:/nonexistent/vexora-test-pulse");
    initApp(1, {});
    // logText() reads this same file in dir_.
    Logger::instance().open(dir_.path() + QStringLiteral("/ctl.log"));
    const QJsonArray accounts{
        QJsonObject{{"username", kUser},
                    {"password", kPassword},
                    {"phone", kPhone},
                    {"name", kName},
                    {"role", kRole},
                    {"ctrl_id", kCtrlId},
                    {"ctrl_token", "ctrl-token-1"}},
        QJsonObject{{"username", "viewer"}, {"password", "pw"}, {"name", "看客"}},
    };
    // The first account carries a controller id and token, and the second is a plain one. The SMS
    // code is keyed by the first account's phone.
    const QJsonObject seed{{"accounts", accounts}, {"sms_codes", QJsonObject{{kPhone, kSmsCode}}}};
    // On failure the server's message goes to *error, so error must not be null.
    if (!server_.start(seed)) {
        *error = server_.error();
        return false;
    }
    server_.trustCa(
        QJsonObject{{"api", server_.apiUrl()}, {"signal", server_.signalUrl().toString()}});
    return true;
}

// Empty when the log can't be opened.
QString CtlTestEnv::logText() const {
    QFile f(dir_.path() + QStringLiteral("/ctl.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Returns nullptr if the window is never exposed. It is activated so that typed keys reach it.
std::unique_ptr<CtlWindow> CtlTestEnv::openWindow() {
    auto w = std::make_unique<CtlWindow>();
    w->restoreLogin();
    if (!QTest::qWaitForWindowExposed(w.get()))
        return nullptr;
    DesktopFixture::activate(w.get());
    return w;
}

// The fields must exist. Ctrl+A selects any text already in a field so typing replaces it, and the
// password field is also cleared with BackSpace first. Return is pressed only after both fields
// show exactly the wanted text, within 20 s. Any failed step returns false.
bool CtlTestEnv::typeLogin(CtlWindow* w, const QString& user, const QString& password) {
    QLineEdit* u = edit(w, "userEdit");
    QLineEdit* p = edit(w, "passwordEdit");
    if (!BrowserDriver::click(u, u->rect().center()) || !DesktopFixture::key("ctrl+a") ||
        !DesktopFixture::type(user))
        return false;
    if (!BrowserDriver::click(p, p->rect().center()) || !DesktopFixture::key("ctrl+a") ||
        !DesktopFixture::key("BackSpace") || !DesktopFixture::type(password))
        return false;
    return QTest::qWaitFor([&] { return u->text() == user && p->text() == password; }, 20000) &&
           DesktopFixture::key("Return");
}

bool CtlTestEnv::loginAndConnect(CtlWindow* w) {
    if (!typeLogin(w, QLatin1String(kUser), QLatin1String(kPassword)))
        return false;
    // Logged in and connected means all three hold within 20 s: page 1 is showing, Signaling
    // reports a connection, and the server holds a socket client for kCtrlId.
    return QTest::qWaitFor(
        [&] {
            return pageIndex(w) == 1 && w->findChild<Signaling*>()->isConnected() &&
                   !server_.wsClient(QLatin1String(kCtrlId)).isEmpty();
        },
        20000);
}

QLabel* CtlTestEnv::label(QWidget* w, const char* name) {
    return w->findChild<QLabel*>(QLatin1String(name));
}

QLineEdit* CtlTestEnv::edit(QWidget* w, const char* name) {
    return w->findChild<QLineEdit*>(QLatin1String(name));
}

// Matches either the object name or the accessible name, returning the first such button in
// findChildren order.
QPushButton* CtlTestEnv::button(QWidget* w, const char* name) {
    for (QPushButton* b : w->findChildren<QPushButton*>()) {
        if (b->objectName() == QLatin1String(name) || b->accessibleName() == QLatin1String(name))
            return b;
    }
    return nullptr;
}

QString CtlTestEnv::statusText(CtlWindow* w) {
    return label(w, "statusLabel")->text();
}

QString CtlTestEnv::statusMessage(CtlWindow* w) {
    return w->statusBar()->currentMessage();
}

// Assumes the stacked widget "pages" exists.
int CtlTestEnv::pageIndex(CtlWindow* w) {
    return w->findChild<QStackedWidget*>(QStringLiteral("pages"))->currentIndex();
}

// The refresh timer is known only by its 10000 ms interval. The first such timer is returned, or
// nullptr if there is none.
QTimer* CtlTestEnv::dashboardRefresh(CtlWindow* w) {
    for (QTimer* t : w->findChildren<QTimer*>()) {
        if (t->interval() == 10000)
            return t;
    }
    return nullptr;
}

// Null when there is no dashboard or no card under key. Otherwise the card is scrolled into view
// and the window is activated again.
DeviceCard* CtlTestEnv::visibleCard(CtlWindow* w, const QString& key) {
    auto* dash = w->findChild<DeviceDashboard*>();
    DeviceCard* c = dash ? dash->cards.value(key) : nullptr;
    if (c) {
        dash->findChild<QScrollArea*>(QStringLiteral("deviceScroll"))->ensureWidgetVisible(c);
        DesktopFixture::activate(w);
    }
    return c;
}

// With prefix, the query string is cut off first, so "/x?a=1" counts toward "/x". Without it, only
// exact paths count.
int CtlTestEnv::requestCount(const QString& path, bool prefix) {
    int n = 0;
    for (const QJsonValue& v : server_.requests()) {
        QString p = v.toObject().value(QLatin1String("path")).toString();
        if (prefix)
            p = p.section(QLatin1Char('?'), 0, 0);
        n += p == path ? 1 : 0;
    }
    return n;
}

}  // namespace vexora::test
