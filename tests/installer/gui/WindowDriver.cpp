/*
 * Drives a private X desktop for the installer window tests. start() brings up the X server
 * fixture and then the openbox fixture, stops at the first one that fails, and copies that
 * fixture's error. click, key and type all go through xdotool, so each reports only whether that
 * program exited 0 within 15 seconds. whenModal polls from a timer owned by the application, so
 * the timer still fires inside a dialog's nested event loop. screenshot saves to the folder named
 * by the environment, and rowName supplies a file-safe name for it.
 */
#include "tests/installer/gui/WindowDriver.h"

#include "tests/installer/gui/AccountRun.h"
#include "tests/support/DesktopFixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QtDebug>

namespace vexora::test {

bool WindowDriver::start() {
    // The window manager connects to the X server, so the server has to be up first.
    if (!xvfb_.start()) {
        error_ = xvfb_.error();
        return false;
    }
    if (!openbox_.start()) {
        error_ = openbox_.error();
        return false;
    }
    return true;
}

bool WindowDriver::xdotool(const QStringList& args, QByteArray* out) {
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    // A timeout and a non-zero exit both count as failure; standard error is logged and no output
    // is returned.
    if (!p.waitForFinished(15000) || p.exitCode() != 0) {
        qWarning() << "xdotool" << args << p.readAllStandardError();
        return false;
    }
    // out is written only on success, so on failure the caller's buffer keeps its old contents.
    if (out != nullptr)
        *out = p.readAllStandardOutput();
    return true;
}

bool WindowDriver::click(const QWidget* widget) {
    if (widget == nullptr || !widget->isVisible())
        return false;
    // A check box takes clicks on its box and label only, not across its whole width.
    const QPoint local = qobject_cast<const QCheckBox*>(widget) != nullptr
                             ? QPoint(8, widget->height() / 2)
                             : widget->rect().center();
    // xdotool's mousemove takes screen coordinates. For example, a check box 20 pixels high is
    // clicked at local point (8, 10), then mapped to the screen.
    const QPoint centre = widget->mapToGlobal(local);
    // No --sync: it waits for pointer motion, and there is none when the pointer is
    // already there; XTest requests on one connection keep their order anyway.
    const QString left = QStringLiteral("1");
    DesktopFixture::waitPastDoubleClick(left);  // each click its own gesture
    const bool ok = xdotool({QStringLiteral("mousemove"), QString::number(centre.x()),
                             QString::number(centre.y()), QStringLiteral("click"), left});
    // Called whether or not xdotool succeeded.
    DesktopFixture::clickedNow(left);
    return ok;
}

bool WindowDriver::key(const QString& keys) {
    return xdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), keys});
}

bool WindowDriver::type(const QString& text) {
    return xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("10"), text});
}

void WindowDriver::whenModal(const char* className, std::function<void(QWidget*)> handler) {
    // Parenting the timer to the application keeps it alive after this call returns; it deletes
    // itself once it has fired the handler.
    auto* timer = new QTimer(qApp);
    timer->setInterval(20);
    QObject::connect(
        timer, &QTimer::timeout, timer, [timer, className, handler = std::move(handler)] {
            QWidget* modal = QApplication::activeModalWidget();
            // Until a matching dialog exists and is also the active window, the timer returns and
            // tries again 20 ms later, so input the handler sends reaches the dialog.
            if (modal == nullptr || !modal->inherits(className) || !modal->isActiveWindow())
                return;
            // The timer is stopped before the handler runs, so a handler that blocks or opens its
            // own loop cannot be entered a second time. deleteLater is needed because the timer is
            // still inside its own signal.
            timer->stop();
            timer->deleteLater();
            handler(modal);
        });
    timer->start();
}

QString WindowDriver::rowName() {
    QString name = QString::fromUtf8(QTest::currentTestFunction());
    if (QTest::currentDataTag() != nullptr)
        name += QLatin1Char('-') + QString::fromUtf8(QTest::currentDataTag());
    // Each run of disallowed characters becomes one underscore. For example, "results" with tag
    // "0, own account, check 0" becomes "results-0_own_account_check_0".
    name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_-]+")), QStringLiteral("_"));
    return name;
}

void WindowDriver::screenshot(const QString& name) {
    const QString folder = qEnvironmentVariable(kShotsVar);
    QScreen* screen = QGuiApplication::primaryScreen();
    // With no folder set or no screen, no screenshot is taken and no error is reported.
    if (folder.isEmpty() || screen == nullptr)
        return;
    // mkpath also creates any missing parent folders. grabWindow(0) takes the whole root window,
    // which includes other windows and dialogs.
    QDir().mkpath(folder);
    screen->grabWindow(0).save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

}  // namespace vexora::test
