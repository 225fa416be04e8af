/*
 * Serves the remote browser's requests on the agent. Each call first resolves the path into a
 * PeerPath, following links for listing and sending and keeping the last one for changes. It then
 * acts only through the descriptor and name that this resolution gave, and guards changes with
 * TopFolders and the dots rule. Listing reads raw names through FolderNames and leaves out those
 * that are not UTF-8. Removal goes to TreeRemover and renaming to FilePlacement, whose outcomes
 * map onto Result.
 */
#include "session/files/RemoteFileSystem.h"

#include "core/UniqueFd.h"
#include "core/transfer/FilePlacement.h"
#include "core/transfer/NameText.h"
#include "core/transfer/PeerPath.h"
#include "session/files/FolderNames.h"
#include "session/files/TopFolders.h"
#include "session/files/TreeRemover.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexora {
namespace {

using Links = PeerPath::Links;

// What reading the open regular file yields is what its size says: not for
// one that says it is empty but holds data (the system's own files in /proc
// and /sys), which a transfer of the stated size would leave out.
bool reliableSize(int fd) {
    // A failed fstat or a non-zero size is trusted as it is. Only a size of 0 is tested, by
    // reading one byte at offset 0: a read of 0 or an error confirms that the file is empty, while
    // one byte read means the size belies the content.
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size > 0)
        return true;
    char c;
    return ::pread(fd, &c, 1, 0) <= 0;
}

// One entry before sorting: folders carry size 0, and mtime is whole seconds.
struct Listed {
    QString name;
    bool dir;
    qint64 size;
    qint64 mtime;
};

// A folder that FolderNames cannot read gives an empty list. A name that is not UTF-8 only bumps
// *unlisted, and one that stat cannot reach at all, even as a link, is dropped without being
// counted.
QList<Listed> readFolder(int folder, int* unlisted) {
    QList<Listed> out;
    for (const QByteArray& name : FolderNames::read(folder).value_or(QList<QByteArray>())) {
        if (!PeerPath::isUtf8(name)) {
            ++*unlisted;
            continue;
        }
        // A link shows what it leads to; one that leads nowhere shows itself.
        struct stat st;
        if (::fstatat(folder, name.constData(), &st, 0) != 0 &&
            ::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const bool isDir = S_ISDIR(st.st_mode);
        out.append({NameText::decode(name), isDir, isDir ? 0 : qint64(st.st_size),
                    qint64(st.st_mtim.tv_sec)});
    }
    return out;
}

}  // namespace

