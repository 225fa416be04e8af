#include "session/SessionServices.h"

#include "core/LogMask.h"
#include "core/Signaling.h"
#include "core/transfer/FileReceiver.h"
#include "core/transfer/FileSender.h"
#include "session/RemoteSessionWindow.h"
#include "session/SessionHub.h"
#include "session/files/FileBrowserDialog.h"
#include "session/files/RemoteFileSystem.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QProcess>
#include <QSet>

namespace vexora {
namespace {

using Result = RemoteFileSystem::Result;

QString text(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).toString();
}

QString pathOf(const QJsonObject& o, const char* key) {
    return RemoteFileSystem::normalise(text(o, key));
}

}  // namespace

SessionServices::SessionServices(SessionHub* hub, Signaling* sig, AppRole role)
    : QObject(hub), hub_(hub), sig_(sig), role_(role), receiver_(new FileReceiver(sig, this)) {
    // The controller takes only the files that it asked for, into its own folder.
    receiver_->setRequestedOnly(role == AppRole::Controller);
    connect(receiver_, &FileReceiver::log, this, &SessionServices::logLine);
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app->clipboard(), &QClipboard::dataChanged, this, &SessionServices::pushClipboard);
    // A drop of signalling ends no download: its sender waits for the
    // reconnection within its own silence bound, which also ends it when the
    // fetching controller has gone meanwhile.
}

bool SessionServices::handles(const QString& type) {
    static const QSet<QString> types{
        QStringLiteral("clipboard_text"),  QStringLiteral("exec_req"),
        QStringLiteral("fs_list"),         QStringLiteral("fs_get"),
        QStringLiteral("fs_mkdir"),        QStringLiteral("fs_delete"),
        QStringLiteral("fs_rename"),       QStringLiteral("file_xfer_start"),
        QStringLiteral("file_xfer_chunk"), QStringLiteral("file_xfer_done"),
        QStringLiteral("exec_resp"),       QStringLiteral("fs_list_resp"),
        QStringLiteral("file_xfer_ack"),
    };
    return types.contains(type);
}

void SessionServices::onMessage(const QString& type, const QJsonObject& payload) {
    if (type == QLatin1String("clipboard_text"))
        onClipboardText(payload);
    else if (type == QLatin1String("exec_resp") || type == QLatin1String("fs_list_resp") ||
             type == QLatin1String("file_xfer_ack"))
        return;  // the browser and the file sender read their own answers
    else
        onServiceRequest(type, payload);
}

bool SessionServices::isSessionPeer(const QString& from) const {
    if (from.isEmpty())
        return false;
    if (from == hub_->peerId() && !hub_->callId().isEmpty())
        return true;
    for (const QString& controller : hub_->fileChannels()) {
        if (controller == from)
            return true;
    }
    if (RemoteSessionWindow* w = hub_->window())
        return w->hasController(from, QString());
    return false;
}

bool SessionServices::isCallOf(const QString& from, const QString& callId) const {
    if (callId == hub_->callId() && from == hub_->peerId())
        return true;
    if (hub_->fileChannels().value(callId) == from)
        return true;
    if (RemoteSessionWindow* w = hub_->window()) {
        for (const ControllerPeer& c : w->controllers()) {
            if (c.peerId == from && c.callId == callId)
                return true;
        }
    }
    return false;
}

bool SessionServices::isViewOnly(const QString& from) const {
    if (role_ != AppRole::Agent)
        return false;
    for (const QString& controller : hub_->fileChannels()) {
        if (controller == from)
            return false;
    }
    RemoteSessionWindow* w = hub_->window();
    if (!w)
        return false;
    for (const ControllerPeer& c : w->controllers()) {
        if (c.peerId == from)
            return c.viewOnly;
    }
    return false;
}

