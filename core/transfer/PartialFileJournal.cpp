#include "core/transfer/PartialFileJournal.h"

#include "core/App.h"
#include "core/UniqueFd.h"
#include "core/transfer/LiveMark.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

namespace vexora {
namespace {

constexpr int kLockWaitMs = 5000;

// Who wrote an entry: the writer's mark (see LiveMark), or, in lines of older
// versions, its process id.
struct Entry {
    QByteArray owner;
    QString path;
};

QString marksFolder() {
    return PartialFileJournal::journalPath() + QStringLiteral(".owners");
}

bool isProcessId(const QByteArray& owner) {
    bool ok = false;
    return owner.toLongLong(&ok) > 0 && ok;
}

// One entry a line, whatever its path holds: a path never holds a NUL, so a
// line feed in one (a folder name that a peer chose) is written as a NUL and
// read back as a line feed. Every other path reads as it always did.
QByteArray recorded(const QString& path) {
    return path.toUtf8().replace('\n', '\0');
}

QString fromRecord(QByteArray record) {
    return QString::fromUtf8(record.replace('\0', '\n'));
}

QList<Entry> readEntries() {
    QList<Entry> out;
    QFile f(PartialFileJournal::journalPath());
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const int space = int(line.indexOf(' '));
        const QByteArray owner = line.left(space);
        if (space > 0 && (LiveMark::isMark(owner) || isProcessId(owner)))
            out.append({owner, fromRecord(line.mid(space + 1))});
    }
    return out;
}

bool writeEntries(const QList<Entry>& entries) {
    QSaveFile f(PartialFileJournal::journalPath());
    if (!f.open(QIODevice::WriteOnly))
        return false;
    for (const Entry& e : entries)
        f.write(e.owner + ' ' + recorded(e.path) + '\n');
    if (!f.commit())
        return false;
    makePrivateFile(PartialFileJournal::journalPath());
    return true;
}

// Whether the writer of an entry still runs. An entry with this process's own
// id is an earlier process's: ids come back, marks do not.
bool writerRuns(const QByteArray& owner) {
    if (LiveMark::isMark(owner))
        return LiveMark::alive(marksFolder(), owner);
    const qint64 pid = owner.toLongLong();
    return pid != qint64(::getpid()) && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// The lock shared by all processes of this user, held while the journal is
// read, changed and written. The kernel drops it when its holder dies, so a
// process killed in the middle of an update holds nobody up.
UniqueFd lockJournal() {
    const QByteArray path = QFile::encodeName(PartialFileJournal::journalPath() + ".lock");
    UniqueFd fd(::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid())
        return {};
    const QDeadlineTimer deadline(kLockWaitMs);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || deadline.hasExpired())
            return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fd;
}

// Reads, changes and writes the journal under that lock; false when the lock
// could not be had, the change refused (returned false) or the journal could
// not be written.
bool update(const std::function<bool(QList<Entry>&)>& change) {
    const UniqueFd lock = lockJournal();
    if (!lock.valid())
        return false;
    QList<Entry> entries = readEntries();
    return change(entries) && writeEntries(entries);
}

}  // namespace

QString PartialFileJournal::journalPath() {
    return dataDir() + QStringLiteral("/partial-files");
}

bool PartialFileJournal::isPartName(const QString& fileName) {
    return fileName.startsWith(QLatin1String(kPrefix)) && !fileName.contains(QLatin1Char('/'));
}

bool PartialFileJournal::add(const QString& partPath) {
    // A line that would read back as another path could never be taken back.
    if (fromRecord(recorded(partPath)) != partPath)
        return false;
    // Only a line that is on disk lets the next start find the file.
    return update([&](QList<Entry>& entries) {
        const QByteArray mark = LiveMark::own(marksFolder());
        if (mark.isEmpty())
            return false;
        entries.append({mark, partPath});
        return true;
    });
}

void PartialFileJournal::remove(const QString& partPath) {
    update([&](QList<Entry>& entries) {
        const QByteArray mark = LiveMark::own(marksFolder());
        return entries.removeIf(
                   [&](const Entry& e) { return e.owner == mark && e.path == partPath; }) > 0;
    });
}

void PartialFileJournal::sweep() {
    update([](QList<Entry>& entries) {
        entries.removeIf([](const Entry& e) {
            if (writerRuns(e.owner))
                return false;
            const QFileInfo fi(e.path);
            if (isPartName(fi.fileName()) && fi.isFile() && !fi.isSymLink())
                QFile::remove(e.path);
            return true;
        });
        LiveMark::clearDead(marksFolder());
        return true;
    });
}

}  // namespace vexora
