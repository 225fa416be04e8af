#pragma once

#include "tests/support/OpenboxFixture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/XvfbFixture.h"

#include <QApplication>
#include <QImage>
#include <QTest>

#include <QPoint>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <memory>
#include <optional>

class QWidget;

namespace vexora::test {

// A small X desktop for widget tests: a private Xvfb with the openbox window
// manager on it, Qt pointed at it (QT_QPA_PLATFORM=xcb), real X input through
// xdotool, and screenshots of the whole screen. Start it before the
// QApplication exists (see VEXORA_TEST_DESKTOP_MAIN).
class DesktopFixture {
public:
    DesktopFixture() = default;
    ~DesktopFixture();
    DesktopFixture(const DesktopFixture&) = delete;
    DesktopFixture& operator=(const DesktopFixture&) = delete;

    // False with error() set when Xvfb, openbox or xdotool is missing or did not come up.
    bool start(int width = 1600, int height = 1000);
    void stop();
    QString error() const { return error_; }
    QString display() const { return xvfb_.display(); }

    // Runs xdotool with `args`; false when it fails. A click waits first until it
    // cannot join the last click of the same button into a double click.
    static bool xdotool(const QStringList& args);
    // Two clicks meant as two gestures: waits until the platform's double-click
    // interval has passed since the last click of `button` (xdotool's number)
    // made through this class; clickedNow() notes one made elsewhere.
    static void waitPastDoubleClick(const QString& button);
    static void clickedNow(const QString& button);
    // Types `text` into the focused window, as the keyboard would.
    static bool type(const QString& text);
    static bool key(const QString& keysym);
    // The pointer onto `local` in `w`, placed from where the X server has w's
    // top-level window; returns once it is there (at once when it was already).
    static bool moveTo(QWidget* w, const QPoint& local);
    // Where the X server has the pointer, in root coordinates; none without an X connection.
    static std::optional<QPoint> pointer();
    // A left click at `local` in `w`, placed from where the X server has w's
    // top-level window: Qt's cached position of a frameless window can be
    // stale, and a click mapped through it lands elsewhere on the screen.
    static bool clickAt(QWidget* w, const QPoint& local);
    // Where the X server has the point `local` of `w`, in root coordinates: on a
    // loaded machine Qt's idea of a window's position can lag behind the window
    // manager's moves. Falls back to Qt's mapping without an X connection.
    static QPoint serverGlobal(const QWidget* w, const QPoint& local);
    // Runs xclip on the clipboard of `display` (empty: this process's DISPLAY)
    // with `args` and `input`; what it printed. The wait does not block this
    // process's event loop, which may be the one that serves the selection.
    static QString xclip(const QString& display, const QStringList& args,
                         const QByteArray& input = {});
    // Activates `w`'s top-level window through the window manager.
    static bool activate(QWidget* w);
    // Saves the screen as "<dir>/<name>.png" (dir from VEXORA_SCREENSHOT_DIR;
    // nothing when unset). Call with the QApplication running.
    static void screenshot(const QString& name);
    // The whole screen after `settleMs` of the program's painting, also kept as
    // screenshot() keeps it.
    static QImage grabScreen(const QString& name, int settleMs);

private:
    XvfbFixture xvfb_;
    OpenboxFixture wm_;
    QString error_;
};

}  // namespace vexora::test

// Test entry for widget suites on the private X desktop.
#define VEXORA_TEST_DESKTOP_MAIN(TestClass)                                     \
    int main(int argc, char** argv) {                                           \
        vexora::test::TestEnv env;                                              \
        vexora::test::DesktopFixture desktop;                                   \
        if (!desktop.start()) {                                                 \
            std::fprintf(stderr, "desktop: %s\n", qPrintable(desktop.error())); \
            return 1;                                                           \
        }                                                                       \
        QApplication app(argc, argv);                                           \
        TestClass tc;                                                           \
        return QTest::qExec(&tc, argc, argv);                                   \
    }
