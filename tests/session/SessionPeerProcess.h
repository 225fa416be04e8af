#pragma once

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

namespace vexora::test {

class TestServerFixture;

// One vexora-session-peer process (path from VEXORA_SESSION_PEER) with its own
// HOME, optionally inside a network namespace: commands in, events out.
class SessionPeerProcess {
public:
    SessionPeerProcess();
    ~SessionPeerProcess();
    SessionPeerProcess(const SessionPeerProcess&) = delete;
    SessionPeerProcess& operator=(const SessionPeerProcess&) = delete;

    // `netns` empty: the test's own namespace.
    void start(const QString& id, const QStringList& args, const QString& netns = {});
    // Before start(): the X display of the process (default: the test's own).
    void setDisplay(const QString& display) { display_ = display; }
    qint64 pid() const { return proc_.processId(); }
    const QString& id() const { return id_; }
    void command(const QJsonObject& c);
    // Polls the output until `cond` holds; false after `ms` or when the process ended.
    bool waitFor(const std::function<bool()>& cond, int ms = 30000);
    // The first event named `ev` from index `from` on that `match` accepts; empty after `ms`.
    QJsonObject waitEvent(const QString& ev,
                          const std::function<bool(const QJsonObject&)>& match = {}, int from = 0,
                          int ms = 30000);
    // Asks for the state and returns it.
    QJsonObject state();
    // Polls the state until `cond` holds for it; the last state read.
    QJsonObject waitState(const std::function<bool(const QJsonObject&)>& cond, int ms = 30000);
    // Online as a callee: its socket open and hello sent, and `server` has read
    // that hello (a call to it before then is refused as offline).
    bool waitOnline(TestServerFixture& server, int ms = 30000);
    void kill();
    void terminate();

    QList<QJsonObject> events();
    QList<QJsonObject> eventsNamed(const QString& ev);
    int eventCount() { return int(events().size()); }
    bool logged(const QString& part);
    QString home() const { return home_.path(); }
    QString logPath() const;
    bool running() const { return proc_.state() != QProcess::NotRunning; }

private:
    void read();

    QString id_;
    QString role_;
    QString display_;
    QTemporaryDir home_;
    QProcess proc_;
    QByteArray partial_;
    QList<QJsonObject> events_;
};

}  // namespace vexora::test
