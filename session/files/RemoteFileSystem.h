#pragma once

#include "core/UniqueFd.h"

#include <QJsonArray>
#include <QString>

namespace vexora {

// The agent's side of the remote file browser: listings and the changes that a
// controller asks for, on paths as they arrive over signalling. Stateless; the
// GUI thread calls it.
//
// Only absolute paths are served (an empty listing path stands for the top
// level). Each path is resolved once (PeerPath) and the operation acts on the
// descriptor and name that it resolved to, so "/", the home folder and the
// folders above it are never removed or renamed, whatever the spelling. A link
// is removed as a link, never through it, and never written through by a
// rename; a folder is removed by descriptor and never left through a link.
class RemoteFileSystem {
public:
    // Dots: the last name is "." or "..", which removal and renaming refuse.
    // CrossDevice: a rename onto another file system, which is refused (it
    // would be a copy, which a full disk or a failed write could cut short).
    // Unsupported: the file system offers no move that could not replace what
    // appears under the new name meanwhile (a folder where it has no
    // no-replace rename), so none is made. Unverifiable: only a hard link could
    // move it, and the file system's inode numbers cannot check one.
    enum class Result {
        Done,
        Failed,
        Relative,
        Protected,
        Dots,
        CrossDevice,
        Unsupported,
        Unverifiable
    };

    // Doubled slashes become one and a trailing slash goes (except for "/"):
    // the form that a listing echoes back. Backslashes stay: they may be part
    // of a name (PeerPath says how they are read).
    static QString normalise(QString path);
    static bool isAbsolute(const QString& normalised);
    // Whether removing or renaming what `named` names would take "/" or the
    // home folder with it (also true when it names nothing).
    static bool isProtected(const QString& named);

    // The entries of "fs_list_resp" for a normalised path: the top level for
    // "", else the folder's entries, folders first in name order, hidden ones
    // included. Empty for a missing, unreadable or relative folder. A name
    // that is not UTF-8 cannot be carried, nor named by a request: it is left
    // out and counted in `unlisted`.
    static QJsonArray list(const QString& normalised, int* unlisted = nullptr);
    static QJsonObject entry(const QString& name, bool dir, qint64 size, qint64 mtime);

    static Result makeFolder(const QString& normalised);
    static Result remove(const QString& normalised);
    // Never onto anything that exists, a link included (FilePlacement).
    static Result rename(const QString& oldPath, const QString& newPath);
    // The regular file that `named` reaches, open for reading (not valid when
    // there is none), and in `path` the path that names it after its links are
    // resolved. The sender reads this descriptor: a name swapped after the
    // check cannot send another file. `belied`: the file says it is empty but
    // holds data, so its size does not tell what reading it yields.
    static UniqueFd fileToSend(const QString& named, bool* belied, QString* path);
};

}  // namespace vexora