void SessionServices::onServiceRequest(const QString& type, const QJsonObject& payload) {
    const QString from = text(payload, "from");
    if (from.isEmpty())
        return;
    if (!isSessionPeer(from)) {
        if (hub_->logsParty(from))
            emit logLine(
                QStringLiteral("🚫 忽略非会话对端 %1 的 %2").arg(clippedLogText(from), type));
        if (type == QLatin1String("file_xfer_start"))
            receiver_->refuseStart(payload);
        return;
    }
    // A file request that names a call is served only for the sender's own
    // running call: one of an ended call (a browser left open) must not act in
    // the next. A run request's "call_id" is only echoed in its answer.
    const QString callId = text(payload, "call_id");
    if (type != QLatin1String("exec_req") && !callId.isEmpty() && !isCallOf(from, callId)) {
        if (type != QLatin1String("file_xfer_chunk"))
            emit logLine(QStringLiteral("🚫 忽略 %1 的 %2: 呼叫 %3 不是当前会话")
                             .arg(clippedLogText(from), type, clippedLogText(callId)));
        if (type == QLatin1String("file_xfer_start"))
            receiver_->refuseStart(payload);
        return;
    }
    if (isViewOnly(from) && refuseViewOnly(type, payload, from))
        return;
    if (type == QLatin1String("file_xfer_start"))
        receiver_->onStart(payload);
    else if (type == QLatin1String("file_xfer_chunk"))
        receiver_->onChunk(payload);
    else if (type == QLatin1String("file_xfer_done"))
        receiver_->onDone(payload);
    else if (role_ == AppRole::Agent)
        serveAgentRequest(type, payload, from);
}

bool SessionServices::refuseViewOnly(const QString& type, const QJsonObject& payload,
                                     const QString& from) {
    if (type == QLatin1String("file_xfer_chunk") || type == QLatin1String("file_xfer_done"))
        return true;  // their announcement was refused already
    emit logLine(QStringLiteral("🚫 仅查看的控制端 %1 不能使用 %2").arg(clippedLogText(from), type));
    if (type == QLatin1String("file_xfer_start")) {
        receiver_->refuseStart(payload);
    } else if (type == QLatin1String("exec_req")) {
        reply(QStringLiteral("exec_resp"), {{QStringLiteral("to"), from},
                                            {QStringLiteral("call_id"), text(payload, "call_id")},
                                            {QStringLiteral("accepted"), false},
                                            {QStringLiteral("launched"), false}});
    } else if (type == QLatin1String("fs_list")) {
        sendListing(payload, from, true);
    }
    return true;
}

void SessionServices::serveAgentRequest(const QString& type, const QJsonObject& payload,
                                        const QString& from) {
    if (type == QLatin1String("exec_req"))
        runCommand(payload, from);
    else if (type == QLatin1String("fs_list"))
        sendListing(payload, from, false);
    else if (type == QLatin1String("fs_get"))
        sendFile(payload, from);
    else if (type == QLatin1String("fs_mkdir"))
        makeFolder(payload);
    else if (type == QLatin1String("fs_delete"))
        removePaths(payload);
    else if (type == QLatin1String("fs_rename"))
        renamePath(payload);
}

void SessionServices::runCommand(const QJsonObject& payload, const QString& from) {
    const QString cmd = text(payload, "cmd");
    emit logLine(
        QStringLiteral("▶ 来自 %1 的运行请求: %2").arg(clippedLogText(from), clippedLogText(cmd)));
    const bool launched =
        QProcess::startDetached(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), cmd});
    reply(QStringLiteral("exec_resp"), {{QStringLiteral("to"), from},
                                        {QStringLiteral("call_id"), text(payload, "call_id")},
                                        {QStringLiteral("accepted"), true},
                                        {QStringLiteral("launched"), launched}});
}

