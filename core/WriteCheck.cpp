#include "core/WriteCheck.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QTemporaryFile>

namespace vexora {
namespace {

// The folder itself, or the nearest of its parents that exists (a read-only
// home keeps the data folder from being made at all).
QString nearestExisting(QString dir) {
    while (!QFileInfo(dir).isDir()) {
        const QString parent = QFileInfo(dir).absolutePath();
        if (parent == dir)
            break;
        dir = parent;
    }
    return dir;
}

QString fullDisk(const QString& dir) {
    return QStringLiteral("磁盘已满(%1)").arg(dir);
}

}  // namespace

QString writeProblem(const QString& path, qint64 bytes) {
    const QFileInfo file(path);
    const QString dir = file.absolutePath();
    const QString existing = nearestExisting(dir);
    const QStorageInfo storage(existing);
    if (storage.isValid() && storage.isReadOnly())
        return QStringLiteral("文件系统只读(%1)").arg(existing);
    // Made as the settings would make it on their first write.
    if (existing != dir && !QDir().mkpath(dir))
        return QStringLiteral("无法建立文件夹 %1").arg(dir);
    if (file.exists()) {
        QFile f(path);
        if (!f.open(QIODevice::ReadWrite))
            return QStringLiteral("没有写入权限(%1 属于 %2)").arg(path, file.owner());
    }
    QTemporaryFile trial(dir + QStringLiteral("/.write-check-XXXXXX"));
    if (!trial.open()) {
        if (QStorageInfo(dir).bytesAvailable() == 0)
            return fullDisk(dir);
        return QStringLiteral("没有写入权限(%1)").arg(dir);
    }
    const QByteArray block(4096, '\0');
    bool written = true;
    for (qint64 done = 0; written && done < bytes; done += block.size())
        written = trial.write(block) == block.size();
    written = written && trial.flush();
    if (written)
        return {};
    // A write that stopped short on a folder we may write to: the space ran out,
    // unless the system says otherwise.
    const QStorageInfo after(dir);
    if (after.bytesAvailable() < bytes + block.size())
        return fullDisk(dir);
    return QStringLiteral("写入 %1 失败:%2").arg(dir, trial.errorString());
}

}  // namespace vexora
