/*
 * Sets up a viewer session from a HubTestEnv. A controller program window and a bare SignalPeer
 * acting as host are created, the controller's hub calls the host, and the host accepts with a
 * call_response. Then the hub's viewer window is awaited, exposed and activated. open() must
 * succeed before the other members are used, since they dereference the controller and host. The
 * remaining helpers speak as the host, read what the host received, and drive the real toolbar
 * through X pointer input.
 */
#include "tests/session/ToolbarSession.h"

#include "core/Signaling.h"
#include "session/RemoteSessionWindow.h"
#include "session/SessionHub.h"
#include "tests/support/DesktopFixture.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTest>
#include <QTimer>

namespace vexora::test {

QString ToolbarSession::open() {
    // Each run takes fresh ids from the environment, with 'C' and 'H' as prefixes.
    ctl_ = env_.controller(env_.nextId('C'));
    host_ = env_.peer(env_.nextId('H'));
    if (!ctl_ || !host_)
        return QStringLiteral("peers did not come online");
    hubOf(ctl_)->callDevice(host_->id(), QStringLiteral("control"), QStringLiteral("pw"),
                            QStringLiteral("operator"), QString(), 0);
    // The call id comes from the "call" message the host receives; it is empty if none arrives
    // within SignalPeer::waitFor's default 20 s.
    callId_ = host_->waitFor(QStringLiteral("call")).value(QLatin1String("call_id")).toString();
    if (callId_.isEmpty())
        return QStringLiteral("no call reached the host");
    // The answer goes to the controller's device id and carries the same call_id, which lets the
    // hub match it to its outgoing call.
    host_->send(QStringLiteral("call_response"),
                {{"to", signalingOf(ctl_)->deviceId()}, {"call_id", callId_}, {"accepted", true}});
    if (!QTest::qWaitFor([&] { return window() && window()->isVisible(); }, kToolbarWaitMs))
        return QStringLiteral("the viewer did not open");
    // The window must be exposed and active so that the real X clicks sent later reach it.
    if (!QTest::qWaitForWindowExposed(window()) || !DesktopFixture::activate(window()))
        return QStringLiteral("the viewer was not shown");
    return {};
}

void ToolbarSession::close() {
    // The hub is finished while the controller window still exists; only then are both peers
    // released.
    if (ctl_)
        HubTestEnv::finish(hubOf(ctl_));
    ctl_.reset();
    host_.reset();
}

RemoteSessionWindow* ToolbarSession::window() const {
    // This is null before open() or after close(), so tests can poll it safely.
    return ctl_ ? hubOf(ctl_)->window() : nullptr;
}

void ToolbarSession::hostSignal(const QString& kind, const QJsonObject& payload) {
    // The host's payload goes inside a "signal" envelope addressed to the controller under the
    // current call id.
    host_->send(QStringLiteral("signal"), {{"to", signalingOf(ctl_)->deviceId()},
                                           {"call_id", callId_},
                                           {"kind", kind},
                                           {"payload", payload}});
}

QList<QJsonObject> ToolbarSession::hostInputs() const {
    return host_->receivedOf(QStringLiteral("input"));
}

QList<QJsonObject> ToolbarSession::hostSignals(const QString& kind) const {
    QList<QJsonObject> out;
    // Only signals whose "kind" equals `kind` are kept, in the order received.
    for (const QJsonObject& m : host_->receivedOf(QStringLiteral("signal"))) {
        if (m.value(QLatin1String("kind")).toString() == kind)
            out << m;
    }
    return out;
}

bool ToolbarSession::pointerTo(const QPoint& g) {
    // "--sync" makes xdotool return only after the pointer has actually moved.
    return DesktopFixture::xdotool(
        {"mousemove", "--sync", QString::number(g.x()), QString::number(g.y())});
}

bool ToolbarSession::clickAt(const QPoint& g) {
    // The button is pressed only if the pointer move succeeded.
    return pointerTo(g) && DesktopFixture::xdotool({"click", "1"});
}

bool ToolbarSession::click(QAction* action) {
    // A null button means the toolbar has none for this action, and the call fails at once.
    QWidget* b = window()->sessionToolbar().button(action);
    // A button whose action was just shown appears with the bar's next layout.
    if (!b || !QTest::qWaitFor([&] { return b->isVisible(); }, kToolbarWaitMs))
        return false;
    return DesktopFixture::clickAt(b, b->rect().center());
}

bool ToolbarSession::chooseFromMenu(QAction* opener, const QString& entry, QStringList* checked,
                                    QStringList* entries) {
    // The menu runs modally: it is driven from a timer inside its own loop.
    bool chosen = false;
    // The menu runs its own modal loop, which blocks inside click(). The timer is started first so
    // that it fires inside that loop every 50 ms until a visible popup menu appears.
    QTimer driver;
    driver.setInterval(50);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu || !menu->isVisible())
            return;
        driver.stop();
        QAction* target = nullptr;
        for (QAction* a : menu->actions()) {
            if (a->isSeparator())
                continue;
            if (entries)
                *entries << a->text();
            if (checked && a->isChecked())
                *checked << a->text();
            if (a->text() == entry)
                target = a;
        }
        // If the entry is missing, the menu is closed so the modal loop ends; `chosen` stays false
        // and the final wait times out. The entry lists are still filled.
        if (!target) {
            menu->close();
            return;
        }
        chosen = DesktopFixture::clickAt(menu, menu->actionGeometry(target).center());
    });
    driver.start();
    if (!click(opener))
        return false;
    // Success needs both the click on the entry and the popup to have closed afterwards.
    return QTest::qWaitFor([&] { return chosen && !QApplication::activePopupWidget(); },
                           kToolbarWaitMs);
}

}  // namespace vexora::test
