#pragma once

#include "core/App.h"
#include "core/UniqueFd.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QWidget;

namespace vexora {

class FileBrowserDialog;
class FileReceiver;
class FileSender;
class SessionHub;
class Signaling;

// What a session offers besides picture and input: clipboard text in both
// directions, remote execution and the remote file system (agent only), and
// the process's one file receiver. The hub stays the one subscriber of
// signalling and hands these message types over; who is a session peer comes
// from the hub's session state.
//
// Only session peers are served, a request that names a call only for that
// peer's running call, and view-only controllers only view: their
// run requests are answered "not accepted", their listings come back empty,
// their uploads are refused, and everything else they ask is logged and
// dropped. A view-only session carries no clipboard in either direction.
// Clipboard text is never logged, only its length.
//
// Threads: GUI thread only.
class SessionServices : public QObject {
    Q_OBJECT
public:
    // `hub` is also the parent.
    SessionServices(SessionHub* hub, Signaling* sig, AppRole role);

    // The message types of the services, from the hub's dispatcher.
    static bool handles(const QString& type);
    void onMessage(const QString& type, const QJsonObject& payload);

    bool isSessionPeer(const QString& from) const;
    // `callId` is one of `from`'s own calls in the running session.
    bool isCallOf(const QString& from, const QString& callId) const;
    // A controller of the hosted session that may only view (and has no file
    // channel of its own).
    bool isViewOnly(const QString& from) const;
    void onServiceRequest(const QString& type, const QJsonObject& payload);
    void pushClipboard();

    const QString& lastClipboardText() const { return lastClipboardText_; }
    void forgetClipboardText() { lastClipboardText_.clear(); }
    FileReceiver* fileReceiver() const { return receiver_; }

    // A browser of the session's peer, set to delete itself on close and shown.
    FileBrowserDialog* openBrowser(QWidget* parent, const QString& peer, const QString& callId);
    // What the open browsers are still moving (FileBrowserDialog::unfinishedTransfers).
    QStringList unfinishedTransfers() const;

    // Files that controllers fetched ("fs_get") end as failed, each with a log
    // line saying `why`: all of them when the session ends, those of
    // controllers that are no longer session peers when one leaves. Files
    // still waiting for their turn are dropped the same way. When the session
    // ends, the receiver's requests for files not yet come end too.
    void endDownloads(const QString& why);
    void endDownloadsOfGone();

    // Files sent at once; further requests wait, up to kMaxWaitingDownloads.
    static constexpr int kMaxSendingDownloads = 3;
    static constexpr int kMaxWaitingDownloads = 64;

signals:
    void logLine(QString line);

private:
    void onClipboardText(const QJsonObject& payload);
    // The session's primary peer only views: no clipboard either way.
    bool viewOnlySession() const;
    bool refuseViewOnly(const QString& type, const QJsonObject& payload, const QString& from);
    void serveAgentRequest(const QString& type, const QJsonObject& payload, const QString& from);
    void runCommand(const QJsonObject& payload, const QString& from);
    void sendListing(const QJsonObject& payload, const QString& from, bool empty);
    void sendFile(const QJsonObject& payload, const QString& from);
    void makeFolder(const QJsonObject& payload);
    void removePaths(const QJsonObject& payload);
    void renamePath(const QJsonObject& payload);
    void reply(const QString& type, QJsonObject payload);
    void endDownload(FileSender* sender, const QString& why);
    struct WaitingDownload {
        QString controller;
        QString callId;
        // The file as checked, open: the sender reads this, not the path.
        std::shared_ptr<UniqueFd> file;
        QString name;
        QString destDir;
    };
    void startWaitingDownloads();
    void dropWaiting(const QString& why, const std::function<bool(const WaitingDownload&)>& which);

    SessionHub* hub_;          // the parent
    QPointer<Signaling> sig_;  // not owned; it goes before the hub
    AppRole role_;
    FileReceiver* receiver_;  // Qt child
    QString lastClipboardText_;
    QList<QPointer<FileBrowserDialog>> browsers_;  // opened here; gone when closed
    struct Download {
        QString controller;
        QString name;
    };
    QHash<FileSender*, Download> downloads_;  // Qt children, until they finish
    QList<WaitingDownload> waiting_;          // in the order asked
};

}  // namespace vexora
