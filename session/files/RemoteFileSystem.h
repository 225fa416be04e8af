#pragma once

#include <QJsonArray>
#include <QString>

namespace vexora {

// The agent's side of the remote file browser: listings and the changes that a
// controller asks for, on paths as they arrive over signalling. Stateless; the
// GUI thread calls it.
//
// Only absolute paths are served (an empty listing path stands for the top
// level). Each path is made canonical (RemotePath) before it is checked or
// acted on, so "/", the home folder and the folders above it are never removed
// or renamed, whatever the spelling. A link is removed as a link, never
// through it, and never written through by a rename.
class RemoteFileSystem {
public:
    enum class Result { Done, Failed, Relative, Protected };

    // Backslashes become slashes, doubled slashes one, and a trailing slash
    // goes (except for "/"): the form that a listing echoes back.
    static QString normalise(QString path);
    static bool isAbsolute(const QString& normalised);
    // Whether removing or renaming what `named` names would take "/" or the
    // home folder with it (also true when it has no canonical form).
    static bool isProtected(const QString& named);

    // The entries of "fs_list_resp" for a normalised path: the top level for
    // "", else the folder's entries, folders first in name order, hidden ones
    // included. Empty for a missing, unreadable or relative folder.
    static QJsonArray list(const QString& normalised);
    static QJsonObject entry(const QString& name, bool dir, qint64 size, qint64 mtime);

    static Result makeFolder(const QString& normalised);
    static Result remove(const QString& normalised);
    // Never onto anything that exists, a link included.
    static Result rename(const QString& oldPath, const QString& newPath);
    // Whether the size of the regular file `file` tells what reading it
    // yields: not for a file that says it is empty but holds data.
    static bool sizeIsReliable(const QString& file);
};

}  // namespace vexora
