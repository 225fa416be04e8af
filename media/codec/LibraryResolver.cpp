#include "media/codec/LibraryResolver.h"

#include <QDir>
#include <QFile>

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

// The ELF header of the program itself, placed by the static linker.
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((weak, visibility("hidden")));

namespace vexora {

namespace {

constexpr char kCacheFile[] = "/etc/ld.so.cache";
// The cache's formats: the current one, and the old one that may precede it.
constexpr char kNewMagic[] = "glibc-ld.so.cache1.1";
constexpr char kOldMagic[] = "ld.so-1.7.0";
constexpr std::size_t kNewHeaderSize = 48;  // magic and version, counts, flags, offsets
constexpr std::size_t kNewEntrySize = 24;   // flags, key, value, os version, hwcap
constexpr std::size_t kOldHeaderSize = 16;  // magic, padding, count
constexpr std::size_t kOldEntrySize = 12;   // flags, key, value
constexpr qint64 kMaxCacheBytes = 64 << 20;

enum class Match { Missing, OtherKind, Taken };

// What the linker makes of the file at `path`: missing or unreadable, an ELF object of
// another kind (skipped), or the file that the search stops at.
Match inspect(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Match::Missing;
    ElfW(Ehdr) header{};
    const ssize_t n = ::read(fd, &header, sizeof header);
    ::close(fd);
    const ElfW(Ehdr)* self = &__ehdr_start;
    if (n != static_cast<ssize_t>(sizeof header) || !self ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return Match::Taken;  // the linker fails on it; so will the load
    const bool sameKind = header.e_ident[EI_CLASS] == self->e_ident[EI_CLASS] &&
                          header.e_ident[EI_DATA] == self->e_ident[EI_DATA] &&
                          header.e_machine == self->e_machine;
    return sameKind ? Match::Taken : Match::OtherKind;
}

template <typename T>
bool readAt(const QByteArray& data, std::size_t offset, T* out) {
    if (offset > static_cast<std::size_t>(data.size()) ||
        static_cast<std::size_t>(data.size()) - offset < sizeof(T))
        return false;
    std::memcpy(out, data.constData() + offset, sizeof(T));
    return true;
}

// The NUL-terminated string at `offset`, empty when it leaves the data.
QByteArray stringAt(const QByteArray& data, std::size_t offset) {
    if (offset >= static_cast<std::size_t>(data.size()))
        return {};
    const char* begin = data.constData() + offset;
    const void* end = std::memchr(begin, '\0', data.size() - offset);
    return end ? QByteArray(begin, static_cast<const char*>(end) - begin) : QByteArray();
}

// Where the current format starts: at 0, or after the old format's entries.
bool newFormatStart(const QByteArray& data, std::size_t* start) {
    std::size_t at = 0;
    if (data.startsWith(kOldMagic)) {
        std::uint32_t count = 0;
        if (!readAt(data, 12, &count))
            return false;
        // Aligned to the current format's 8-byte entries.
        at = (kOldHeaderSize + std::size_t(count) * kOldEntrySize + 7) & ~std::size_t(7);
    }
    if (static_cast<std::size_t>(data.size()) < at + kNewHeaderSize ||
        std::memcmp(data.constData() + at, kNewMagic, sizeof kNewMagic - 1) != 0)
        return false;
    *start = at;
    return true;
}

}  // namespace

LibraryResolver::SearchPath LibraryResolver::processSearchPath() {
    SearchPath path;
    // The linker read LD_LIBRARY_PATH when the process started; later changes to the
    // environment do not reach it. Set-user-id and similar programs ignore it.
    if (::getauxval(AT_SECURE) == 0) {
        QFile initial(QStringLiteral("/proc/self/environ"));
        if (initial.open(QIODevice::ReadOnly)) {
            for (const QByteArray& entry : initial.readAll().split('\0')) {
                if (entry.startsWith("LD_LIBRARY_PATH="))
                    path.libraryPath = splitLibraryPath(entry.mid(16));
            }
        } else {
            path.libraryPath = splitLibraryPath(qgetenv("LD_LIBRARY_PATH"));
        }
    }
    path.cacheFile = QString::fromLatin1(kCacheFile);
    const QString arch = QStringLiteral(VEXORA_LIBRARY_ARCH);
    if (!arch.isEmpty())
        path.systemDirs << QStringLiteral("/lib/") + arch << QStringLiteral("/usr/lib/") + arch;
    path.systemDirs << QStringLiteral("/lib") << QStringLiteral("/usr/lib");
    return path;
}

QStringList LibraryResolver::splitLibraryPath(const QByteArray& value) {
    QStringList dirs;
    if (value.isEmpty())
        return dirs;
    QByteArray normalised = value;
    normalised.replace(';', ':');
    for (const QByteArray& entry : normalised.split(':')) {
        if (entry.contains('$'))
            continue;  // $ORIGIN, $LIB, $PLATFORM: expanded by the linker only
        dirs << (entry.isEmpty() ? QStringLiteral(".") : QFile::decodeName(entry));
    }
    return dirs;
}

LibraryResolver::LibraryResolver(SearchPath path) : path_(std::move(path)) {}

QString LibraryResolver::resolve(const QString& name) const {
    if (name.isEmpty() || name.contains(QLatin1Char('/')))
        return {};
    for (const QString& dir : path_.libraryPath) {
        const QString file = QDir(dir).absoluteFilePath(name);
        if (inspect(file) == Match::Taken)
            return file;
    }
    const QString cached = fromCache(name);
    if (!cached.isEmpty())
        return cached;
    for (const QString& dir : path_.systemDirs) {
        const QString file = QDir(dir).absoluteFilePath(name);
        if (inspect(file) == Match::Taken)
            return file;
    }
    return {};
}

QString LibraryResolver::fromCache(const QString& name) const {
    QFile file(path_.cacheFile);
    if (path_.cacheFile.isEmpty() || !file.open(QIODevice::ReadOnly) ||
        file.size() > kMaxCacheBytes)
        return {};
    const QByteArray data = file.readAll();
    std::size_t start = 0;
    std::uint32_t count = 0;
    if (!newFormatStart(data, &start) || !readAt(data, start + 20, &count))
        return {};
    const QByteArray key = QFile::encodeName(name);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = start + kNewHeaderSize + i * kNewEntrySize;
        std::uint32_t keyOffset = 0;
        std::uint32_t valueOffset = 0;
        std::uint64_t hwcap = 0;
        if (!readAt(data, entry + 4, &keyOffset) || !readAt(data, entry + 8, &valueOffset) ||
            !readAt(data, entry + 16, &hwcap))
            return {};
        // Entries for hardware-capability subdirectories are left to the linker.
        if (hwcap != 0 || stringAt(data, start + keyOffset) != key)
            continue;
        const QString path = QFile::decodeName(stringAt(data, start + valueOffset));
        if (path.startsWith(QLatin1Char('/')) && inspect(path) == Match::Taken)
            return path;
    }
    return {};
}

}  // namespace vexora