QString RemoteFileSystem::normalise(QString path) {
    // Occurrences do not overlap, so one pass turns "a///b" into "a//b"; the loop repeats until no
    // pair is left. The size() > 1 test keeps "/" itself.
    while (path.contains(QLatin1String("//")))
        path.replace(QLatin1String("//"), QLatin1String("/"));
    if (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

bool RemoteFileSystem::isAbsolute(const QString& normalised) {
    return normalised.startsWith(QLatin1Char('/')) || normalised.startsWith(QLatin1Char('\\'));
}

bool RemoteFileSystem::isProtected(const QString& named) {
    const PeerPath p = PeerPath::resolve(named, Links::KeepLast);
    return !p.valid() || TopFolders::holds(p.folder(), p.name());
}

QJsonObject RemoteFileSystem::entry(const QString& name, bool dir, qint64 size, qint64 mtime) {
    return QJsonObject{{QStringLiteral("name"), name},
                       {QStringLiteral("dir"), dir},
                       {QStringLiteral("size"), size},
                       {QStringLiteral("mtime"), mtime}};
}

QJsonArray RemoteFileSystem::list(const QString& normalised, int* unlisted) {
    int notShown = 0;
    QJsonArray out;
    // Home carries its modification time, while "/" carries 0, which the remote row shows as an
    // empty cell.
    if (normalised.isEmpty()) {
        const QString home = QDir::homePath();
        out.append(entry(home, true, 0, QFileInfo(home).lastModified().toSecsSinceEpoch()));
        out.append(entry(QStringLiteral("/"), true, 0, 0));
        return out;
    }
    const PeerPath p = PeerPath::resolve(normalised, Links::FollowAll);
    if (!p.valid())
        return out;
    // O_NOFOLLOW refuses a last name that has become a link since the walk, and O_DIRECTORY
    // refuses a non-folder. Either gives an empty listing, and on these early returns *unlisted is
    // left untouched.
    const UniqueFd folder(::openat(p.folder(), p.name().constData(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid())
        return out;
    QList<Listed> items = readFolder(folder.get(), &notShown);
    // Folders come before files, then names are compared by UTF-16 code unit, so the order is
    // case-sensitive.
    std::sort(items.begin(), items.end(), [](const Listed& a, const Listed& b) {
        return a.dir != b.dir ? a.dir : a.name < b.name;
    });
    for (const Listed& l : items)
        out.append(entry(l.name, l.dir, l.size, l.mtime));
    if (unlisted)
        *unlisted = notShown;
    return out;
}

RemoteFileSystem::Result RemoteFileSystem::makeFolder(const QString& normalised) {
    if (normalised.isEmpty())
        return Result::Failed;
    if (!isAbsolute(normalised))
        return Result::Relative;
    const PeerPath p =
        PeerPath::resolve(normalised, Links::KeepLast, PeerPath::Missing::MakeFolders);
    if (!p.valid())
        return Result::Failed;
    // Missing parents were already made by the resolve with MakeFolders, and mode 0777 is narrowed
    // by the process umask.
    if (::mkdirat(p.folder(), p.name().constData(), 0777) == 0)
        return Result::Done;
    // A folder that is there already is made (a link to one counts; one that
    // leads nowhere is not made through).
    struct stat st;
    return errno == EEXIST && ::fstatat(p.folder(), p.name().constData(), &st, 0) == 0 &&
                   S_ISDIR(st.st_mode)
               ? Result::Done
               : Result::Failed;
}

RemoteFileSystem::Result RemoteFileSystem::remove(const QString& normalised) {
    if (!isAbsolute(normalised))
        return Result::Relative;
    const PeerPath p = PeerPath::resolve(normalised, Links::KeepLast);
    if (!p.valid())
        return Result::Failed;
    // Checked by identity on the unfollowed last name, so a link to a top folder is not protected
    // and is removed as a link.
    if (TopFolders::holds(p.folder(), p.name()))
        return Result::Protected;
    // As rm: "." and ".." name a folder by where the path stands, not by name.
    if (p.endsInDots())
        return Result::Dots;
    return TreeRemover::remove(p.folder(), p.name()) ? Result::Done : Result::Failed;
}

RemoteFileSystem::Result RemoteFileSystem::rename(const QString& oldPath, const QString& newPath) {
    if (oldPath.isEmpty() || newPath.isEmpty())
        return Result::Failed;
    if (!isAbsolute(oldPath) || !isAbsolute(newPath))
        return Result::Relative;
    const PeerPath from = PeerPath::resolve(oldPath, Links::KeepLast);
    const PeerPath to = PeerPath::resolve(newPath, Links::KeepLast);
    if (!from.valid() || !to.valid())
        return Result::Failed;
    // Both ends are checked, so a top folder can neither be moved away nor have its name taken by
    // a move.
    if (TopFolders::holds(from.folder(), from.name()) || TopFolders::holds(to.folder(), to.name()))
        return Result::Protected;
    if (from.endsInDots() || to.endsInDots())
        return Result::Dots;
    // Nothing is replaced, not even a link that leads nowhere.
    switch (FilePlacement::move(from.folder(), from.name(), to.folder(), to.name()).outcome) {
        case FilePlacement::Outcome::Done:
            return Result::Done;
        case FilePlacement::Outcome::CrossDevice:
            return Result::CrossDevice;
        case FilePlacement::Outcome::Unsupported:
            return Result::Unsupported;
        case FilePlacement::Outcome::Unverifiable:
            return Result::Unverifiable;
        // Any other FilePlacement outcome becomes Failed.
        default:
            return Result::Failed;
    }
}

UniqueFd RemoteFileSystem::fileToSend(const QString& named, bool* belied, QString* path) {
    *belied = false;
    // The outputs are reset first, so every failing return leaves *belied false and *path empty;
    // both pointers must be non-null.
    path->clear();
    const PeerPath p = PeerPath::resolve(named, Links::FollowAll);
    if (!p.valid() || !p.isText())
        return UniqueFd();
    // The last name's link, if any, was followed by the walk: O_NOFOLLOW
    // keeps a link swapped in since from leading elsewhere.
    UniqueFd file(
        ::openat(p.folder(), p.name().constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // O_NONBLOCK keeps the open from waiting on a FIFO, and anything other than a regular file is
    // then refused by the S_ISREG check.
    struct stat st;
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return UniqueFd();
    *belied = !reliableSize(file.get());
    *path = p.path();
    return file;
}

}  // namespace vexora
