#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace vexora::test {

// A private PulseAudio daemon for one test: its own HOME, XDG_CONFIG_HOME and
// XDG_RUNTIME_DIR, no system configuration script, anonymous access over a unix
// socket, one null sink (48 kHz mono float) that is the default sink, so its
// monitor is the default monitor, and a silent null source as the default source
// (a stand-in microphone). Works when run as root. While running, the
// process's PULSE_SERVER points at it and client autospawn is off; both are
// restored by stop() and the destructor.
class PulseAudioFixture {
public:
    static constexpr const char* kSinkName = "vexora_test_sink";
    static constexpr const char* kMicName = "vexora_test_mic";

    PulseAudioFixture() = default;
    ~PulseAudioFixture();
    PulseAudioFixture(const PulseAudioFixture&) = delete;
    PulseAudioFixture& operator=(const PulseAudioFixture&) = delete;

    // False with error() set when the daemon is missing or did not come up.
    bool start();
    void stop();
    // Ends the daemon with `signal` (SIGKILL, SIGTERM), as a crash or a restart
    // of the sound server would, and waits for it to exit; its folder, its
    // socket's address and PULSE_SERVER stay.
    bool end(int signal);
    // After end(): a new daemon on the same socket with the same sinks, as a
    // restarted sound server comes back. False with error() set.
    bool restart();

    bool running() const;
    // The daemon's process id (0 when not running), e.g. to stall it with SIGSTOP.
    qint64 pid() const { return running() ? proc_->processId() : 0; }
    QString server() const { return server_; }  // "unix:/.../native"
    QString error() const { return error_; }

    // Runs pactl against this daemon; false with error() set when it fails.
    bool pactl(const QStringList& args, QByteArray* out = nullptr);
    // pactl's JSON list of one kind ("source-outputs", "sink-inputs", ...).
    QJsonArray list(const QString& kind);

    // The address of a server that does not exist, for failure tests.
    QString unreachableServer() const;

private:
    bool launch();
    bool writeConfig();
    bool waitReady();
    void setEnv(const char* name, const QByteArray& value);
    void restoreEnv();

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QProcess> proc_;
    QString server_;
    QString error_;
    QList<QPair<QByteArray, QByteArray>> savedEnv_;  // name, old value ("\0": was unset)
};

}  // namespace vexora::test
