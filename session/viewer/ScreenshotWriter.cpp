#include "session/viewer/ScreenshotWriter.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace vexora {
namespace {

// Beyond this many pictures in one second something else holds the names.
constexpr int kMaxSuffix = 999;

bool plainChar(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') ||
           c == U'_' || c == U'-';
}

bool writeAll(int fd, const QByteArray& bytes) {
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

// Removes the file at `name` only when it is still the one this attempt made.
void removeOwn(const struct stat& mine, const QByteArray& name) {
    struct stat there {};
    if (::lstat(name.constData(), &there) == 0 && mine.st_dev == there.st_dev &&
        mine.st_ino == there.st_ino)
        ::unlink(name.constData());
}

}  // namespace

QString ScreenshotWriter::defaultFolder() {
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    return pictures.isEmpty() ? QDir::homePath() : pictures;
}

QString ScreenshotWriter::safeId(const QString& peerId) {
    QString out;
    for (const char32_t c : peerId.toUcs4())
        out += plainChar(c) ? QChar(char16_t(c)) : QChar(u'_');
    return out;
}

ScreenshotWriter::Result ScreenshotWriter::save(const QImage& picture, const QString& folder,
                                                const QString& peerId, const QDateTime& localTime) {
    const QString base = folder + QStringLiteral("/vexora-") + safeId(peerId) + QLatin1Char('-') +
                         localTime.toString(QStringLiteral("yyyyMMdd-hhmmss"));
    Result result;
    result.path = base + QStringLiteral(".png");
    QByteArray png;
    QBuffer buffer(&png);
    if (picture.isNull() || !buffer.open(QIODevice::WriteOnly) || !picture.save(&buffer, "PNG"))
        return result;
    if (!QDir().mkpath(folder))
        return result;
    for (int n = 1; n <= kMaxSuffix; ++n) {
        if (n > 1)
            result.path = base + QLatin1Char('-') + QString::number(n) + QStringLiteral(".png");
        switch (writeNew(result.path, png)) {
            case Outcome::Written:
                result.ok = true;
                return result;
            case Outcome::Taken:
                break;
            case Outcome::Failed:
                return result;
        }
    }
    return result;
}

ScreenshotWriter::Outcome ScreenshotWriter::writeNew(const QString& path, const QByteArray& bytes) {
    const QByteArray name = QFile::encodeName(path);
    // O_EXCL fails on any existing name, a dangling link included; the mode
    // applies from creation, so the picture is never readable by others.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0)
        return errno == EEXIST ? Outcome::Taken : Outcome::Failed;
    struct stat mine {};
    // The umask may have taken the owner's bits too; group and other stay off.
    bool ok =
        ::fstat(fd, &mine) == 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && writeAll(fd, bytes);
    // A failed close can mean a failed write (a full disk on a network file system).
    if (::close(fd) != 0)
        ok = false;
    if (!ok && mine.st_ino != 0)
        removeOwn(mine, name);
    return ok ? Outcome::Written : Outcome::Failed;
}

}  // namespace vexora
