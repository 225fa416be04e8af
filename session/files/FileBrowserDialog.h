#pragma once

#include "core/transfer/FilePlacement.h"
#include "core/transfer/FileReceiver.h"
#include "session/files/BrowserMenu.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QModelIndex>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <optional>

class QFileSystemModel;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeView;
class QTreeWidget;
class QTreeWidgetItem;

class QVBoxLayout;

namespace vexora {

class DownloadRows;
class FileSender;
class LocalFileModel;
class Signaling;

// The controller's two-pane file manager for one remote computer: the local
// file system on the left, a folder of the remote computer on the right (listed
// by its session hub on request), and a table of uploads and downloads below.
// Mode 1 is a remote-run picker: the remote pane alone, whose button runs the
// selected file.
//
// It speaks only through signalling ("fs_list", "fs_get", "fs_mkdir",
// "fs_rename", "fs_delete", "exec_req") and reads the listings of its own peer.
// Uploads go through its own FileSender, one at a time, each in its own row;
// downloads are received by the hub's FileReceiver, with which each request is
// registered before it is sent. Closing the dialog cancels a running upload.
//
// When its session ends (endSession) it may stay open, but it acts no more: it
// says so in its title and in a line, its questions and menus close unanswered,
// a running upload is cancelled, and whatever it would send after that is
// dropped, which the log says once.
//
// Threads: GUI thread only; the sender's reports arrive queued.
class FileBrowserDialog : public QDialog {
    Q_OBJECT
public:
    FileBrowserDialog(int mode, Signaling* sig, const QString& peerId, const QString& callId,
                      QWidget* parent = nullptr);
    ~FileBrowserDialog() override;

    // The receiver that takes the downloads (the session hub's), whose reports
    // fill the download rows; none: downloads are requested but nothing here
    // admits them.
    void setFileReceiver(FileReceiver* receiver);
    DownloadRows* downloadRows() const { return downloads_; }

    int mode() const { return mode_; }
    const QString& remotePath() const { return remotePath_; }
    const QStringList& remoteHistory() const { return remoteHistory_; }
    const QStringList& localHistory() const { return localHistory_; }
    QTreeView* localView() const { return localView_; }
    QTreeWidget* remoteTree() const { return remoteTree_; }
    // Under the remote list: how many entries the agent could not show.
    QLabel* remoteNote() const { return remoteNote_; }
    QTreeWidget* transferTree() const { return transferTree_; }
    QLineEdit* localPathEdit() const { return localPathEdit_; }
    QLineEdit* remotePathEdit() const { return remotePathEdit_; }
    FileSender* sender() const { return sender_; }

    // The entry's remote path: its name alone at the top level, else joined to
    // the current remote folder.
    QString remotePathOf(const QString& name) const;

    // Uploads the local file `path` into the current remote folder as "↑ 发送"
    // does, in a row of its own; false when an upload is running or `path` is
    // no file.
    bool sendFile(const QString& path);

