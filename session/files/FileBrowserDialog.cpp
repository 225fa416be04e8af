/*
 * The two-pane file browser of a session. Local files show through a LocalFileModel view; the
 * peer's files arrive as fs_list requests whose fs_list_resp fills the remote tree, with a
 * transfer table below. Uploads go through FileSender one row at a time, and downloads go through
 * fs_get, the receiver's expectation and DownloadRows. Menus and questions answer later through
 * BrowserMenu and BrowserAsk. Every request passes through send(), which adds the peer and, after
 * endSession, drops the request and logs the first drop. Mode 1 shows only the remote pane and
 * runs the chosen entry.
 */
#include "session/files/FileBrowserDialog.h"

#include "core/Signaling.h"
#include "core/transfer/FileReceiver.h"
#include "core/transfer/FileSender.h"
#include "session/files/BrowserAsk.h"
#include "session/files/BrowserMenu.h"
#include "session/files/DownloadName.h"
#include "session/files/DownloadRows.h"
#include "session/files/FormatByteSize.h"
#include "session/files/LocalFileActions.h"
#include "session/files/LocalFileModel.h"
#include "session/files/RemoteListing.h"
#include "session/files/TransferRow.h"
#include "widgets/OutsideText.h"
#include "widgets/WidgetFont.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <utility>

#include <fcntl.h>

