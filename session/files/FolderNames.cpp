/*
 * Lists the names in an open folder through a duplicate descriptor, which the DIR stream owns and
 * closes; failing to duplicate or open it gives none.
 */
#include "session/files/FolderNames.h"

#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace vexora {
namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::optional<QList<QByteArray>> FolderNames::read(int folder) {
    const int own = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return std::nullopt;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(own));
    if (!dir) {
        ::close(own);
        return std::nullopt;
    }
    // From the start, whoever read the descriptor before.
    ::rewinddir(dir.get());
    QList<QByteArray> out;
    while (const dirent* e = ::readdir(dir.get())) {
        const QByteArray name(e->d_name);
        if (name != "." && name != "..")
            out.append(name);
    }
    return out;
}

}  // namespace vexora
