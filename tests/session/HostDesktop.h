#pragma once

#include "tests/support/OpenboxFixture.h"
#include "tests/support/XvfbFixture.h"

#include <QPoint>
#include <QString>
#include <QStringList>

namespace vexora::test {

// The host's own X server (B, with openbox) for the multi-process input suites,
// while the test process stays on its desktop (A). Either display's pointer and
// modifier state is read back with an X connection of its own.
class HostDesktop {
public:
    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 800;

    // Before the network namespaces come up, so that B picks its display number
    // where A did. DISPLAY stays on A.
    bool start(QString* error);
    void stop();
    QString display() const { return x_.display(); }
    QString viewerDisplay() const { return displayA_; }

    struct Pointer {
        QPoint at{-1, -1};
        bool shift = false;   // Shift is down
        bool button = false;  // a mouse button is down
        bool valid() const { return at.x() >= 0; }
    };
    // XQueryPointer on the root window of `display`.
    static Pointer query(const QString& display);
    // xdotool on `display`; its standard output in `out`.
    static bool xdotool(const QString& display, const QStringList& args, QString* out = nullptr);

private:
    XvfbFixture x_;
    OpenboxFixture wm_;
    QString displayA_;
};

}  // namespace vexora::test
