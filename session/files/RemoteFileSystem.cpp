#include "session/files/RemoteFileSystem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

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

QString RemoteFileSystem::cleaned(const QString& normalised) {
    return QDir::cleanPath(normalised);
}

namespace {

// "/", `home` itself or a folder above it: a folder above home takes home with
// it when removed or moved.
bool holdsHome(const QString& path, const QString& home) {
    return path == QLatin1String("/") || path == home ||
           (!home.isEmpty() && home.startsWith(path + QLatin1Char('/')));
}

}  // namespace

QString RemoteFileSystem::actedOn(const QString& normalised) {
    const QString path = cleaned(normalised);
    const QFileInfo fi(path);
    // Links in the folders on the way are followed by every call that acts on
    // the path; the last name is acted on itself (a link goes as a link).
    const QString folder = QFileInfo(fi.path()).canonicalFilePath();
    if (folder.isEmpty() || path == QLatin1String("/"))
        return path;
    return folder == QLatin1String("/") ? folder + fi.fileName()
                                        : folder + QLatin1Char('/') + fi.fileName();
}

bool RemoteFileSystem::isProtected(const QString& normalised) {
    const QString path = cleaned(normalised);
    if (holdsHome(path, QDir::cleanPath(QDir::homePath())))
        return true;
    // The same compared on what the path reaches, every link resolved.
    const QString real = actedOn(normalised);
    const QString realHome = QFileInfo(QDir::homePath()).canonicalFilePath();
    return holdsHome(real, realHome.isEmpty() ? QDir::cleanPath(QDir::homePath()) : realHome);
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
    if (!isAbsolute(normalised))
        return out;
    const QDir dir(normalised);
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
    return QDir().mkpath(cleaned(normalised)) ? Result::Done : Result::Failed;
}

RemoteFileSystem::Result RemoteFileSystem::remove(const QString& normalised) {
    if (!isAbsolute(normalised))
        return Result::Relative;
    if (isProtected(normalised))
        return Result::Protected;
    const QString path = cleaned(normalised);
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
    if (isProtected(oldPath))
        return Result::Protected;
    return QFile::rename(cleaned(oldPath), cleaned(newPath)) ? Result::Done : Result::Failed;
}

}  // namespace vexora
