#pragma once

#include "tests/support/OpenboxFixture.h"
#include "tests/support/XvfbFixture.h"

#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace vexora::test {

// The desktop that the installer window tests drive: a private X server with
// openbox, real X input through xdotool (XTest), and screenshots of each step,
// kept beside the test's log (VEXORA_TEST_SHOTS).
class WindowDriver {
public:
    // False with error() set when the X server or the window manager is missing.
    bool start();
    QString error() const { return error_; }

    // A left click in the middle of the widget (on a check box: on its box), as a
    // person's pointer would.
    static bool click(const QWidget* widget);
    // Keys as xdotool names them ("Return", "alt+F4") to the focused window.
    static bool key(const QString& keys);
    // Text typed into the focused widget.
    static bool type(const QString& text);
    // Runs `handler` on the next active modal dialog of class `className` (e.g.
    // "QMessageBox"). A modal dialog runs its own event loop inside the call that
    // opened it, so the test's code cannot reach it from outside: the handler runs
    // from a timer inside that loop.
    static void whenModal(const char* className, std::function<void(QWidget*)> handler);
    // The running test function and data row, usable as a file name.
    static QString rowName();
    // Saves the whole screen as <name>.png.
    static void screenshot(const QString& name);
    // Runs xdotool; its standard output when asked for.
    static bool xdotool(const QStringList& args, QByteArray* out = nullptr);

private:
    XvfbFixture xvfb_;
    OpenboxFixture openbox_;
    QString error_;
};

}  // namespace vexora::test