void SessionServices::sendListing(const QJsonObject& payload, const QString& from, bool empty) {
    const QString path = pathOf(payload, "path");
    if (!path.isEmpty() && !RemoteFileSystem::isAbsolute(path)) {
        emit logLine(QStringLiteral("⚠ fs_list: 拒绝相对路径 ") + clippedLogText(path));
        empty = true;
    }
    int unlisted = 0;
    const QJsonArray entries = empty ? QJsonArray() : RemoteFileSystem::list(path, &unlisted);
    QJsonObject answer{{QStringLiteral("to"), from},
                       {QStringLiteral("call_id"), text(payload, "call_id")},
                       {QStringLiteral("path"), path},
                       {QStringLiteral("entries"), entries}};
    // Names that are not UTF-8 cannot be carried: the listing says how many.
    if (unlisted > 0) {
        answer.insert(QStringLiteral("unlisted"), unlisted);
        emit logLine(QStringLiteral("⚠ fs_list: %1 个名称不是 UTF-8，未列出: %2")
                         .arg(unlisted)
                         .arg(clippedLogText(path)));
    }
    reply(QStringLiteral("fs_list_resp"), answer);
}

void SessionServices::sendFile(const QJsonObject& payload, const QString& from) {
    const QString src = pathOf(payload, "src_path");
    if (!src.isEmpty() && !RemoteFileSystem::isAbsolute(src)) {
        emit logLine(QStringLiteral("⚠ fs_get: 拒绝相对路径 ") + clippedLogText(src));
        return;
    }
    // The file that opening the named path reaches, as every other request sees it.
    bool belied = false;
    QString path;
    UniqueFd file = RemoteFileSystem::fileToSend(src, &belied, &path);
    if (!file.valid()) {
        emit logLine(QStringLiteral("⚠ fs_get: 文件不存在 ") + clippedLogText(src));
        return;
    }
    // A transfer announces its size first: one that the file belies would end
    // complete with the data missing.
    if (belied) {
        emit logLine(QStringLiteral("⚠ fs_get: 文件大小不可靠，拒绝 ") + clippedLogText(src));
        return;
    }
    // Each sender has a transport with a thread and sockets of its own: a few
    // at a time, the rest wait their turn.
    if (waiting_.size() >= kMaxWaitingDownloads) {
        emit logLine(QStringLiteral("⚠ fs_get: 等待发送的文件过多，拒绝 ") + clippedLogText(src));
        return;
    }
    waiting_.append({from, text(payload, "call_id"), std::make_shared<UniqueFd>(std::move(file)),
                     QFileInfo(path).fileName(), text(payload, "dest_dir")});
    startWaitingDownloads();
}

void SessionServices::startWaitingDownloads() {
    while (downloads_.size() < kMaxSendingDownloads && !waiting_.isEmpty()) {
        const WaitingDownload w = waiting_.takeFirst();
        auto* sender = new FileSender(sig_, this);
        connect(sender, &FileSender::log, this, &SessionServices::logLine);
        connect(sender, &FileSender::progress, this,
                [this, sender](const QString&, qulonglong, qulonglong, bool done, int) {
                    if (!done)
                        return;
                    downloads_.remove(sender);
                    sender->deleteLater();
                    // Queued: not from inside the sender's own report.
                    QMetaObject::invokeMethod(this, &SessionServices::startWaitingDownloads,
                                              Qt::QueuedConnection);
                });
        // A sender that did not start never reports again.
        if (!sender->start(std::move(*w.file), w.name, w.controller, w.callId, w.destDir)) {
            sender->deleteLater();
            continue;
        }
        downloads_.insert(sender, {w.controller, w.name});
    }
}

void SessionServices::endDownloads(const QString& why) {
    // Files that this side asked for and that have not come stay out for good.
    receiver_->endExpectations(why);
    dropWaiting(why, [](const WaitingDownload&) { return true; });
    const QList<FileSender*> all = downloads_.keys();
    for (FileSender* sender : all)
        endDownload(sender, why);
}

void SessionServices::endDownloadsOfGone() {
    const QString why = QStringLiteral("控制端已离开");
    dropWaiting(why, [this](const WaitingDownload& w) { return !isSessionPeer(w.controller); });
    const QList<FileSender*> all = downloads_.keys();
    for (FileSender* sender : all) {
        if (!isSessionPeer(downloads_.value(sender).controller))
            endDownload(sender, why);
    }
}

