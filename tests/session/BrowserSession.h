#pragma once

#include "session/FileBrowserDialog.h"
#include "tests/session/HubTestEnv.h"
#include "tests/session/SessionPeerProcess.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>

namespace vexora::test {

inline constexpr int kBrowserWaitMs = 60000;

QByteArray sha256Of(const QString& path);
// A file of `size` bytes of a pattern that depends on the size.
bool writePatternFile(const QString& path, qint64 size);

// A file-only session for the browser suites: an agent process with its own
// home folder, a controller in this process that calls it in mode "file", and
// the browser that the call opens, shown and listing the remote top level.
class BrowserSession : public QObject {
    Q_OBJECT
public:
    explicit BrowserSession(HubTestEnv& env) : env_(env) {}

    // Empty when ready; else what failed.
    QString start();
    void stop();

    FileBrowserDialog* browser() const { return browser_.data(); }
    bool browserGone() const { return browser_.isNull(); }
    SessionPeerProcess& agent() { return *agent_; }
    CtlWindow& ctl() { return *ctl_; }
    QString remoteHome() const { return agent_->home(); }
    int listings() const { return listings_; }
    // Waits for the next listing that the browser shows, after `count` of them.
    bool waitListing(int count);
    // The paths of the "fs_list" requests that the controller sent.
    QStringList sentListPaths();
    // Remote top level -> home -> `sub` of home, by double-clicks.
    bool openRemoteFolder(const QString& sub);
    // Types `folder` into the local path field and waits until the pane shows it.
    bool showLocal(const QString& folder);
    // Uploads `local` into the open remote folder; the row's final status.
    QString upload(const QString& local);
    // The entries of the remote menu on row `name` (closed again unused).
    QStringList menuOf(const QString& name);
    void shot(const QString& what);

private:
    HubTestEnv& env_;
    std::unique_ptr<SessionPeerProcess> agent_;
    ProgramWindow<CtlWindow> ctl_;
    QPointer<FileBrowserDialog> browser_;
    int listings_ = 0;
    int shots_ = 0;
};

}  // namespace vexora::test
