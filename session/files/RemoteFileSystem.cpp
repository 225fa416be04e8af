#include "session/files/RemoteFileSystem.h"

#include "session/files/RemotePath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include <sys/stat.h>

namespace vexora {

QString RemoteFileSystem::normalise(QString path) {
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (path.contains(QLatin1String("//")))
        path.replace(QLatin1String("//"), QLatin1String("/"));
    if (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

bool RemoteFileSystem::isAbsolute(const QString& normalised) {
    return normalised.startsWith(QLatin1Char('/'));
}

namespace {

QString followed(const QString& named) {
    return RemotePath::canonical(named, RemotePath::Links::FollowAll);
}

// Removing and renaming act on a link itself, not on its target.
QString asLink(const QString& named) {
    return RemotePath::canonical(named, RemotePath::Links::KeepLast);
}

}  // namespace

bool RemoteFileSystem::isProtected(const QString& named) {
    return RemotePath::isProtected(asLink(named));
}

QJsonObject RemoteFileSystem::entry(const QString& name, bool dir, qint64 size, qint64 mtime) {
    return QJsonObject{{QStringLiteral("name"), name},
                       {QStringLiteral("dir"), dir},
                       {QStringLiteral("size"), size},
                       {QStringLiteral("mtime"), mtime}};
}

QJsonArray RemoteFileSystem::list(const QString& normalised) {
    QJsonArray out;
    if (normalised.isEmpty()) {
        const QString home = QDir::homePath();
        out.append(entry(home, true, 0, QFileInfo(home).lastModified().toSecsSinceEpoch()));
        out.append(entry(QStringLiteral("/"), true, 0, 0));
        return out;
    }
    const QString path = followed(normalised);
    if (path.isEmpty())
        return out;
    const QDir dir(path);
    const QFileInfoList items =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                          QDir::Name | QDir::DirsFirst);
    for (const QFileInfo& fi : items) {
        const bool isDir = fi.isDir();
        out.append(entry(fi.fileName(), isDir, isDir ? 0 : fi.size(),
                         fi.lastModified().toSecsSinceEpoch()));
    }
    return out;
}

RemoteFileSystem::Result RemoteFileSystem::makeFolder(const QString& normalised) {
    if (normalised.isEmpty())
        return Result::Failed;
    if (!isAbsolute(normalised))
        return Result::Relative;
    const QString path = followed(normalised);
    return !path.isEmpty() && QDir().mkpath(path) ? Result::Done : Result::Failed;
}

RemoteFileSystem::Result RemoteFileSystem::remove(const QString& normalised) {
    if (!isAbsolute(normalised))
        return Result::Relative;
    const QString path = asLink(normalised);
    if (path.isEmpty())
        return Result::Failed;  // links in a loop
    if (RemotePath::isProtected(path))
        return Result::Protected;
    const QFileInfo fi(path);
    // isDir follows links: a link to a folder must go as a link.
    if (fi.isDir() && !fi.isSymLink())
        return QDir(path).removeRecursively() ? Result::Done : Result::Failed;
    return QFile::remove(path) ? Result::Done : Result::Failed;
}

RemoteFileSystem::Result RemoteFileSystem::rename(const QString& oldPath, const QString& newPath) {
    if (oldPath.isEmpty() || newPath.isEmpty())
        return Result::Failed;
    if (!isAbsolute(oldPath) || !isAbsolute(newPath))
        return Result::Relative;
    // A folder renamed onto one of the top folders would replace it.
    const QString from = asLink(oldPath), to = asLink(newPath);
    if (from.isEmpty() || to.isEmpty())
        return Result::Failed;
    if (RemotePath::isProtected(from) || RemotePath::isProtected(to))
        return Result::Protected;
    // Nothing is replaced, not even a link that leads nowhere: QFile refuses a
    // destination that exists, but takes such a link for none, and when the
    // system's rename will not replace it, copies into it, through the link.
    struct stat st;
    if (::lstat(QFile::encodeName(to).constData(), &st) == 0)
        return Result::Failed;
    return QFile::rename(from, to) ? Result::Done : Result::Failed;
}

bool RemoteFileSystem::sizeIsReliable(const QString& file) {
    if (QFileInfo(file).size() > 0)
        return true;
    // The system's own files (/proc, /sys) say they are empty and yet hold
    // data, which a transfer of the stated size would leave out.
    QFile f(file);
    return !f.open(QIODevice::ReadOnly) || f.read(1).isEmpty();
}

}  // namespace vexora
