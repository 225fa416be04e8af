#pragma once

#include <QByteArray>

namespace vexora {

// The folders that a peer never removes or moves: "/", the home folder and
// every folder above it, home both as it is set and with its links resolved.
// Compared by identity (device and inode) on what the request acts on, so no
// spelling and no link makes one of them look like something else; a link to
// one of them is a link, and goes as one.
class TopFolders {
public:
    // Whether `name` in the folder `folder` (not followed if it is a link) is one of them.
    static bool holds(int folder, const QByteArray& name);
};

}  // namespace vexora
