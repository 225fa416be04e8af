#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace vexora::test {

// A private headless Wayland desktop for one test: sway with the headless backend and
// the pixman renderer, and with Mode::Portal also a private session bus, PipeWire,
// WirePlumber, xdg-desktop-portal and the wlroots portal (chooser without a click,
// output HEADLESS-1). Under root everything runs as an unprivileged user that the
// fixture creates (sway and the portal refuse root). The session lives in its own
// temporary folder with its own XDG_RUNTIME_DIR and HOME; stop() ends all of it.
class WaylandSessionFixture {
public:
    enum class Mode { Sway, Portal };
    struct Options {
        Mode mode = Mode::Sway;
        QString background = QStringLiteral("204060");  // RRGGBB of every output
        QString size = QStringLiteral("1280x720");
    };

    WaylandSessionFixture() = default;
    ~WaylandSessionFixture();
    WaylandSessionFixture(const WaylandSessionFixture&) = delete;
    WaylandSessionFixture& operator=(const WaylandSessionFixture&) = delete;

    // False with error() set when a component is missing or did not come up.
    bool start(const Options& opts);
    void stop();
    QString error() const { return error_; }

    // The session's own environment (WAYLAND_DISPLAY, SWAYSOCK, DBUS_SESSION_BUS_ADDRESS...).
    QProcessEnvironment environment() const { return environment_; }
    // Absolute path of the compositor's socket.
    QString waylandSocket() const;

    // Points this process's WAYLAND_DISPLAY at the compositor until stop().
    void useCompositor();

    // Runs swaymsg against the compositor; false (with the output in error()) on failure.
    bool swaymsg(const QStringList& args, QByteArray* output = nullptr);
    // Repaints every output (or one) with a solid colour RRGGBB.
    bool paint(const QString& rrggbb, const QString& output = QStringLiteral("*"));

    // Starts `program` as the desktop's user inside the session (a copy of it, so that
    // the user can run it wherever the build lives). Sanitizer settings are passed on.
    std::unique_ptr<QProcess> startAsUser(const QString& program, const QStringList& args);

    // The rebuilt wlroots portal, built once when missing; empty with `why` set on failure.
    static QString portalBackend(QString* why);

private:
    QString script() const;
    void setEnv(const char* name, const QByteArray& value);
    void restoreEnv();

    std::unique_ptr<QTemporaryDir> dir_;
    QProcessEnvironment environment_;
    QString error_;
    QList<QPair<QByteArray, QByteArray>> saved_;  // name, old value ("\0" prefix: was unset)
};

}  // namespace vexora::test
