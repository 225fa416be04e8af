/*
 * Runs a private pulseaudio daemon for a test, with a null sink and a null microphone source, all
 * its state in one temporary folder and its socket at runtime/native there. start() writes the
 * config, points this process's PULSE_SERVER and PULSE_CLIENTCONFIG at it and launches. end() and
 * restart() kill and relaunch the daemon on the same socket and folder. stop() ends it, restores
 * the environment and removes the folder. pactl reaches the daemon and also serves as the
 * readiness check.
 */
#include "tests/support/PulseAudioFixture.h"
#include "tests/support/StopProcess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

#include <signal.h>
#include <sys/prctl.h>

namespace vexora::test {

namespace {

bool writeFile(const QString& path, const QByteArray& text) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

// Gives the daemon a home, config and runtime folder under `base`, so it reads and writes none of
// the user's own.
QProcessEnvironment daemonEnvironment(const QString& base) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), base + QStringLiteral("/home"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), base + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), base + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("PULSE_CONFIG"), base + QStringLiteral("/config/pulse/daemon.conf"));
    // Keep the daemon off any desktop session bus and X display of the caller.
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY",
                             "PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH"})
        env.remove(QLatin1String(name));
    return env;
}

// `socket` is server_ without its unix: prefix. Sink and source both use mono float32 at 48 kHz,
// the same as daemon.conf's defaults.
QStringList daemonArguments(const QString& socket) {
    // -n: no default.pa, only the modules named here. --system=false: root gets a
    // per-user daemon too (it warns that it is not meant for root, which is harmless).
    return {
        QStringLiteral("-n"),
        QStringLiteral("--daemonize=no"),
        QStringLiteral("--system=false"),
        QStringLiteral("--use-pid-file=no"),
        QStringLiteral("--exit-idle-time=-1"),
        QStringLiteral("--log-target=stderr"),
        QStringLiteral("--load=module-native-protocol-unix auth-anonymous=1 socket=") + socket,
        QStringLiteral(
            "--load=module-null-sink sink_name=%1 rate=48000 channels=1 format=float32le")
            .arg(QLatin1String(PulseAudioFixture::kSinkName)),
        QStringLiteral("--load=module-null-source source_name=%1 rate=48000 channels=1 "
                       "format=float32le")
            .arg(QLatin1String(PulseAudioFixture::kMicName)),
    };
}

}  // namespace

PulseAudioFixture::~PulseAudioFixture() {
    stop();
}

bool PulseAudioFixture::running() const {
    return proc_ && proc_->state() == QProcess::Running;
}

