#pragma once

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

namespace vexora::test {

// One vexora-file-peer process (path from VEXORA_FILE_PEER) with its own HOME,
// optionally inside a network namespace, and the events it printed.
class FilePeerProcess {
public:
    FilePeerProcess();
    ~FilePeerProcess();
    FilePeerProcess(const FilePeerProcess&) = delete;
    FilePeerProcess& operator=(const FilePeerProcess&) = delete;

    // `netns` empty: the test's own namespace.
    void start(const QStringList& args, const QString& netns = {});
    // Before start(): the HOME of another peer, as a later run of the same
    // program on the same account.
    void shareHome(const FilePeerProcess& other) { sharedHome_ = other.home(); }
    // Polls the process output until `cond` holds; false after `ms`.
    bool waitFor(const std::function<bool()>& cond, int ms);
    bool waitReady(int ms) {
        return waitFor([this] { return count("ready") > 0; }, ms);
    }
    bool waitExit(int ms);
    bool running() const { return proc_.state() != QProcess::NotRunning; }
    qint64 pid() const { return proc_.processId(); }
    // A sender's "finished" (all its transfers ended).
    bool waitFinished(int ms) {
        return waitFor([this] { return count("finished") > 0; }, ms);
    }
    void kill();

    QList<QJsonObject> events();
    int count(const QString& ev);
    bool logged(const QString& part);
    // The final progress reports (done true), in order.
    QList<QJsonObject> finals();
    QString home() const { return sharedHome_.isEmpty() ? home_.path() : sharedHome_; }
    // Where a receipt without "dest_dir" lands.
    QString defaultFolder() const { return home() + QStringLiteral("/Downloads/vexora-received"); }
    QString output() const { return QString::fromUtf8(raw_); }
    int exitCode() const { return proc_.exitCode(); }

private:
    void read();

    QTemporaryDir home_;
    QString sharedHome_;
    QProcess proc_;
    QByteArray raw_;
    QByteArray partial_;
    QList<QJsonObject> events_;
};

}  // namespace vexora::test