void SessionServices::dropWaiting(const QString& why,
                                  const std::function<bool(const WaitingDownload&)>& which) {
    for (qsizetype i = waiting_.size() - 1; i >= 0; --i) {
        const WaitingDownload& w = waiting_.at(i);
        if (!which(w))
            continue;
        emit logLine(QStringLiteral("⏹ %1，不再向 %2 发送 %3")
                         .arg(why, clippedLogText(w.controller), clippedLogText(w.name)));
        waiting_.removeAt(i);
    }
}

void SessionServices::endDownload(FileSender* sender, const QString& why) {
    const Download d = downloads_.take(sender);
    emit logLine(QStringLiteral("⏹ %1，停止向 %2 发送 %3").arg(why, d.controller, d.name));
    sender->cancel();
}

void SessionServices::makeFolder(const QJsonObject& payload) {
    const QString path = pathOf(payload, "path");
    const Result r = RemoteFileSystem::makeFolder(path);
    if (r == Result::Done)
        emit logLine(QStringLiteral("📁 远端 mkdir: ") + clippedLogText(path));
    else if (r == Result::Relative)
        emit logLine(QStringLiteral("⚠ 远端 mkdir 拒绝相对路径: ") + clippedLogText(path));
    else
        emit logLine(QStringLiteral("⚠ 远端 mkdir 失败: ") + clippedLogText(path));
}

void SessionServices::removePaths(const QJsonObject& payload) {
    for (const QJsonValue& v : payload.value(QLatin1String("paths")).toArray()) {
        const QString path = RemoteFileSystem::normalise(v.toString());
        if (path.isEmpty())
            continue;
        const Result r = RemoteFileSystem::remove(path);
        if (r == Result::Done)
            emit logLine(QStringLiteral("🗑 远端 delete: ") + clippedLogText(path));
        else if (r == Result::Relative)
            emit logLine(QStringLiteral("⚠ 远端 delete 拒绝相对路径: ") + clippedLogText(path));
        else if (r == Result::Protected)
            emit logLine(QStringLiteral("⚠ 远端 delete 拒绝删除顶层目录: ") + clippedLogText(path));
        else if (r == Result::Dots)
            emit logLine(QStringLiteral("⚠ 远端 delete 拒绝删除 \".\" 或 \"..\": ") +
                         clippedLogText(path));
        else
            emit logLine(QStringLiteral("⚠ 远端 delete 失败: ") + clippedLogText(path));
    }
}

void SessionServices::renamePath(const QJsonObject& payload) {
    const QString from = pathOf(payload, "old_path");
    const QString to = pathOf(payload, "new_path");
    const Result r = RemoteFileSystem::rename(from, to);
    if (r == Result::Done)
        emit logLine(
            QStringLiteral("✎ 远端 rename: %1 → %2").arg(clippedLogText(from), clippedLogText(to)));
    else if (r == Result::Relative)
        emit logLine(QStringLiteral("⚠ 远端 rename 拒绝相对路径: %1 → %2")
                         .arg(clippedLogText(from), clippedLogText(to)));
    else if (r == Result::Protected)
        emit logLine(QStringLiteral("⚠ 远端 rename 拒绝移动顶层目录: %1 → %2")
                         .arg(clippedLogText(from), clippedLogText(to)));
    else if (r == Result::Dots)
        emit logLine(QStringLiteral("⚠ 远端 rename 拒绝 \".\" 或 \"..\": %1 → %2")
                         .arg(clippedLogText(from), clippedLogText(to)));
    else if (r == Result::CrossDevice)
        emit logLine(QStringLiteral("⚠ 远端 rename 拒绝跨文件系统移动（请复制后删除）: %1 → %2")
                         .arg(clippedLogText(from), clippedLogText(to)));
    else if (r == Result::Unsupported)
        emit logLine(
            QStringLiteral("⚠ 远端 rename 拒绝：这个文件系统不能保证不替换已有的项: %1 → %2")
                .arg(clippedLogText(from), clippedLogText(to)));
    else if (r == Result::Unverifiable)
        emit logLine(QStringLiteral("⚠ 远端 rename 拒绝：这个文件系统给同一文件的两个名称不同的 "
                                    "inode 编号，无法确认移动的是这个文件: %1 → %2")
                         .arg(clippedLogText(from), clippedLogText(to)));
    else
        emit logLine(QStringLiteral("⚠ 远端 rename 失败: %1 → %2")
                         .arg(clippedLogText(from), clippedLogText(to)));
}

