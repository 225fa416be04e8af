#pragma once

#include <QString>

namespace vexora {

// A path as a peer names it, turned into the one absolute path that an
// operation will act on, before anything checks it. Every file request of a
// peer goes through here first, so that the check and the act see the same
// path.
//
// Backslashes count as slashes; empty names and "." go; ".." takes back the
// name before it only when that name is an existing folder, as the system
// does ("file/.." and "missing/.." name nothing, so they have no canonical
// form), and stays at "/" on the root (QDir::cleanPath keeps a leading ".." on
// an absolute path, so "/.." would pass for something other than "/");
// symbolic links are resolved as the system resolves them when it opens the
// path: every link on the way, and the last name too unless the operation acts
// on a link itself (removing or renaming it). Names after one that does not
// exist are taken as written. A path or a name longer than the system takes
// is refused before anything else, and each name costs one look-up, so a
// long path costs no more than its length.
class RemotePath {
public:
    enum class Links { FollowAll, KeepLast };

    // Empty for an empty or relative path, one that holds a NUL, one of
    // PATH_MAX bytes or more or with a name of more than NAME_MAX, one with ".."
    // after a name that is no existing folder, and one whose links go round in
    // a loop.
    static QString canonical(const QString& named, Links links);

    // "/", the home folder or a folder above it, compared on canonical paths
    // (home both as it is set and with its links resolved): removing or moving
    // one of them takes home with it.
    static bool isProtected(const QString& canonical);

    // As many links as the system follows in one path.
    static constexpr int kMaxLinks = 40;
};

}  // namespace vexora
