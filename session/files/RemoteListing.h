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
    // The line under the list for a listing's "unlisted" count (entries whose
    // names the agent could not carry); empty when there are none or the
    // count is no whole number of its range.
    static QString unlistedNote(const QJsonValue& count);
};

}  // namespace vexora
