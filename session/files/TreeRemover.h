#pragma once

#include <QByteArray>

namespace vexora {

// Removes an entry by descriptor, never following a link: a folder goes with
// everything in it, anything else (a link included) goes alone. Each folder is
// opened with O_NOFOLLOW from the descriptor of the one above and emptied
// through its own descriptor, so a folder that is swapped for a link while the
// walk runs costs nothing outside the folder asked for: the link goes as a
// link, or the folder fails to open and is left.
class TreeRemover {
public:
    // `name` in the folder `folder`; false when anything stayed.
    static bool remove(int folder, const QByteArray& name);
    // Deeper folders than this are left (each level holds a descriptor).
    static constexpr int kMaxDepth = 256;
};

}  // namespace vexora
