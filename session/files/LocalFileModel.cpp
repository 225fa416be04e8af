/*
 * Rewrites the display texts of the platform file-system model's size, type and time columns, and
 * its four headers, so that the local pane reads like the remote list. Every other role, column 0
 * and any other section fall through to QFileSystemModel unchanged, so names, icons and sorting
 * stay the platform's.
 */
#include "session/files/LocalFileModel.h"

#include "session/files/FormatByteSize.h"
#include "session/files/RemoteListing.h"

#include <QDateTime>

namespace vexora {

QVariant LocalFileModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() || index.column() == 0)
        return QFileSystemModel::data(index, role);
    const bool folder = isDir(index);
    switch (index.column()) {
        case 1:
            // A negative size from the platform is clamped to 0 before the unsigned cast, so it
            // never shows as a huge number; folders get an empty cell, as in the remote list.
            return folder ? QString() : formatByteSize(quint64(qMax<qint64>(0, size(index))));
        case 2:
            return folder ? RemoteListingRow::folderType() : QStringLiteral("文件");
        case 3: {
            const QDateTime t = lastModified(index);
            return t.isValid() ? t.toString(QStringLiteral("yyyy/MM/dd hh:mm")) : QString();
        }
        default:
            return QFileSystemModel::data(index, role);
    }
}

QVariant LocalFileModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QFileSystemModel::headerData(section, orientation, role);
    switch (section) {
        case 0:
            return QStringLiteral("名称");
        case 1:
            return QStringLiteral("大小");
        case 2:
            return QStringLiteral("类型");
        case 3:
            return QStringLiteral("修改时间");
        default:
            return QFileSystemModel::headerData(section, orientation, role);
    }
}

}  // namespace vexora
