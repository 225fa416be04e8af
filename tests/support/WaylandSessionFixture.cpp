/*
 * Runs a private Wayland session through the shell script in the source tree, over a temporary
 * folder under /tmp, and reads the session's variables back from the "env" file the script leaves
 * there after "up". start() first ends any earlier session, finds or builds the portal backend in
 * Portal mode, and passes its options to the script as environment variables. stop() undoes the
 * variables set through setEnv, runs "down" and deletes the folder. swaymsg() and paint() reach
 * the compositor through the SWAYSOCK read at start, and startAsUser() copies a program into the
 * folder and launches it through the script's "run".
 */
#include "tests/support/WaylandSessionFixture.h"
#include "tests/support/StopProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <unistd.h>

namespace vexora::test {

namespace {

// Without VEXORA_SOURCE_DIR the script paths are relative to the current working directory.
QString sourceDir() {
    const QByteArray dir = qgetenv("VEXORA_SOURCE_DIR");
    return dir.isEmpty() ? QStringLiteral(".") : QString::fromLocal8Bit(dir);
}

// Standard output and error are merged into `out`. The result is true only when the program
// finished in time, exited normally and returned 0.
bool run(const QString& program, const QStringList& args, int timeoutMs, QByteArray* out,
         const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    const bool finished = p.waitForFinished(timeoutMs);
    // On a timeout the program is killed and waited for briefly, so the output read next holds
    // only what it wrote before the kill.
    if (!finished) {
        p.kill();
        p.waitForFinished(2000);
    }
    if (out)
        *out = p.readAll();
    return finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace

WaylandSessionFixture::~WaylandSessionFixture() {
    stop();
}

QString WaylandSessionFixture::script() const {
    return sourceDir() + QStringLiteral("/tests/support/wayland-session.sh");
}

QString WaylandSessionFixture::portalBackend(QString* why) {
    QString path = qEnvironmentVariable("VEXORA_XDPW");
    if (path.isEmpty()) {
        // With no override, root uses a fixed path and other users a path per user id; uid 1000,
        // for example, gets /tmp/vexora-xdpw-shm-1000.
        path = geteuid() == 0 ? QStringLiteral("/usr/local/libexec/vexora-xdpw-shm")
                              : QStringLiteral("/tmp/vexora-xdpw-shm-%1").arg(geteuid());
    }
    if (QFileInfo(path).isExecutable())
        return path;
    // One-off build; the script serialises parallel callers.
    QByteArray out;
    // The build may take up to ten minutes. It fails when the script fails or when the path is
    // still not executable afterwards, and then the script's output goes into `why`, which must
    // not be null.
    if (!run(sourceDir() + QStringLiteral("/tests/support/build-xdpw-shm.sh"), {path}, 600000,
             &out) ||
        !QFileInfo(path).isExecutable()) {
        *why = QStringLiteral("building the wlroots portal failed: ") + QString::fromLocal8Bit(out);
        return {};
    }
    return path;
}

bool WaylandSessionFixture::start(const Options& opts) {
    // Ending the earlier session first also restores any variables it changed, so each start
    // begins from this process's own environment.
    stop();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (opts.mode == Mode::Portal) {
        const QString xdpw = portalBackend(&error_);
        if (xdpw.isEmpty())
            return false;
        env.insert(QStringLiteral("VEXORA_XDPW"), xdpw);
    }
    env.insert(QStringLiteral("VEXORA_BG"), opts.background);
    env.insert(QStringLiteral("VEXORA_SIZE"), opts.size);
    // /tmp rather than the test's own temporary folder: the desktop's user must reach it.
    dir_ = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/vexora-wl-XXXXXX"));
    if (!dir_->isValid()) {
        error_ = QStringLiteral("no temporary folder");
        return false;
    }
    QByteArray out;
    const QStringList args{
        QStringLiteral("up"), dir_->path(),
        opts.mode == Mode::Portal ? QStringLiteral("portal") : QStringLiteral("sway")};
    // The script gets "up", the folder and the mode word and has two minutes. On failure stop()
    // runs "down" on whatever came up and removes the folder.
    if (!run(script(), args, 120000, &out, env)) {
        error_ = QStringLiteral("wayland session: ") + QString::fromLocal8Bit(out);
        stop();
        return false;
    }
    QFile file(dir_->path() + QStringLiteral("/env"));
    if (!file.open(QIODevice::ReadOnly)) {
        error_ = QStringLiteral("wayland session wrote no environment");
        stop();
        return false;
    }
    environment_.clear();
    // Each line is NAME=VALUE and is split at its first '=', so values may contain '='. Blank
    // lines, such as the one after the final newline, and lines without a name are skipped.
    for (const QByteArray& line : file.readAll().split('\n')) {
        const int eq = line.indexOf('=');
        if (eq > 0)
            environment_.insert(QString::fromLocal8Bit(line.left(eq)),
                                QString::fromLocal8Bit(line.mid(eq + 1)));
    }
    return true;
}

// Called by the destructor and by start(). The variables are restored even when no session is
// running.
void WaylandSessionFixture::stop() {
    restoreEnv();
    if (!dir_)
        return;
    // The result of "down" is ignored: the folder is removed and the environment cleared either
    // way.
    run(script(), {QStringLiteral("down"), dir_->path()}, 30000, nullptr);
    dir_.reset();  // removes the folder (root may remove what the user made)
    environment_.clear();
}

// Before a successful start both values are empty and the result is just "/".
QString WaylandSessionFixture::waylandSocket() const {
    return environment_.value(QStringLiteral("XDG_RUNTIME_DIR")) + QLatin1Char('/') +
           environment_.value(QStringLiteral("WAYLAND_DISPLAY"));
}

void WaylandSessionFixture::setEnv(const char* name, const QByteArray& value) {
    // An environment value cannot contain a NUL byte, so a single NUL marks a variable that was
    // unset.
    const QByteArray old = qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray(1, '\0');
    // Every call adds an entry, even for a variable already saved. Setting X twice saves
    // [original, first value], and the reverse walk in restoreEnv() ends with the original.
    saved_.append({QByteArray(name), old});
    qputenv(name, value);
}

void WaylandSessionFixture::restoreEnv() {
    // Entries are restored newest first, so the oldest saved value of a variable wins.
    for (auto it = saved_.crbegin(); it != saved_.crend(); ++it) {
        if (it->second.startsWith('\0'))
            qunsetenv(it->first.constData());
        else
            qputenv(it->first.constData(), it->second);
    }
    saved_.clear();
}

void WaylandSessionFixture::useCompositor() {
    // An absolute WAYLAND_DISPLAY needs no XDG_RUNTIME_DIR of that user.
    setEnv("WAYLAND_DISPLAY", QFile::encodeName(waylandSocket()));
}

bool WaylandSessionFixture::swaymsg(const QStringList& args, QByteArray* output) {
    QByteArray out;
    // swaymsg runs with this process's own environment and finds the compositor only through the
    // -s socket.
    const bool ok = run(
        QStringLiteral("swaymsg"),
        QStringList{QStringLiteral("-s"), environment_.value(QStringLiteral("SWAYSOCK"))} + args,
        30000, &out);
    if (!ok)
        error_ = QStringLiteral("swaymsg %1: %2")
                     .arg(args.join(QLatin1Char(' ')), QString::fromLocal8Bit(out));
    // The output is returned even on failure, when error_ also holds it.
    if (output)
        *output = out;
    return ok;
}

bool WaylandSessionFixture::paint(const QString& rrggbb, const QString& output) {
    // paint("ff0000") runs: swaymsg -s <SWAYSOCK> output * bg #ff0000 solid_color.
    return swaymsg({QStringLiteral("output"), output, QStringLiteral("bg"),
                    QLatin1Char('#') + rrggbb, QStringLiteral("solid_color")});
}

std::unique_ptr<QProcess> WaylandSessionFixture::startAsUser(const QString& program,
                                                             const QStringList& args) {
    // This needs a started session, because dir_ is dereferenced without a check.
    const QString bin = dir_->path() + QStringLiteral("/bin");
    QDir().mkpath(bin);
    const QString copy = bin + QLatin1Char('/') + QFileInfo(program).fileName();
    // The old copy is removed first, because QFile::copy does not overwrite an existing file.
    QFile::remove(copy);
    QFile::copy(program, copy);
    QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                    QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                    QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                    QFileDevice::ExeGroup);
    // The bin folder gets the copy's mode, so group and others can enter it and run what is
    // inside.
    QFile::setPermissions(bin, QFile::permissions(copy));
    QStringList all{QStringLiteral("run"), dir_->path()};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (!qEnvironmentVariableIsSet(name))
            continue;
        QString value = qEnvironmentVariable(name);
        // The user may not be able to read the suppressions where the sources live.
        const QRegularExpression supp(QStringLiteral("suppressions=([^:]+)"));
        const QRegularExpressionMatch m = supp.match(value);
        if (m.hasMatch()) {
            const QString local = dir_->path() + QStringLiteral("/") + QString::fromLatin1(name) +
                                  QStringLiteral(".supp");
            QFile::remove(local);
            QFile::copy(m.captured(1), local);
            QFile::setPermissions(
                local, QFileDevice::ReadOwner | QFileDevice::ReadOther | QFileDevice::ReadGroup);
            value.replace(m.capturedStart(1), m.capturedLength(1), local);
        }
        all << QString::fromLatin1(name) + QLatin1Char('=') + value;
    }
    // Final arguments: run, folder, each NAME=value, the copy, then the program's own arguments.
    all << copy << args;
    auto p = std::make_unique<QProcess>();
    // Separate channels let the caller read the program's standard output and error apart. The
    // process is returned already started, and nothing waits for it here.
    p->setProcessChannelMode(QProcess::SeparateChannels);
    dieWithParent(*p, SIGTERM);
    p->start(script(), all);
    return p;
}

}  // namespace vexora::test