bool PulseAudioFixture::writeConfig() {
    const QString base = dir_->path();
    for (const char* sub : {"home", "config/pulse", "runtime"})
        QDir().mkpath(base + QLatin1Char('/') + QLatin1String(sub));
    // The daemon refuses a runtime directory that others can enter.
    QFile::setPermissions(base + QStringLiteral("/runtime"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Replaces /etc/pulse/daemon.conf: no real-time scheduling, no shared memory
    // segments left behind, never exit while the test still needs it.
    const QByteArray daemonConf =
        "exit-idle-time = -1\n"
        "realtime-scheduling = no\n"
        "high-priority = no\n"
        "enable-shm = no\n"
        "default-sample-format = float32le\n"
        "default-sample-rate = 48000\n"
        "default-sample-channels = 1\n";
    // Replaces /etc/pulse/client.conf: a client that cannot reach this daemon must
    // fail rather than spawn another one.
    const QByteArray clientConf = "autospawn = no\n";
    return writeFile(base + QStringLiteral("/config/pulse/daemon.conf"), daemonConf) &&
           writeFile(base + QStringLiteral("/config/pulse/client.conf"), clientConf);
}

bool PulseAudioFixture::start() {
    stop();
    error_.clear();
    const QString exe = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
    if (exe.isEmpty()) {
        error_ = QStringLiteral("pulseaudio is not installed (scripts/deps installs it)");
        return false;
    }
    // Each start gets a fresh folder, since stop() removed the previous one.
    dir_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/vexora-pa-XXXXXX"));
    if (!dir_->isValid() || !writeConfig()) {
        error_ = QStringLiteral("cannot prepare a folder for pulseaudio");
        dir_.reset();
        return false;
    }
    server_ = QStringLiteral("unix:") + dir_->path() + QStringLiteral("/runtime/native");
    // Set in this process's environment, so clients it makes and programs it starts reach this
    // daemon; setEnv records the old values for restoreEnv().
    setEnv("PULSE_SERVER", server_.toUtf8());
    setEnv("PULSE_CLIENTCONFIG",
           (dir_->path() + QStringLiteral("/config/pulse/client.conf")).toUtf8());
    if (!launch()) {
        const QString why = error_;
        stop();
        error_ = why;
        return false;
    }
    return true;
}

bool PulseAudioFixture::launch() {
    const QString exe = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
    const QString base = dir_->path();
    // mid(5) drops the five characters of "unix:", leaving the socket path.
    const QString socket = server_.mid(5);
    proc_ = std::make_unique<QProcess>();
    proc_->setProcessEnvironment(daemonEnvironment(base));
    proc_->setProcessChannelMode(QProcess::MergedChannels);
    // Appending keeps the log of a daemon that end() ended when restart() launches the next one
    // into the same file; waitReady() quotes it when the daemon exits.
    proc_->setStandardOutputFile(base + QStringLiteral("/pulseaudio.log"), QIODevice::Append);
    // A test that crashes runs no destructor; the daemon must not outlive it.
    proc_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    proc_->start(exe, daemonArguments(socket));
    if (!proc_->waitForStarted(5000)) {
        error_ = QStringLiteral("pulseaudio did not start: ") + proc_->errorString();
        proc_.reset();
        return false;
    }
    // The silent microphone is the default source, so that recording the default
    // source instead of the sink's monitor shows in a test.
    return waitReady() && pactl({QStringLiteral("set-default-source"), QLatin1String(kMicName)});
}

// Sends `signal` and waits up to 10 s for the exit. The folder, socket path and environment stay,
// so restart() can launch again at the same server address.
bool PulseAudioFixture::end(int signal) {
    if (!running()) {
        error_ = QStringLiteral("pulseaudio is not running");
        return false;
    }
    ::kill(pid_t(proc_->processId()), signal);
    if (!proc_->waitForFinished(10000)) {
        error_ = QStringLiteral("pulseaudio did not exit on signal %1").arg(signal);
        return false;
    }
    proc_.reset();
    return true;
}

bool PulseAudioFixture::restart() {
    if (!dir_ || running()) {
        error_ = QStringLiteral("restart() needs a daemon that end() ended");
        return false;
    }
    error_.clear();
    return launch();
}

bool PulseAudioFixture::waitReady() {
    const QString logPath = dir_->path() + QStringLiteral("/pulseaudio.log");
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        if (!running()) {
            QFile log(logPath);
            log.open(QIODevice::ReadOnly);
            error_ = QStringLiteral("pulseaudio exited: ") +
                     QString::fromLocal8Bit(log.readAll()).trimmed();
            return false;
        }
        // The socket file alone is not enough; pactl info proves the daemon answers on it.
        if (QFileInfo::exists(server_.mid(5)) && pactl({QStringLiteral("info")}))
            return true;
        QThread::msleep(50);
    }
    // error_ holds the last pactl failure here, which is kept behind the timeout message.
    error_ = QStringLiteral("pulseaudio did not answer within 20 s: ") + error_;
    return false;
}

bool PulseAudioFixture::pactl(const QStringList& args, QByteArray* out) {
    QProcess p;
    p.start(QStringLiteral("pactl"), QStringList{QStringLiteral("--server=") + server_} + args);
    // On failure error_ names the arguments, Qt's process error and pactl's stderr; a pactl still
    // running after 15 s is killed so it does not outlive this call.
    if (!p.waitForFinished(15000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        error_ = QStringLiteral("pactl %1: %2 %3")
                     .arg(args.join(QLatin1Char(' ')), p.errorString(),
                          QString::fromLocal8Bit(p.readAllStandardError()).trimmed());
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(2000);
        }
        return false;
    }
    if (out)
        *out = p.readAllStandardOutput();
    return true;
}

QJsonArray PulseAudioFixture::list(const QString& kind) {
    QByteArray out;
    if (!pactl({QStringLiteral("--format=json"), QStringLiteral("list"), kind}, &out))
        return {};
    // An answer that is not a JSON array gives an empty array, as does a failing pactl.
    return QJsonDocument::fromJson(out).array();
}

// A socket path in the fixture's folder (or the temp folder) where no daemon listens, for clients
// that must fail to connect.
QString PulseAudioFixture::unreachableServer() const {
    const QString base = dir_ ? dir_->path() : QDir::tempPath();
    return QStringLiteral("unix:") + base + QStringLiteral("/no-such-server");
}

// The daemon is stopped before its folder is removed, and the environment is restored even when no
// daemon was running.
void PulseAudioFixture::stop() {
    if (proc_) {
        stopProcess(*proc_, 5000);
        proc_.reset();
    }
    restoreEnv();
    server_.clear();
    dir_.reset();
}

void PulseAudioFixture::setEnv(const char* name, const QByteArray& value) {
    // A single NUL byte marks a variable that was unset, which no environment value can hold,
    // since environment strings end at their first NUL.
    const QByteArray old = qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray(1, '\0');
    savedEnv_.append({QByteArray(name), old});
    qputenv(name, value);
}

void PulseAudioFixture::restoreEnv() {
    // Restored newest first, so a variable set twice ends with the value it had before the first
    // setEnv(). Example: PULSE_SERVER unset at start is saved as the marker and unset again here.
    for (auto it = savedEnv_.crbegin(); it != savedEnv_.crend(); ++it) {
        if (it->second.startsWith('\0'))
            qunsetenv(it->first.constData());
        else
            qputenv(it->first.constData(), it->second);
    }
    savedEnv_.clear();
}

}  // namespace vexora::test
