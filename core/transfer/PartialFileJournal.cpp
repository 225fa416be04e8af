#include "core/transfer/PartialFileJournal.h"

#include "core/App.h"

#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>
#include <QStringList>

#include <cerrno>
#include <functional>

#include <signal.h>
#include <unistd.h>

namespace vexora {
namespace {

struct Entry {
    qint64 pid;
    QString path;
};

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
        bool ok = false;
        const qint64 pid = line.left(space).toLongLong(&ok);
        if (space > 0 && ok)
            out.append({pid, fromRecord(line.mid(space + 1))});
    }
    return out;
}

bool writeEntries(const QList<Entry>& entries) {
    QSaveFile f(PartialFileJournal::journalPath());
    if (!f.open(QIODevice::WriteOnly))
        return false;
    for (const Entry& e : entries)
        f.write(QByteArray::number(e.pid) + ' ' + recorded(e.path) + '\n');
    if (!f.commit())
        return false;
    makePrivateFile(PartialFileJournal::journalPath());
    return true;
}

bool running(qint64 pid) {
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// Reads, changes and writes the journal under the lock shared by all
// processes; false when the change could not be written.
bool update(const std::function<void(QList<Entry>&)>& change) {
    QLockFile lock(PartialFileJournal::journalPath() + QStringLiteral(".lock"));
    lock.setStaleLockTime(10000);
    if (!lock.tryLock(5000))
        return false;
    QList<Entry> entries = readEntries();
    change(entries);
    return writeEntries(entries);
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
    return update([&](QList<Entry>& entries) { entries.append({qint64(::getpid()), partPath}); });
}

void PartialFileJournal::remove(const QString& partPath) {
    update([&](QList<Entry>& entries) {
        entries.removeIf(
            [&](const Entry& e) { return e.pid == qint64(::getpid()) && e.path == partPath; });
    });
}

void PartialFileJournal::sweep() {
    update([](QList<Entry>& entries) {
        entries.removeIf([](const Entry& e) {
            // This process has only just started: an entry with its id was
            // left by an earlier one.
            if (e.pid != qint64(::getpid()) && running(e.pid))
                return false;
            const QFileInfo fi(e.path);
            if (isPartName(fi.fileName()) && fi.isFile() && !fi.isSymLink())
                QFile::remove(e.path);
            return true;
        });
    });
}

}  // namespace vexora