    bool sessionEnded() const { return ended_; }
    // The transfers that have not ended, as the operator would name them
    // ("上传「a.bin」"), for what ends them to say which.
    QStringList unfinishedTransfers() const;

signals:
    void logLine(QString line);

public slots:
    void endSession();
    void onSendSelected();
    void onDownloadSelected();
    void onRefreshRemote();
    void onLocalUp();
    void onLocalBack();
    void onRemoteUp();
    void onRemoteBack();
    void onLocalDoubleClicked(QModelIndex idx);
    void onRemoteDoubleClicked(QTreeWidgetItem* it, int col);
    void onLocalContextMenu(QPoint pos);
    void onRemoteContextMenu(QPoint pos);
    void onSignalingMessage(QString type, QJsonObject payload);
    void onSendProgress(QString name, qulonglong sent, qulonglong total, bool done, int channel);

private:
    QPushButton* makeButton(const QString& text, QWidget* parent);
    // The frame both panes share: title, then back, up, refresh, the path
    // field and the pane's action button in one row.
    struct PaneFrame {
        QWidget* pane;
        QVBoxLayout* layout;
        QPushButton* back;
        QPushButton* up;
        QPushButton* refresh;
        QLineEdit* path;
        QPushButton* action;
    };
    PaneFrame buildPaneFrame(const QString& title, const QString& actionText);
    QWidget* buildLocalPane();
    QWidget* buildRemotePane();
    void buildTransferTable();
    void navigateLocal(const QString& path);
    void showLocal(const QString& path);
    // Reads the local folder afresh: the platform's model keeps the sizes and
    // times that it first read and follows only files coming and going.
    void refreshLocal();
    void navigateRemote(const QString& path);
    QTreeWidgetItem* addTransferRow(const QString& name, const QString& sourceFolder,
                                    const QString& destinationFolder, quint64 size,
                                    const QString& status);
    // What a remote menu entry acts on, taken before the menu opens: a listing
    // that arrives while the menu or a later question is open replaces the
    // rows and may change the current folder.
    struct RemoteTarget {
        QString folder;  // the remote folder listed when the menu opened
        QString name;    // the row under the pointer; empty: none
        bool isFolder = false;
        QStringList selected;  // the selected rows' names, the first selected first
    };
    static QString joinRemote(const QString& folder, const QString& name);
    // Refused at once (a name that is no file name, a folder of that name in
    // the home folder), asked first (see downloadQuestion), or started.
    void requestDownload(const QString& folder, const QString& name, bool isFolder);
    // What the operator is asked before a download replaces a file, puts a
    // hidden one into the home folder, adds a twin of a file there that looks
    // the same, or saves a name with blanks at its edges; empty: nothing.
    static QString downloadQuestion(const QString& name, bool exists);
    // `replaceable`: the entry there that the operator agreed to replace; the
    // download replaces no other.
    void startDownload(const QString& folder, const QString& name,
                       const std::optional<FilePlacement::Entry>& replaceable);
    void runRemoteSelected();
    void runRemote(const QString& path);
    void send(const QString& type, QJsonObject payload);
    // True when the session ended: the request of `type` is dropped (said once).
    bool dropAfterEnd(const QString& type);
    void refreshSoon();
    void askRemoteFolder(const QString& folder);
    void askRemoteRename(const RemoteTarget& target);
    void askRemoteDelete(const RemoteTarget& target);
    void onRemoteChoice(const RemoteTarget& target, BrowserMenu::Choice chosen);
    void onLocalChoice(const QString& path, BrowserMenu::Choice chosen);

    QPointer<Signaling> sig_;  // not owned; may go before the dialog
    QString peerId_;
    QString callId_;
    int mode_;
    QTreeView* localView_ = nullptr;
    LocalFileModel* localModel_ = nullptr;
    QTreeWidget* remoteTree_ = nullptr;
    QLabel* remoteNote_ = nullptr;  // hidden while the listing shows everything
    QLineEdit* localPathEdit_ = nullptr;
    QLineEdit* remotePathEdit_ = nullptr;
    QTreeWidget* transferTree_ = nullptr;  // null in mode 1
    QString remotePath_;
    QStringList localHistory_;
    QStringList remoteHistory_;
    QElapsedTimer startTime_;               // when the newest row was added
    FileSender* sender_ = nullptr;          // Qt child; null in mode 1
    QTreeWidgetItem* uploadRow_ = nullptr;  // the row of the running or last upload
    // The row of the upload that ended last: the receiver may still report that
    // it could not keep the file.
    QTreeWidgetItem* endedUploadRow_ = nullptr;
    QElapsedTimer uploadStart_;
    bool uploadOk_ = false;          // the outcome of the last finished upload
    bool uploadConfirming_ = false;  // the upload waits for the peer's word that it saved the file
    QPointer<FileReceiver> receiver_;
    DownloadRows* downloads_ = nullptr;  // Qt child; null in mode 1
    // Listings asked for and not yet answered: only an answer is shown, never a
    // listing that the peer sends unasked.
    int listingsAsked_ = 0;
    bool ended_ = false;
    bool droppedLogged_ = false;
};

}  // namespace vexora
