/*
 * Helpers that put the two real main windows into a state the session tests can use. They seed the
 * test server's /test/state with an operator account or a device, sign a controller window in
 * through its login page or with a made-up login reply, write an agent's enrolment settings, find
 * a window's hub and signalling client, and close message boxes on a timer. Passwords and tokens
 * are derived from the id alone, so seeding and signing in agree without shared state.
 */
#include "tests/session/ProgramWindows.h"

#include "controller/CtlWindow.h"
#include "controller/LoginPage.h"
#include "core/App.h"
#include "core/Logger.h"
#include "core/RestReply.h"
#include "core/Signaling.h"
#include "session/SessionHub.h"
#include "tests/support/TestServerFixture.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace vexora::test {
namespace {

// For id "c1", the password is "pw-c1" and the controller token is "token-c1", the same values
// logIn and enrol use.
QJsonObject account(const QString& ctrlId, const QUrl& signalUrl) {
    return QJsonObject{{QStringLiteral("username"), ctrlId},
                       {QStringLiteral("password"), ProgramWindows::operatorPassword(ctrlId)},
                       {QStringLiteral("name"), QStringLiteral("运维 ") + ctrlId},
                       {QStringLiteral("role"), QStringLiteral("管理员")},
                       {QStringLiteral("ctrl_id"), ctrlId},
                       {QStringLiteral("ctrl_token"), ProgramWindows::deviceToken(ctrlId)},
                       {QStringLiteral("ws_url"), signalUrl.toString()}};
}

}  // namespace

void ProgramWindows::Closer::operator()(QMainWindow* window) const {
    if (!window)
        return;
    // The hangup reason depends on the window's class: an agent window sends "controlled_ended",
    // and every other window sends "controller_closed".
    if (SessionHub* h = hub(window))
        h->hangup(window->inherits("vexora::AgentWindow") ? QStringLiteral("controlled_ended")
                                                          : QStringLiteral("controller_closed"));
    // Deletions posted by the hangup run while the window and its signalling client still exist;
    // the second flush runs those posted while the window was being destroyed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete window;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QString ProgramWindows::operatorPassword(const QString& ctrlId) {
    return QStringLiteral("pw-") + ctrlId;
}

QString ProgramWindows::deviceToken(const QString& deviceId) {
    return QStringLiteral("token-") + deviceId;
}

bool ProgramWindows::seedOperator(TestServerFixture& server, const QString& ctrlId,
                                  const QUrl& signalUrl) {
    // This is a read-modify-write of the whole list, and the same id is appended again if it is
    // seeded twice. An empty state reply, such as when the server is unreachable, fails before
    // anything is posted.
    const QJsonObject state = server.controlGet(QStringLiteral("/test/state"));
    if (state.isEmpty())
        return false;
    QJsonArray accounts = state.value(QLatin1String("accounts")).toArray();
    accounts.append(account(ctrlId, signalUrl));
    return server
        .controlPost(QStringLiteral("/test/state"), {{QStringLiteral("accounts"), accounts}})
        .value(QLatin1String("ok"))
        .toBool();
}

bool ProgramWindows::seedDevice(TestServerFixture& server, const QString& deviceId) {
    const QJsonObject state = server.controlGet(QStringLiteral("/test/state"));
    if (state.isEmpty())
        return false;
    QJsonObject devices = state.value(QLatin1String("devices")).toObject();
    // Seeding an id that already exists replaces its token.
    devices.insert(deviceId, deviceToken(deviceId));
    return server.controlPost(QStringLiteral("/test/state"), {{QStringLiteral("devices"), devices}})
        .value(QLatin1String("ok"))
        .toBool();
}

void ProgramWindows::logIn(CtlWindow* window, const QString& ctrlId) {
    auto* page = window->findChild<LoginPage*>();
    page->userEdit->setText(ctrlId);
    page->passwordEdit->setText(operatorPassword(ctrlId));
    // The click only starts the REST sign-in; it finishes later in the event loop.
    page->passwordLoginButton->click();
}

void ProgramWindows::logInWithoutServer(CtlWindow* window, const QString& ctrlId,
                                        const QUrl& signalUrl) {
    const QJsonObject a = account(ctrlId, signalUrl);
    // The fake reply has the shape of a successful login: status 200, token "tok-" plus the id,
    // and the same name, role, identity and signalling URL that seedOperator stores.
    RestReply reply;
    reply.ok = true;
    reply.status = 200;
    reply.json =
        QJsonObject{{QStringLiteral("token"), QStringLiteral("tok-") + ctrlId},
                    {QStringLiteral("account"),
                     QJsonObject{{QStringLiteral("name"), a.value(QLatin1String("name"))},
                                 {QStringLiteral("role"), a.value(QLatin1String("role"))}}},
                    {QStringLiteral("ws_url"), signalUrl.toString()},
                    {QStringLiteral("ctrl_identity"),
                     QJsonObject{{QStringLiteral("device_id"), ctrlId},
                                 {QStringLiteral("token"), deviceToken(ctrlId)}}}};
    window->onLoginReply(reply);
}

void ProgramWindows::enrol(const QString& deviceId, const QUrl& signalUrl,
                           const QString& fixedPassword, bool allowControl) {
    QSettings& s = settings();
    s.setValue(QStringLiteral("Agent/DeviceId"), deviceId);
    s.setValue(QStringLiteral("Agent/DeviceToken"), deviceToken(deviceId));
    s.setValue(QStringLiteral("Agent/FixedPassword"), fixedPassword);
    s.setValue(QStringLiteral("Agent/WsUrl"), signalUrl.toString());
    s.setValue(QStringLiteral("Agent/AllowControl"), allowControl);
    s.setValue(QStringLiteral("Agent/HideTray"), true);
    syncSettings();
}

SessionHub* ProgramWindows::hub(const QObject* window) {
    // Only direct children are searched, and a null window gives null.
    return window ? window->findChild<SessionHub*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

Signaling* ProgramWindows::signaling(const QObject* window) {
    return window ? window->findChild<Signaling*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

void ProgramWindows::dismissMessageBoxes(QWidget* window) {
    // The timer is a child of the window and dies with it. Every 100 ms it rejects each visible
    // message box among the window's direct children and skips hidden ones.
    auto* timer = new QTimer(window);
    QObject::connect(timer, &QTimer::timeout, window, [window] {
        for (QMessageBox* box : window->findChildren<QMessageBox*>(Qt::FindDirectChildrenOnly)) {
            if (!box->isVisible())
                continue;
            Logger::instance().write(QStringLiteral("(test) message box closed: ") + box->text());
            box->reject();
        }
    });
    timer->start(100);
}

}  // namespace vexora::test