namespace vexora {
namespace {

// Style sheets for the pane buttons; kPrimaryStyle takes its horizontal padding in pixels as %1.
const char* const kPlainStyle =
    "QPushButton { background: #F8FAFC; border: 1px solid #E2E8F0; border-radius: 6px; "
    "padding: 4px 10px; }QPushButton:hover { background: #EEF2FF; color: #6366F1; border: 1px "
    "solid #6366F1; }";
const char* const kPrimaryStyle =
    "QPushButton { background: #6366F1; color: white; border: 1px solid #6366F1; "
    "border-radius: 6px; padding: 4px %1px; font-weight: 600; }QPushButton:hover { background: "
    "#767CFF; }";
// The wait in refreshSoon between a change request and the re-listing that follows it.
constexpr int kRefreshDelayMs = 300;

QLabel* paneTitle(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    setWidgetFont(label, 11, QFont::DemiBold);
    return label;
}

// Sizes sections from the first column on; columns past the list keep their default width.
void setWidths(QHeaderView* header, std::initializer_list<int> widths) {
    int column = 0;
    for (int w : widths)
        header->resizeSection(column++, w);
}

// The entry's name as the peer listed it (the first column shows it with its
// direction controls made visible).
QString remoteName(const QTreeWidgetItem* item) {
    // UserRole holds the raw name set by onSignalingMessage; a row without it falls back to its
    // shown text.
    const QVariant name = item->data(0, Qt::UserRole);
    return name.isValid() ? name.toString() : item->text(0);
}

bool isFolderRow(const QTreeWidgetItem* item) {
    // A null item counts as no folder; otherwise the type column is compared with the listing's
    // folder label.
    return item && item->text(2) == RemoteListingRow::folderType();
}

}  // namespace

FileBrowserDialog::FileBrowserDialog(int mode, Signaling* sig, const QString& peerId,
                                     const QString& callId, QWidget* parent)
    : QDialog(parent), sig_(sig), peerId_(peerId), callId_(callId), mode_(mode) {
    // Mode 1 builds only the remote pane, with a run button; any other mode adds the local pane,
    // the transfer table, uploads and downloads.
    setWindowTitle(mode == 1 ? QStringLiteral("远端运行 — ") + peerId
                             : QStringLiteral("文件传输 — 已连接 ") + peerId);
    resize(mode == 1 ? QSize(760, 560) : QSize(1200, 720));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(8, 8, 8, 8);
    root->setSpacing(6);
    auto* panes = new QHBoxLayout;
    panes->setSpacing(8);
    if (mode != 1)
        panes->addWidget(buildLocalPane(), 1);
    panes->addWidget(buildRemotePane(), 1);
    root->addLayout(panes, 3);
    if (mode != 1) {
        buildTransferTable();
        root->addWidget(transferTree_, 1);
    }
    // Listing answers arrive as signaling messages; with no Signaling the remote tree stays empty.
    if (sig_)
        connect(sig_, &Signaling::messageReceived, this, &FileBrowserDialog::onSignalingMessage);
    // Mode 1 stops here, before downloads_, sender_ and their signals are created.
    if (mode == 1) {
        navigateRemote(QString());
        return;
    }
    downloads_ = new DownloadRows(this);
    // The sender gets the signaling connection itself, and its progress reports drive the upload
    // row.
    sender_ = new FileSender(sig_, this);
    connect(sender_, &FileSender::progress, this, &FileBrowserDialog::onSendProgress);
    connect(sender_, &FileSender::finished, this,
            [this](const QString&, bool ok) {
                // Read by onSendProgress when its done report ends the row; a failure that arrives
                // after that is handled just below.
                uploadOk_ = ok;
                // A failure told after the upload's row was closed as complete.
                if (!ok && !uploadRow_ && endedUploadRow_)
                    TransferRow::fail(endedUploadRow_, TransferRow::failed(),
                                      QStringLiteral("对方未能保存文件"));
            });
    // Every byte is out: the row is not complete before the peer says it saved the file.
    connect(sender_, &FileSender::awaitingConfirmation, this, [this](const QString&) {
        // With no open upload row there is nothing to show the confirmation wait on.
        if (!uploadRow_)
            return;
        // Marks the wait, so that a done report without success can say the peer never confirmed.
        uploadConfirming_ = true;
        TransferRow::update(uploadRow_, uploadStart_, TransferRow::awaitingConfirmation(), -1,
                            FileSender::kChannelNone);
    });
    // Starts at the local home folder and asks for the remote top level, the empty path.
    navigateLocal(QDir::homePath());
    onRefreshRemote();
}

FileBrowserDialog::~FileBrowserDialog() {
    // The peer hears "file_xfer_done" ok false and drops its partial file.
    if (sender_)
        sender_->cancel();
}

void FileBrowserDialog::setFileReceiver(FileReceiver* receiver) {
    // The receiver may come after construction, so it is passed on to downloads_ when that exists,
    // which is never in mode 1.
    receiver_ = receiver;
    if (downloads_)
        downloads_->setReceiver(receiver);
}

QPushButton* FileBrowserDialog::makeButton(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setMinimumHeight(30);
    b->setMaximumHeight(32);
    b->setStyleSheet(QLatin1String(kPlainStyle));
    // Return in a path field belongs to that field: no button of the dialog
    // may take it as its default.
    b->setAutoDefault(false);
    return b;
}

FileBrowserDialog::PaneFrame FileBrowserDialog::buildPaneFrame(const QString& title,
                                                               const QString& actionText) {
    // Each pane gets a title row, then back, up, refresh, a stretching path field and the pane's
    // action button; the caller wires the buttons.
    PaneFrame f;
    f.pane = new QWidget(this);
    f.layout = new QVBoxLayout(f.pane);
    f.layout->setContentsMargins(0, 0, 0, 0);
    f.layout->setSpacing(6);
    auto* head = new QHBoxLayout;
    head->addWidget(paneTitle(title, f.pane));
    head->addStretch();
    f.layout->addLayout(head);
    auto* tools = new QHBoxLayout;
    tools->setSpacing(4);
    f.back = makeButton(QStringLiteral("← 后退"), f.pane);
    f.up = makeButton(QStringLiteral("↑ 上一层"), f.pane);
    f.refresh = makeButton(QStringLiteral("⟳ 刷新"), f.pane);
    f.path = new QLineEdit(f.pane);
    f.path->setMinimumHeight(30);
    f.action = makeButton(actionText, f.pane);
    for (QWidget* w : {static_cast<QWidget*>(f.back), static_cast<QWidget*>(f.up),
                       static_cast<QWidget*>(f.refresh)})
        tools->addWidget(w);
    tools->addWidget(f.path, 1);
    tools->addWidget(f.action);
    f.layout->addLayout(tools);
    return f;
}

QWidget* FileBrowserDialog::buildLocalPane() {
    const PaneFrame f = buildPaneFrame(QStringLiteral("💻 本机"), QStringLiteral("↑ 发送"));
    QWidget* pane = f.pane;
    QVBoxLayout* v = f.layout;
    QPushButton* back = f.back;
    QPushButton* up = f.up;
    QPushButton* refresh = f.refresh;
    localPathEdit_ = f.path;
    QPushButton* sendButton = f.action;
    sendButton->setStyleSheet(QString::fromLatin1(kPrimaryStyle).arg(12));

    localModel_ = new LocalFileModel(this);
    // The model watches home and the view is rooted at home's index, so the pane shows home before
    // navigateLocal fills the path field.
    localModel_->setRootPath(QDir::homePath());
    localView_ = new QTreeView(pane);
    localView_->setModel(localModel_);
    localView_->setRootIndex(localModel_->index(QDir::homePath()));
    localView_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    localView_->setSortingEnabled(true);
    localView_->setAlternatingRowColors(true);
    localView_->setContextMenuPolicy(Qt::CustomContextMenu);
    setWidths(localView_->header(), {280, 90, 90});
    v->addWidget(localView_, 1);

    connect(back, &QPushButton::clicked, this, &FileBrowserDialog::onLocalBack);
    connect(up, &QPushButton::clicked, this, &FileBrowserDialog::onLocalUp);
    connect(refresh, &QPushButton::clicked, this, &FileBrowserDialog::refreshLocal);
    // Return in the path field navigates there; navigateLocal ignores any text that is not an
    // existing folder.
    connect(localPathEdit_, &QLineEdit::returnPressed, this,
            [this] { navigateLocal(localPathEdit_->text()); });
    connect(sendButton, &QPushButton::clicked, this, &FileBrowserDialog::onSendSelected);
    connect(localView_, &QTreeView::doubleClicked, this, &FileBrowserDialog::onLocalDoubleClicked);
    connect(localView_, &QWidget::customContextMenuRequested, this,
            &FileBrowserDialog::onLocalContextMenu);
    return pane;
}

QWidget* FileBrowserDialog::buildRemotePane() {
    const PaneFrame f = buildPaneFrame(
        QStringLiteral("☁ 远端"), mode_ == 1 ? QStringLiteral("▶ 运行") : QStringLiteral("↓ 下载"));
    QWidget* pane = f.pane;
    QVBoxLayout* v = f.layout;
    QPushButton* back = f.back;
    QPushButton* up = f.up;
    QPushButton* refresh = f.refresh;
    remotePathEdit_ = f.path;
    remotePathEdit_->setPlaceholderText(QStringLiteral("(远端电脑)"));
    QPushButton* action = f.action;
    // Only in mode 1 is this action styled as the primary button; in the other modes the local
    // pane's send button has that style.
    if (mode_ == 1)
        action->setStyleSheet(QString::fromLatin1(kPrimaryStyle).arg(14));

    remoteTree_ = new QTreeWidget(pane);
    remoteTree_->setHeaderLabels({QStringLiteral("名称"), QStringLiteral("大小"),
                                  QStringLiteral("类型"), QStringLiteral("修改时间")});
    remoteTree_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    remoteTree_->setAlternatingRowColors(true);
    // A flat list: rows are never expanded, and folders are entered by double click or Open.
    remoteTree_->setRootIsDecorated(false);
    remoteTree_->setContextMenuPolicy(Qt::CustomContextMenu);
    setWidths(remoteTree_->header(), {280, 90, 90});
    v->addWidget(remoteTree_, 1);
    // Hidden until a listing reports entries it could not list.
    remoteNote_ = new QLabel(pane);
    remoteNote_->hide();
    v->addWidget(remoteNote_);

    connect(back, &QPushButton::clicked, this, &FileBrowserDialog::onRemoteBack);
    connect(up, &QPushButton::clicked, this, &FileBrowserDialog::onRemoteUp);
    connect(refresh, &QPushButton::clicked, this, &FileBrowserDialog::onRefreshRemote);
    connect(remotePathEdit_, &QLineEdit::returnPressed, this,
            [this] { navigateRemote(remotePathEdit_->text()); });
    // The action runs the entry in mode 1 and downloads it otherwise.
    if (mode_ == 1)
        connect(action, &QPushButton::clicked, this, &FileBrowserDialog::runRemoteSelected);
    else
        connect(action, &QPushButton::clicked, this, &FileBrowserDialog::onDownloadSelected);
    connect(remoteTree_, &QTreeWidget::itemDoubleClicked, this,
            &FileBrowserDialog::onRemoteDoubleClicked);
    connect(remoteTree_, &QWidget::customContextMenuRequested, this,
            &FileBrowserDialog::onRemoteContextMenu);
    return pane;
}

void FileBrowserDialog::buildTransferTable() {
    transferTree_ = new QTreeWidget(this);
    // DownloadRows writes the size into column 3 and reasons into column 4's tooltip, so the order
    // of these headers is relied on.
    transferTree_->setHeaderLabels({QStringLiteral("源文件"), QStringLiteral("源目录"),
                                    QStringLiteral("目标目录"), QStringLiteral("大小"),
                                    QStringLiteral("状态"), QStringLiteral("速度"),
                                    QStringLiteral("时间"), QStringLiteral("通道")});
    transferTree_->setRootIsDecorated(false);
    transferTree_->setMinimumHeight(140);
    transferTree_->setAlternatingRowColors(true);
    setWidths(transferTree_->header(), {180, 220, 220, 90, 90, 100, 70, 100});
}

QString FileBrowserDialog::joinRemote(const QString& folder, const QString& name) {
    // The remote top level is the empty path, so a name there is sent bare: joinRemote("", "a") is
    // "a", and joinRemote("/home", "a") is "/home/a".
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

QString FileBrowserDialog::remotePathOf(const QString& name) const {
    return joinRemote(remotePath_, name);
}

void FileBrowserDialog::endSession() {
    // A second call adds no second line and cancels nothing again.
    if (ended_)
        return;
    ended_ = true;
    setWindowTitle(QStringLiteral("文件传输 — 会话已结束 ") + peerId_);
    auto* line = new QLabel(
        QStringLiteral("⌛ 与 %1 的会话已结束：此窗口不再向远端发送任何请求。").arg(peerId_), this);
    line->setTextFormat(Qt::PlainText);
    line->setObjectName(QStringLiteral("sessionEndedLine"));
    line->setStyleSheet(QStringLiteral("color: #B45309; font-weight: 600;"));
    // Inserted above the panes as the layout's first widget.
    if (auto* root = qobject_cast<QVBoxLayout*>(layout()))
        root->insertWidget(0, line);
    line->show();
    // Open questions and menus are closed unanswered, so none of their callbacks runs after the
    // end.
    BrowserAsk::closeOpen(this);
    // The peer hears "file_xfer_done" ok false for the call that just ended.
    if (sender_)
        sender_->cancel();
}

bool FileBrowserDialog::dropAfterEnd(const QString& type) {
    if (!ended_)
        return false;
    // Only the first dropped request is logged: std::exchange sets the flag and returns its old
    // value, so later drops stay quiet.
    if (!std::exchange(droppedLogged_, true))
        emit logLine(
            QStringLiteral("🚫 会话已结束，文件浏览器 (%1) 的请求未发送: %2").arg(peerId_, type));
    return true;
}

void FileBrowserDialog::send(const QString& type, QJsonObject payload) {
    // Every request goes through here, so after endSession nothing reaches the peer.
    if (!sig_ || dropAfterEnd(type))
        return;
    // "to" is added here, so callers pass only their own fields.
    payload.insert(QStringLiteral("to"), peerId_);
    sig_->send(type, payload);
}

// Scheduled with this as context, so the timer goes with the dialog; the ended_ check covers a
// session that ends in between.
void FileBrowserDialog::refreshSoon() {
    // What the operator asked for before the session ended is not followed up.
    QTimer::singleShot(kRefreshDelayMs, this, [this] {
        if (!ended_)
            onRefreshRemote();
    });
}

void FileBrowserDialog::onRefreshRemote() {
    // Checked before counting, so a dropped request leaves listingsAsked_ unchanged.
    if (!sig_ || dropAfterEnd(QStringLiteral("fs_list")))
        return;
    // Counts listings in flight; onSignalingMessage takes only as many answers as were asked for.
    ++listingsAsked_;
    send(QStringLiteral("fs_list"), {{QStringLiteral("path"), remotePath_}});
}

void FileBrowserDialog::onSignalingMessage(QString type, QJsonObject payload) {
    // Only the listing of this dialog's own peer.
    if (type != QLatin1String("fs_list_resp") ||
        payload.value(QLatin1String("from")).toString() != peerId_ || listingsAsked_ == 0)
        return;
    // Each accepted answer uses up one request. With none outstanding, the check above drops the
    // answer, so an unasked listing never repaints the tree.
    --listingsAsked_;
    // The path comes from the answer, not the request, so the shown folder follows what the peer
    // listed.
    remotePath_ = payload.value(QLatin1String("path")).toString();
    remotePathEdit_->setText(remotePath_);
    // The new rows are built into a list and added in one call once the old ones are cleared.
    remoteTree_->clear();
    QList<QTreeWidgetItem*> rows;
    for (const QJsonValue& v : payload.value(QLatin1String("entries")).toArray()) {
        const RemoteListingRow row = RemoteListingRow::fromEntry(v.toObject());
        // Direction controls in a name would reorder what the operator reads
        // ("\u202etxt.exe" as "exe.txt"): they are shown, and the name itself is
        // kept apart for every request about the row.
        const QString shown = OutsideText::controlsShown(row.name);
        auto* item = new QTreeWidgetItem(QStringList{shown, row.size, row.type, row.time});
        item->setData(0, Qt::UserRole, row.name);
        // A long name is elided in its column: the whole of it on hover, as text.
        item->setToolTip(0, OutsideText::toolTip(row.name));
        rows.append(item);
    }
    remoteTree_->addTopLevelItems(rows);
    // Names that the agent could not carry as text: the operator learns that
    // the folder holds more than the list shows.
    remoteNote_->setText(
        RemoteListingRow::unlistedNote(payload.value(QLatin1String("unlisted"))));
    // An empty note hides the label again.
    remoteNote_->setVisible(!remoteNote_->text().isEmpty());
}

void FileBrowserDialog::navigateRemote(const QString& path) {
    // The top level, the empty path, is never pushed onto history, and neither is a reload of the
    // same path.
    if (!remotePath_.isEmpty() && remotePath_ != path)
        remoteHistory_.append(remotePath_);
    remotePath_ = path;
    onRefreshRemote();
}

void FileBrowserDialog::onRemoteBack() {
    if (remoteHistory_.isEmpty())
        return;
    // Back sets the path without navigateRemote, so history shrinks instead of growing.
    remotePath_ = remoteHistory_.takeLast();
    onRefreshRemote();
}

void FileBrowserDialog::onRemoteUp() {
    const qsizetype slash = remotePath_.lastIndexOf(QLatin1Char('/'));
    // slash < 1 covers both no slash and a path such as "/usr": each goes to the top level.
    // "/home/a" goes to "/home".
    navigateRemote(slash < 1 ? QString() : remotePath_.left(slash));
}

void FileBrowserDialog::onRemoteDoubleClicked(QTreeWidgetItem* it, int) {
    // Only folder rows open; a double click on a file does nothing here.
    if (isFolderRow(it))
        navigateRemote(remotePathOf(remoteName(it)));
}

void FileBrowserDialog::navigateLocal(const QString& path) {
    // An empty path means home; a path that is not an existing folder changes nothing.
    const QString target = path.isEmpty() ? QDir::homePath() : path;
    if (!QFileInfo(target).isDir())
        return;
    // History stores the previous path field text, skipping an empty field (the first call) and a
    // reload of the same folder.
    if (!localPathEdit_->text().isEmpty() && localPathEdit_->text() != target)
        localHistory_.append(localPathEdit_->text());
    showLocal(target);
}

void FileBrowserDialog::showLocal(const QString& path) {
    // Updates the field, the model and the view together without touching history, which lets back
    // return through it.
    localPathEdit_->setText(path);
    localModel_->setRootPath(path);
    localView_->setRootIndex(localModel_->index(path));
}

void FileBrowserDialog::refreshLocal() {
    // Rebuilds the model from scratch at the shown folder and keeps the header's saved state, so
    // column widths survive the swap.
    const QString shown = localModel_->rootPath();
    const QByteArray columns = localView_->header()->saveState();
    LocalFileModel* old = localModel_;
    QItemSelectionModel* oldSelection = localView_->selectionModel();
    localModel_ = new LocalFileModel(this);
    localModel_->setRootPath(shown);
    localView_->setModel(localModel_);
    localView_->setRootIndex(localModel_->index(shown));
    localView_->header()->restoreState(columns);
    // The view leaves the old selection model to its owner.
    delete oldSelection;
    old->deleteLater();
    // The path field is unchanged, so this adds no history and only re-roots the view, or does
    // nothing if the folder is gone.
    navigateLocal(localPathEdit_->text());
}

// Back goes through showLocal, so returning adds nothing to history.
void FileBrowserDialog::onLocalBack() {
    if (!localHistory_.isEmpty())
        showLocal(localHistory_.takeLast());
}

void FileBrowserDialog::onLocalUp() {
    QDir dir(localPathEdit_->text());
    // cdUp fails at the root, and the pane then stays where it is.
    if (dir.cdUp())
        navigateLocal(dir.absolutePath());
}

void FileBrowserDialog::onLocalDoubleClicked(QModelIndex idx) {
    if (idx.isValid() && localModel_->isDir(idx))
        navigateLocal(localModel_->filePath(idx));
}

void FileBrowserDialog::onSendSelected() {
    // One upload at a time: while uploadRow_ is set, the button does nothing.
    if (!sender_ || uploadRow_ || !localView_->selectionModel())
        return;
    const QModelIndexList rows = localView_->selectionModel()->selectedRows();
    // Only the first selected row is sent, whatever else is selected.
    if (!rows.isEmpty())
        sendFile(localModel_->filePath(rows.first()));
}

bool FileBrowserDialog::sendFile(const QString& path) {
    if (!sender_ || uploadRow_ || dropAfterEnd(QStringLiteral("file_xfer_start")))
        return false;
    const QFileInfo fi(path);
    // Folders and an empty path are not sent, and no row is added for them.
    if (path.isEmpty() || fi.isDir())
        return false;
    // The top level, the empty path, is shown with a placeholder instead of an empty folder name.
    uploadRow_ = addTransferRow(fi.fileName(), fi.absolutePath(),
                                remotePath_.isEmpty() ? QStringLiteral("(远端默认)") : remotePath_,
                                quint64(fi.size()), QStringLiteral("发送中"));
    uploadStart_.start();
    startTime_.start();
    // Reset for each upload, so a previous upload's outcome cannot end this row and a late failure
    // cannot reach an older row.
    uploadOk_ = false;
    endedUploadRow_ = nullptr;
    // The remote folder at start time is the destination; navigating later does not change it.
    if (!sender_->start(path, peerId_, callId_, remotePath_)) {
        // Nothing will report on it: the row ends here.
        TransferRow::fail(uploadRow_, TransferRow::failed(), QStringLiteral("无法读取本机文件"));
        uploadRow_ = nullptr;
    }
    // True once a row was made, even one that failed at once.
    return true;
}

QStringList FileBrowserDialog::unfinishedTransfers() const {
    QStringList out;
    // The upload is named by its row's first column, the local file name.
    if (uploadRow_)
        out << QStringLiteral("上传「%1」").arg(uploadRow_->text(0));
    if (downloads_) {
        // Peer-given names are shown with their direction controls visible, as in the remote list.
        for (const QString& name : downloads_->unfinished())
            out << QStringLiteral("下载「%1」").arg(OutsideText::controlsShown(name));
    }
    return out;
}

void FileBrowserDialog::onDownloadSelected() {
    const QList<QTreeWidgetItem*> selected = remoteTree_->selectedItems();
    // Only the first selected row is downloaded, under its raw name, not its shown one.
    if (!selected.isEmpty())
        requestDownload(remotePath_, remoteName(selected.first()), isFolderRow(selected.first()));
}

void FileBrowserDialog::requestDownload(const QString& folder, const QString& name, bool isFolder) {
    const QString home = QDir::homePath();
    // A download always lands in the local home folder, under the entry's own name.
    const QString target = home + QLatin1Char('/') + name;
    // The file is saved under the name shown, or not at all: the receiving side
    // keeps only what follows a name's last separator.
    QString problem = isFolder ? QStringLiteral("文件夹不能下载") : DownloadName::problem(name);
    // A folder or a name that is not a plain file name is refused with the rule appended; a plain
    // name is still refused when a real folder, not a symlink to one, sits at the target.
    if (!problem.isEmpty()) {
        problem += QStringLiteral("：未下载（只下载名称就是文件名的文件）");
    } else if (const QFileInfo local(target); local.isDir() && !local.isSymLink()) {
        // Nothing could replace a folder: said before anything is asked.
        problem = QStringLiteral("本机主目录中有同名的文件夹「%1」：未下载").arg(name);
    }
    if (!problem.isEmpty()) {
        // A refused request still gets a row, ended at once, so the operator sees why; its size is
        // 0 because nothing was asked for.
        if (QTreeWidgetItem* row = addTransferRow(name, folder, home, 0, QString()))
            TransferRow::fail(row, QStringLiteral("✗ 已拒绝"), problem);
        startTime_.start();
        return;
    }
    // The entry that the operator is asked about is the only one that the
    // download may replace: one that took its place since stays.
    const std::optional<FilePlacement::Entry> there =
        FilePlacement::entryOf(AT_FDCWD, QFile::encodeName(target));
    // there records what entryOf found at the target before anything is asked, or nullopt when
    // nothing was there.
    const QString question = downloadQuestion(name, there.has_value());
    if (question.isEmpty()) {
        startDownload(folder, name, std::nullopt);
        return;
    }
    // The answer may come much later and carries the entry captured before asking, not a fresh
    // look.
    BrowserAsk::yesNo(this, QStringLiteral("下载到本机"), question,
                      [this, folder, name, there] { startDownload(folder, name, there); });
}

QString FileBrowserDialog::downloadQuestion(const QString& name, bool exists) {
    const QString home = QDir::homePath();
    // The twin is looked for in home, where the download lands.
    const QString twin = DownloadName::twinIn(home, name);
    const bool hidden = DownloadName::hidden(name);
    const bool blank = DownloadName::blankAtEdge(name);
    // Asks only when something needs saying: an existing file, a hidden name, a look-alike twin or
    // blank edges.
    if (!exists && !hidden && twin.isEmpty() && !blank)
        return {};
    // For a name "a " with nothing at the target, the question is the save line, then the blank
    // line, then the closing question.
    QString question =
        exists ? QStringLiteral("本机主目录中已有「%1」。下载的文件将替换它。").arg(name)
               : QStringLiteral("「%1」将保存到本机主目录。").arg(name);
    if (!twin.isEmpty())
        question +=
            QStringLiteral("\n主目录中已有看起来相同的「%1」（字符的编码不同），两者将并存。")
                .arg(twin);
    if (blank)
        question += QStringLiteral("\n这个名称的开头或结尾是空白，或全是空白。");
    if (hidden)
        question += QStringLiteral("\n以“.”开头的是隐藏文件，在主目录里常是本机程序的设置。");
    return question + QStringLiteral("\n确定下载吗？");
}

void FileBrowserDialog::startDownload(const QString& folder, const QString& name,
                                      const std::optional<FilePlacement::Entry>& replaceable) {
    // Checked before the receiver is told anything, so an ended session registers no expectation.
    if (dropAfterEnd(QStringLiteral("fs_get")))
        return;
    const QString home = QDir::homePath();
    // The remote path joins the folder from the menu or the current folder with the raw name;
    // without a receiver the expectation is 0.
    const QString src = joinRemote(folder, name);
    // Registered first: the answer may come before send() returns to the loop.
    const quint64 expectation =
        receiver_ ? receiver_->expectTransfer(peerId_, src, home, replaceable) : 0;
    // Named for its call: the agent refuses a request of a call that has ended.
    send(QStringLiteral("fs_get"), {{QStringLiteral("call_id"), callId_},
                                    {QStringLiteral("src_path"), src},
                                    {QStringLiteral("dest_dir"), home}});
    QTreeWidgetItem* row = addTransferRow(name, folder, home, 0, QStringLiteral("请求中"));
    startTime_.start();
    // Without a row or without downloads_ nothing would ever end the expectation, so it is dropped
    // here.
    if (row && downloads_)
        downloads_->track(row, name, expectation);
    else if (receiver_)
        receiver_->dropExpectation(expectation);
}

QTreeWidgetItem* FileBrowserDialog::addTransferRow(const QString& name, const QString& sourceFolder,
                                                   const QString& destinationFolder, quint64 size,
                                                   const QString& status) {
    // transferTree_ is built only outside mode 1.
    return TransferRow::add(transferTree_, name, sourceFolder, destinationFolder, size, status);
}

void FileBrowserDialog::onSendProgress(QString, qulonglong sent, qulonglong total, bool done,
                                       int channel) {
    if (!uploadRow_)
        return;
    // Speed is measured from when the upload's row began.
    const qint64 speed = TransferRow::speed(sent, uploadStart_);
    if (!done) {
        TransferRow::update(uploadRow_, uploadStart_, TransferRow::percent(sent, total), speed,
                            channel);
    } else {
        // The outcome is uploadOk_ as set by finished; if finished has not come yet, it is still
        // false from sendFile.
        TransferRow::end(uploadRow_, uploadStart_, uploadOk_, speed, channel);
        // A failure during the wait for the peer's confirmation gets its own reason in place of
        // the generic one.
        if (!uploadOk_ && uploadConfirming_)
            TransferRow::fail(uploadRow_, TransferRow::failed(),
                              QStringLiteral("对方未确认已保存文件"));
        uploadConfirming_ = false;
        // Kept so that a failure that finished reports after this can still mark the row.
        endedUploadRow_ = uploadRow_;
        uploadRow_ = nullptr;
        // A finished upload re-lists the remote folder unless the session has ended.
        if (!ended_)
            onRefreshRemote();
    }
}

void FileBrowserDialog::runRemote(const QString& path) {
    // The path goes to the remote shell as one word, whatever it holds.
    QString quoted = path;
    // Each ' becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s' once wrapped.
    quoted.replace(QLatin1String("'"), QLatin1String("'\\''"));
    send(QStringLiteral("exec_req"),
         {{QStringLiteral("call_id"), callId_},
          {QStringLiteral("cmd"), QLatin1Char('\'') + quoted + QLatin1Char('\'')}});
}

void FileBrowserDialog::runRemoteSelected() {
    const QList<QTreeWidgetItem*> selected = remoteTree_->selectedItems();
    if (selected.isEmpty())
        return;
    runRemote(remotePathOf(remoteName(selected.first())));
    // The dialog closes once the entry has been sent to run.
    accept();
}

void FileBrowserDialog::onRemoteContextMenu(QPoint pos) {
    RemoteTarget t;
    t.folder = remotePath_;
    // A click on empty space leaves name empty, so the menu offers only the folder-wide entries.
    if (const QTreeWidgetItem* item = remoteTree_->itemAt(pos)) {
        t.name = remoteName(item);
        t.isFolder = isFolderRow(item);
    }
    const QList<QTreeWidgetItem*> selected = remoteTree_->selectedItems();
    // The selection is captured now, so a delete acts on the rows selected when the menu opened.
    for (const QTreeWidgetItem* row : selected)
        t.selected << remoteName(row);
    const bool item = !t.name.isEmpty();
    // The top level lists "/" and the home folder: they are never removed or renamed.
    BrowserMenu::remote(this, remoteTree_->viewport()->mapToGlobal(pos), item, t.isFolder,
                        !t.folder.isEmpty(),
                        [this, t](BrowserMenu::Choice chosen) { onRemoteChoice(t, chosen); });
}

void FileBrowserDialog::onRemoteChoice(const RemoteTarget& t, BrowserMenu::Choice chosen) {
    switch (chosen) {
        case BrowserMenu::Choice::Open:
            // Opens inside the folder captured when the menu opened, not the current one.
            navigateRemote(joinRemote(t.folder, t.name));
            break;
        case BrowserMenu::Choice::Download:
            // The row that the menu was opened on, whatever else is selected.
            if (!t.name.isEmpty())
                requestDownload(t.folder, t.name, t.isFolder);
            break;
        case BrowserMenu::Choice::Run:
            runRemote(joinRemote(t.folder, t.name));
            break;
        case BrowserMenu::Choice::NewFolder:
            askRemoteFolder(t.folder);
            break;
        case BrowserMenu::Choice::Rename:
            askRemoteRename(t);
            break;
        case BrowserMenu::Choice::Delete:
            askRemoteDelete(t);
            break;
        case BrowserMenu::Choice::Refresh:
            onRefreshRemote();
            break;
        default:
            break;
    }
}

void FileBrowserDialog::askRemoteFolder(const QString& folder) {
    BrowserAsk::text(this, QStringLiteral("新建远端文件夹"), QStringLiteral("名称："),
                     QStringLiteral("新建文件夹"), [this, folder](const QString& name) {
                         // The folder is the one the menu opened on, captured by the lambda.
                         send(QStringLiteral("fs_mkdir"),
                              {{QStringLiteral("call_id"), callId_},
                               {QStringLiteral("path"), joinRemote(folder, name)}});
                         refreshSoon();
                     });
}

void FileBrowserDialog::askRemoteRename(const RemoteTarget& t) {
    BrowserAsk::text(this, QStringLiteral("重命名远端"), QStringLiteral("新名称："), t.name,
                     [this, t](const QString& name) {
                         // An unchanged name sends nothing.
                         if (name == t.name)
                             return;
                         send(QStringLiteral("fs_rename"),
                              {{QStringLiteral("call_id"), callId_},
                               {QStringLiteral("old_path"), joinRemote(t.folder, t.name)},
                               {QStringLiteral("new_path"), joinRemote(t.folder, name)}});
                         refreshSoon();
                     });
}

void FileBrowserDialog::askRemoteDelete(const RemoteTarget& t) {
    QJsonArray paths;
    for (const QString& selected : t.selected)
        paths.append(joinRemote(t.folder, selected));
    // With nothing selected, the row under the pointer is deleted; a selection takes its place
    // otherwise.
    if (paths.isEmpty())
        paths.append(joinRemote(t.folder, t.name));
    // The question names what goes: the item, or how many when several are selected.
    const QString question = paths.size() == 1
                                 ? QStringLiteral("确定删除远端「") + t.name + QStringLiteral("」?")
                                 : QStringLiteral("确定删除远端选中的 %1 项?").arg(paths.size());
    BrowserAsk::yesNo(this, QStringLiteral("删除远端"), question, [this, paths] {
        send(QStringLiteral("fs_delete"),
             {{QStringLiteral("call_id"), callId_}, {QStringLiteral("paths"), paths}});
        refreshSoon();
    });
}

void FileBrowserDialog::onLocalContextMenu(QPoint pos) {
    const QModelIndex idx = localView_->indexAt(pos);
    // An empty path means the menu opened on empty space, and only the folder-wide entries are
    // offered.
    const QString path = idx.isValid() ? localModel_->filePath(idx) : QString();
    const bool folder = !path.isEmpty() && QFileInfo(path).isDir();
    BrowserMenu::local(this, localView_->viewport()->mapToGlobal(pos), !path.isEmpty(), folder,
                       [this, path](BrowserMenu::Choice chosen) { onLocalChoice(path, chosen); });
}

void FileBrowserDialog::onLocalChoice(const QString& path, BrowserMenu::Choice chosen) {
    const QString current = localPathEdit_->text();
    // Every local action, whether it succeeded or not, re-lists the pane; a failure text goes to
    // the log first.
    const LocalFileActions::Done refresh = [this](const QString& failure) {
        if (!failure.isEmpty())
            emit logLine(failure);
        refreshLocal();
    };
    // NewFolder uses the path field's folder; the other choices use the row under the pointer.
    if (chosen == BrowserMenu::Choice::Open)
        navigateLocal(path);
    else if (chosen == BrowserMenu::Choice::OpenFolder)
        navigateLocal(QFileInfo(path).absolutePath());
    else if (chosen == BrowserMenu::Choice::Send)
        sendFile(path);  // the row that the menu was opened on, not the first selected
    else if (chosen == BrowserMenu::Choice::NewFolder)
        LocalFileActions::askNewFolder(this, current, refresh);
    else if (chosen == BrowserMenu::Choice::Rename)
        LocalFileActions::askRename(this, path, refresh);
    else if (chosen == BrowserMenu::Choice::Delete)
        LocalFileActions::askDelete(this, path, refresh);
    else if (chosen == BrowserMenu::Choice::Refresh)
        refreshLocal();
}

}  // namespace vexora
