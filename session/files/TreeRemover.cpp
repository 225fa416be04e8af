#include "session/files/TreeRemover.h"

#include "core/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexora {
namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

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
    // The stream reads through a descriptor of its own; `folder` stays for the *at calls.
    const int own = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return false;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(own));
    if (!dir) {
        ::close(own);
        return false;
    }
    bool ok = true;
    while (const dirent* e = ::readdir(dir.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        ok = removeEntry(folder, e->d_name, depth) && ok;
    }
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
