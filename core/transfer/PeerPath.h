#pragma once

#include "core/UniqueFd.h"

#include <QByteArray>
#include <QString>

namespace vexora {

// A path as a peer names it, resolved once into what every file request then
// acts on: a descriptor of the folder that holds the last name, and that name.
// Operations act relative to the descriptor (unlinkat, renameat2, mkdirat,
// openat, fstatat), so what was checked is what is acted on, whatever is
// renamed or swapped on the way meanwhile. Every file request of a peer comes
// in here: listings, downloads, removals, renames, new folders, and the folder
// and name of an upload.
//
// The walk goes name by name from "/", each name opened with O_PATH|O_NOFOLLOW
// in the folder reached so far. A link on the way is followed as the system
// follows it (at most kMaxLinks in one path), and so is the last name unless
// the operation acts on the link itself (removing or renaming it). Empty names
// go; "." and ".." are taken only after a folder ("file/.", "missing/.." and
// "link-to-a-file/." name nothing, as the system answers ENOTDIR or ENOENT);
// ".." on the root stays on the root. Every name but the last must lead to a
// folder; with Missing::MakeFolders the request's own missing names are made
// as folders (never a name that a link leads to, so that no folder is made
// through a dangling link, nor one that "." or ".." follows).
//
// Backslashes: a name that exists as written is taken as written, backslashes
// and all; a name with backslashes that does not exist is read with each
// backslash as a slash, as controllers that write paths the other way expect.
// So a file that a listing shows is reached by its folder's path, "/" and its
// name, and no other spelling reaches it; names in a link's target are taken
// as the system takes them.
//
// Refused before anything is looked at: a relative path, one that holds a NUL
// or text with no UTF-8 form, one of PATH_MAX bytes or more, or a name of more
// than NAME_MAX bytes.
class PeerPath {
public:
    enum class Links { FollowAll, KeepLast };
    enum class Missing { Refuse, MakeFolders };

    // Text that a file name or path can hold: no NUL, and nothing without a
    // UTF-8 form (a lone surrogate would reach the system as another name).
    static bool isNameText(const QString& text);

    // Not valid when the path names nothing.
    static PeerPath resolve(const QString& named, Links links, Missing missing = Missing::Refuse);

    bool valid() const { return folder_.valid(); }
    // An O_PATH descriptor of the folder that holds name().
    int folder() const { return folder_.get(); }
    // The last name; "." when the path names that folder itself (the root, or
    // a path that ends in "." or "..").
    const QByteArray& name() const { return name_; }
    // The path's own last name was "." or "..": removing or renaming it is refused.
    bool endsInDots() const { return endsInDots_; }
    // The path as resolved, links on the way replaced by their targets: for
    // the log and for what is named by path after this (a download's sender).
    const QByteArray& bytes() const { return bytes_; }
    QString path() const;
    // Whether bytes() is UTF-8, so that path() names the same thing.
    bool isText() const;
    // Bytes that read as text and back unchanged (no NUL either).
    static bool isUtf8(const QByteArray& bytes);

    static constexpr int kMaxLinks = 40;

private:
    friend class PeerPathWalk;
    UniqueFd folder_;
    QByteArray name_;
    QByteArray bytes_;
    bool endsInDots_ = false;
};

}  // namespace vexora
