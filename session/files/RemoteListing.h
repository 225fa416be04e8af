#pragma once

#include <QJsonObject>
#include <QString>

namespace vexora {

// One row of the file browser's remote list, read from an entry of
// "fs_list_resp". Numbers come from the peer: a size or time that is not a
// finite value of its integer range shows as an empty cell.
struct RemoteListingRow {
    QString name;
    QString size;  // empty for folders
    QString type;  // "文件夹" or "文件"
    QString time;  // "yyyy/MM/dd hh:mm" local time; empty for 0 or out of range
    bool folder = false;

    static RemoteListingRow fromEntry(const QJsonObject& entry);
    // The text of column 2 that marks a folder.
    static QString folderType();
};

}  // namespace vexora
