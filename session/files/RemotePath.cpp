#include "session/files/RemotePath.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <climits>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace vexora {
namespace {

QString joined(const QStringList& names) {
    return QLatin1Char('/') + names.join(QLatin1Char('/'));
}

// The target of the link at `path`; false when `path` is not a link.
bool linkTarget(const QString& path, QString* target) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (::lstat(native.constData(), &st) != 0 || !S_ISLNK(st.st_mode))
        return false;
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = ::readlink(native.constData(), buf.data(), buf.size());
    if (n <= 0 || std::size_t(n) >= buf.size())
        return false;
    *target = QFile::decodeName(QByteArray(buf.data(), int(n)));
    return true;
}

// `path` is `top` itself or a folder above it.
bool holds(const QString& path, const QString& top) {
    return !top.isEmpty() && (path == top || top.startsWith(path + QLatin1Char('/')));
}

}  // namespace

QString RemotePath::canonical(const QString& named, Links links) {
    QString path = named;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!path.startsWith(QLatin1Char('/')) || path.contains(QChar(0)))
        return QString();
    QStringList pending = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QStringList done;
    int hops = 0;
    while (!pending.isEmpty()) {
        const QString name = pending.takeFirst();
        if (name == QLatin1String("."))
            continue;
        if (name == QLatin1String("..")) {
            if (!done.isEmpty())
                done.removeLast();
            continue;
        }
        done.append(name);
        if (pending.isEmpty() && links == Links::KeepLast)
            break;
        QString target;
        if (!linkTarget(joined(done), &target))
            continue;
        if (++hops > kMaxLinks)
            return QString();
        // The target's names take the link's place and are resolved in turn.
        done.removeLast();
        if (target.startsWith(QLatin1Char('/')))
            done.clear();
        pending = target.split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
    }
    return joined(done);
}

bool RemotePath::isProtected(const QString& canonical) {
    if (canonical.isEmpty() || canonical == QLatin1String("/"))
        return true;
    const QString home = QDir::cleanPath(QDir::homePath());
    return holds(canonical, RemotePath::canonical(home, Links::FollowAll)) ||
           holds(canonical, home);
}

}  // namespace vexora
