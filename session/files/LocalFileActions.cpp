/*
 * Creates, renames and deletes entries on the local computer for the file browser, each returning
 * empty on success or one warning line otherwise. The ask methods put a question through
 * BrowserAsk and pass it a callback that hands the matching action's result to `done`. Renames go
 * through FilePlacement::move between descriptors of the source and target folders; removal
 * deletes folders recursively and links as links.
 */
#include "session/files/LocalFileActions.h"

#include "core/UniqueFd.h"
#include "core/transfer/FilePlacement.h"
#include "session/files/BrowserAsk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexora {
namespace {

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// O_PATH opens the folder only as a handle for the *at calls, without reading it; on failure errno
// is left for the caller.
UniqueFd openFolder(const QString& path) {
    return UniqueFd(::open(QFile::encodeName(path).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The last name of `path`, unless it names no entry of its own ("", "." or "..").
QString lastName(const QString& path) {
    // With no slash lastIndexOf gives -1, so the whole path is the name; a trailing slash gives an
    // empty name.
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    return name == QLatin1String(".") || name == QLatin1String("..") ? QString() : name;
}

}  // namespace

void LocalFileActions::askNewFolder(QWidget* parent, const QString& folder, const Done& done) {
    BrowserAsk::text(parent, QStringLiteral("新建文件夹"), QStringLiteral("名称："),
                     QStringLiteral("新建文件夹"),
                     [folder, done](const QString& name) { done(makeFolder(folder, name)); });
}

void LocalFileActions::askRename(QWidget* parent, const QString& path, const Done& done) {
    const QFileInfo fi(path);
    BrowserAsk::text(parent, QStringLiteral("重命名"), QStringLiteral("新名称："), fi.fileName(),
                     [fi, path, done](const QString& name) {
                         // An unchanged name is no rename: nothing is done and `done` is not
                         // called.
                         if (name == fi.fileName())
                             return;
                         done(rename(path, name));
                     });
}

void LocalFileActions::askDelete(QWidget* parent, const QString& path, const Done& done) {
    const QFileInfo fi(path);
    BrowserAsk::yesNo(parent, QStringLiteral("删除"),
                      QStringLiteral("确定删除「") + fi.fileName() + QStringLiteral("」?"),
                      [path, done] { done(remove(path)); });
}

QString LocalFileActions::makeFolder(const QString& folder, const QString& name) {
    const QString path = folder + QLatin1Char('/') + name;
    const QString line = QStringLiteral("⚠ 本机新建文件夹失败：%1（%2）");
    // A NUL would cut the encoded path short, so it is refused before mkdir.
    if (name.isEmpty() || name.contains(QChar(0)))
        return line.arg(path, QStringLiteral("名称无效"));
    if (::mkdir(QFile::encodeName(path).constData(), 0777) != 0)
        return line.arg(path, systemError(errno));
    return QString();
}

QString LocalFileActions::rename(const QString& path, const QString& newName) {
    const QFileInfo fi(path);
    // The new name may lead into another folder ("../other/name").
    const QString target = fi.absolutePath() + QLatin1Char('/') + newName;
    const QString line = QStringLiteral("⚠ 本机重命名失败：%1 → %2（%3）").arg(path, target);
    // Targets such as "a/" or "x/.." leave no name of their own and are refused.
    const QString name = lastName(target);
    if (newName.isEmpty() || newName.contains(QChar(0)) || name.isEmpty())
        return line.arg(QStringLiteral("名称无效"));
    const UniqueFd from = openFolder(fi.absolutePath());
    // The target with its last name cut off, e.g. "/home/u/../other/" for the new name
    // "../other/b"; the system resolves the ".." when opening it.
    const UniqueFd to = openFolder(target.left(target.size() - name.size()));
    if (!from.valid() || !to.valid())
        return line.arg(systemError(errno));
    const FilePlacement::Result r = FilePlacement::move(
        from.get(), QFile::encodeName(fi.fileName()), to.get(), QFile::encodeName(name));
    return r.ok() ? QString() : line.arg(FilePlacement::why(r));
}

QString LocalFileActions::remove(const QString& path) {
    const QFileInfo fi(path);
    const QString line = QStringLiteral("⚠ 本机删除失败：%1（%2）");
    // A link goes as a link, never through to what it points at.
    if (fi.isDir() && !fi.isSymLink()) {
        // False when any part stays behind; whatever could be removed is already gone.
        if (!QDir(path).removeRecursively())
            return line.arg(path, QStringLiteral("有些内容未能删除"));
        return QString();
    }
    if (::unlink(QFile::encodeName(path).constData()) != 0)
        return line.arg(path, systemError(errno));
    return QString();
}

}  // namespace vexora
