#pragma once

#include <QJsonArray>
#include <QString>

namespace vexora {

// The agent's side of the remote file browser: listings and the changes that a
// controller asks for, on paths as they arrive over signalling. Stateless; the
// GUI thread calls it.
//
// Only absolute paths are served (an empty listing path stands for the top
// level), and "/", the home folder and the folders above it are never removed
// or renamed, judged both on the cleaned path (the path acted on) and on what
// it reaches with every link resolved. A link is removed as a link, never
// through it.
class RemoteFileSystem {
public:
    enum class Result { Done, Failed, Relative, Protected };

    // Backslashes become slashes, doubled slashes one, and a trailing slash
    // goes (except for "/").
    static QString normalise(QString path);
    static bool isAbsolute(const QString& normalised);
    // The cleaned form of an absolute path ("." and ".." resolved by name).
    static QString cleaned(const QString& normalised);
    // "/", the home folder, or a folder that holds the home folder, by name or
    // through links.
    static bool isProtected(const QString& normalised);
    // What a change of the absolute path touches: its folder with every link
    // resolved, then its last name as it is. The cleaned path when the folder
    // does not exist.
    static QString actedOn(const QString& normalised);

    // The entries of "fs_list_resp" for a normalised path: the top level for
    // "", else the folder's entries, folders first in name order, hidden ones
    // included. Empty for a missing, unreadable or relative folder.
    static QJsonArray list(const QString& normalised);
    static QJsonObject entry(const QString& name, bool dir, qint64 size, qint64 mtime);

    static Result makeFolder(const QString& normalised);
    static Result remove(const QString& normalised);
    static Result rename(const QString& oldPath, const QString& newPath);
};

}  // namespace vexora