void SessionServices::reply(const QString& type, QJsonObject payload) {
    if (sig_)
        sig_->send(type, payload);
}

bool SessionServices::viewOnlySession() const {
    if (role_ == AppRole::Controller)
        return hub_->mode() == QLatin1String("view");
    RemoteSessionWindow* w = hub_->window();
    return w && w->primaryViewOnly();
}

void SessionServices::pushClipboard() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    // A view-only session carries no clipboard: what the operator copies on his
    // own desktop is none of the other side's business.
    if (!app || !sig_ || !hub_->inSession())
        return;
    const QString clip = app->clipboard()->text(QClipboard::Clipboard);
    // Text that this process has just put there itself is not sent back.
    if (clip.isEmpty() || clip == lastClipboardText_)
        return;
    if (viewOnlySession()) {
        emit logLine(QStringLiteral("🚫 仅查看的会话不同步剪贴板: 本机剪贴板 (%1 字) 未推送")
                         .arg(clip.size()));
        return;
    }
    lastClipboardText_ = clip;
    sig_->send(QStringLiteral("clipboard_text"), {{QStringLiteral("to"), hub_->peerId()},
                                                  {QStringLiteral("call_id"), hub_->callId()},
                                                  {QStringLiteral("text"), clip}});
    emit logLine(QStringLiteral("📋 推送剪贴板 (%1 字)").arg(clip.size()));
}

void SessionServices::onClipboardText(const QJsonObject& payload) {
    const QString from = text(payload, "from");
    if (!isSessionPeer(from))
        return;
    const QString clip = text(payload, "text");
    if (isViewOnly(from)) {
        emit logLine(QStringLiteral("🚫 仅查看的控制端 %1 的剪贴板 (%2 字) 未应用")
                         .arg(clippedLogText(from))
                         .arg(clip.size()));
        return;
    }
    // Nor does the agent of a view-only session write into the operator's clipboard.
    if (role_ == AppRole::Controller && viewOnlySession()) {
        emit logLine(QStringLiteral("🚫 仅查看的会话不同步剪贴板: %1 的剪贴板 (%2 字) 未应用")
                         .arg(clippedLogText(from))
                         .arg(clip.size()));
        return;
    }
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (clip.isEmpty() || !app)
        return;
    lastClipboardText_ = clip;
    app->clipboard()->setText(clip, QClipboard::Clipboard);
}

FileBrowserDialog* SessionServices::openBrowser(QWidget* parent, const QString& peer,
                                                const QString& callId) {
    auto* dialog = new FileBrowserDialog(0, sig_, peer, callId, parent);
    dialog->setFileReceiver(receiver_);
    connect(dialog, &FileBrowserDialog::logLine, this, &SessionServices::logLine);
    // Opened for the current session: its end is this browser's end.
    connect(hub_, &SessionHub::sessionEnded, dialog, &FileBrowserDialog::endSession);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    browsers_.removeAll(nullptr);
    browsers_.append(dialog);
    return dialog;
}

QStringList SessionServices::unfinishedTransfers() const {
    QStringList out;
    for (const QPointer<FileBrowserDialog>& b : browsers_) {
        if (b)
            out << b->unfinishedTransfers();
    }
    return out;
}

}  // namespace vexora
