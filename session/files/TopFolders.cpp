#include "session/files/TopFolders.h"

#include "core/UniqueFd.h"

#include <QDir>
#include <QFile>
#include <QList>

#include <climits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

namespace vexora {
namespace {

using Identity = std::pair<dev_t, ino_t>;

void addIdentity(QList<Identity>& out, const struct stat& st) {
    const Identity id{st.st_dev, st.st_ino};
    if (!out.contains(id))
        out.append(id);
}

// Home as it is set, each folder on its way, and each as a link may lead.
void addHomeAsSet(QList<Identity>& out) {
    const QByteArray home = QFile::encodeName(QDir::cleanPath(QDir::homePath()));
    struct stat st;
    for (qsizetype end = home.indexOf('/', 1);; end = home.indexOf('/', end + 1)) {
        const QByteArray prefix = end < 0 ? home : home.left(end);
        if (::lstat(prefix.constData(), &st) == 0)
            addIdentity(out, st);
        if (::stat(prefix.constData(), &st) == 0)
            addIdentity(out, st);
        if (end < 0)
            break;
    }
}

// Home as the system reaches it, and every folder above it up to the root.
void addHomeResolved(QList<Identity>& out) {
    UniqueFd at(
        ::open(QFile::encodeName(QDir::homePath()).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st, root;
    if (::stat("/", &root) != 0)
        return;
    // Bounded: a path holds fewer folders than PATH_MAX bytes.
    for (int up = 0; up < PATH_MAX / 2 && at.valid() && ::fstat(at.get(), &st) == 0; ++up) {
        addIdentity(out, st);
        if (st.st_dev == root.st_dev && st.st_ino == root.st_ino)
            break;
        at.reset(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
}

}  // namespace

bool TopFolders::holds(int folder, const QByteArray& name) {
    struct stat st;
    if (::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    QList<Identity> top;
    struct stat root;
    if (::stat("/", &root) == 0)
        addIdentity(top, root);
    addHomeAsSet(top);
    addHomeResolved(top);
    return top.contains(Identity{st.st_dev, st.st_ino});
}

}  // namespace vexora
