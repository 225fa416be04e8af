#include "session/files/TreeRemover.h"

#include "core/UniqueFd.h"
#include "session/files/FolderNames.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexora {
namespace {

bool emptyFolder(int folder, int depth);

// One entry of `folder`, looked at as itself.
bool removeEntry(int folder, const char* name, int depth) {
    struct stat st;
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(folder, name, 0) == 0 || errno == ENOENT;
    UniqueFd child(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened;
    if (!child.valid() || ::fstat(child.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino)
        return false;  // no longer the folder that was looked at: left alone
    const bool emptied = emptyFolder(child.get(), depth + 1);
    return ::unlinkat(folder, name, AT_REMOVEDIR) == 0 && emptied;
}

bool emptyFolder(int folder, int depth) {
    if (depth > TreeRemover::kMaxDepth)
        return false;
    // All names first, as rm reads a folder, then each removed in turn.
    const std::optional<QList<QByteArray>> names = FolderNames::read(folder);
    if (!names)
        return false;
    bool ok = true;
    for (const QByteArray& name : *names)
        ok = removeEntry(folder, name.constData(), depth) && ok;
    return ok;
}

}  // namespace

bool TreeRemover::remove(int folder, const QByteArray& name) {
    struct stat st;
    if (::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return removeEntry(folder, name.constData(), 0);
}

}  // namespace vexora
