#include "core/transfer/FilePlacement.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vexora {
namespace {

using Outcome = FilePlacement::Outcome;
using Result = FilePlacement::Result;

Result outcome(Outcome o, int error = 0) {
    Result r;
    r.outcome = o;
    r.error = error;
    return r;
}

// The kernel or the file system knows no such act (no hard links, no flag).
bool unsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EPERM || error == EOPNOTSUPP;
}

QByteArray asideName() {
    return QByteArray(FilePlacement::kAsidePrefix) +
           QByteArray::number(QRandomGenerator::global()->generate64(), 16).rightJustified(16, '0');
}

// Puts what was moved aside back under `to`, never over anything that took the
// name meanwhile. False: it stays aside.
bool putBack(int folder, const QByteArray& aside, const QByteArray& to) {
    if (::renameat2(folder, aside.constData(), folder, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (::linkat(folder, aside.constData(), folder, to.constData(), 0) != 0)
        return false;
    ::unlinkat(folder, aside.constData(), 0);
    return true;
}

}  // namespace

std::optional<FilePlacement::Entry> FilePlacement::entryOf(int folder, const QByteArray& name) {
    struct statx st;
    if (::statx(folder, name.constData(), AT_SYMLINK_NOFOLLOW,
                STATX_TYPE | STATX_INO | STATX_MTIME | STATX_BTIME, &st) != 0)
        return std::nullopt;
    Entry e;
    e.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
    e.ino = st.stx_ino;
    e.folder = S_ISDIR(st.stx_mode);
    e.modifiedNs = qint64(st.stx_mtime.tv_sec) * 1000000000 + st.stx_mtime.tv_nsec;
    if (st.stx_mask & STATX_BTIME)
        e.bornNs = qint64(st.stx_btime.tv_sec) * 1000000000 + st.stx_btime.tv_nsec;
    return e;
}

FilePlacement::Result FilePlacement::move(int fromFolder, const QByteArray& from, int toFolder,
                                          const QByteArray& to,
                                          const std::optional<Entry>& replaceable) {
    if (!replaceable)
        return moveToFreeName(fromFolder, from, toFolder, to);
    // A folder is never replaced: whatever it holds would go with it.
    if (replaceable->folder)
        return outcome(Outcome::Taken);
    const std::optional<Entry> there = entryOf(toFolder, to);
    if (!there)
        return moveToFreeName(fromFolder, from, toFolder, to);
    if (*there != *replaceable)
        return outcome(Outcome::Taken);
    bool tried = false;
    Result r = replaceByExchange(fromFolder, from, toFolder, to, *replaceable, &tried);
    if (tried)
        return r;
    return replaceByMovingAside(fromFolder, from, toFolder, to, *replaceable);
}

FilePlacement::Result FilePlacement::moveToFreeName(int fromFolder, const QByteArray& from,
                                                    int toFolder, const QByteArray& to) {
    if (::renameat2(fromFolder, from.constData(), toFolder, to.constData(), RENAME_NOREPLACE) == 0)
        return outcome(Outcome::Done);
    const int error = errno;
    if (error == EEXIST || error == ENOTEMPTY)
        return outcome(Outcome::Taken, error);
    if (error == EXDEV)
        return outcome(Outcome::CrossDevice, error);
    if (error != EINVAL && error != ENOSYS)
        return outcome(Outcome::Failed, error);
    // No no-replace rename here (FUSE drives, network shares): checking first
    // and renaming then would replace what appeared in between. A file goes by
    // a hard link, which never replaces; a folder cannot.
    const std::optional<Entry> source = entryOf(fromFolder, from);
    if (!source)
        return outcome(Outcome::Failed, ENOENT);
    if (source->folder)
        return outcome(Outcome::Unsupported, error);
    if (Result r = checkLinks(fromFolder, from, toFolder); !r.ok())
        return r;
    return linkThenUnlink(fromFolder, from, toFolder, to);
}

FilePlacement::Result FilePlacement::checkLinks(int fromFolder, const QByteArray& from,
                                                int toFolder) {
    // A link under a fresh random name that nobody else uses, gone again at
    // once: whether the file system has hard links, and whether its inode
    // numbers tell two names of one file from two files.
    const QByteArray probe = asideName();
    if (::linkat(fromFolder, from.constData(), toFolder, probe.constData(), 0) != 0) {
        const int error = errno;
        if (error == EXDEV)
            return outcome(Outcome::CrossDevice, error);
        return outcome(unsupported(error) ? Outcome::Unsupported : Outcome::Failed, error);
    }
    const std::optional<Entry> linked = entryOf(toFolder, probe);
    const std::optional<Entry> source = entryOf(fromFolder, from);
    ::unlinkat(toFolder, probe.constData(), 0);
    if (!linked || !source)
        return outcome(Outcome::Failed, ENOENT);
    if (linked->dev != source->dev || linked->ino != source->ino)
        return outcome(Outcome::Unverifiable);
    return outcome(Outcome::Done);
}

FilePlacement::Result FilePlacement::linkThenUnlink(int fromFolder, const QByteArray& from,
                                                    int toFolder, const QByteArray& to) {
    if (::linkat(fromFolder, from.constData(), toFolder, to.constData(), 0) != 0) {
        const int error = errno;
        if (error == EEXIST)
            return outcome(Outcome::Taken, error);
        if (error == EXDEV)
            return outcome(Outcome::CrossDevice, error);
        return outcome(unsupported(error) ? Outcome::Unsupported : Outcome::Failed, error);
    }
    // The file is under both names; the old one goes only while it still names
    // that file. Should another program have swapped either name meanwhile,
    // nothing of its is removed, and the file stays under its old name too.
    const std::optional<Entry> placed = entryOf(toFolder, to);
    const std::optional<Entry> source = entryOf(fromFolder, from);
    if (!source)
        return outcome(placed ? Outcome::Done : Outcome::Taken);
    if (!placed || *placed != *source)
        return outcome(Outcome::Taken);
    if (::unlinkat(fromFolder, from.constData(), 0) == 0)
        return outcome(Outcome::Done);
    const int error = errno;
    // Not moved after all: the new name goes again, while it is still ours.
    if (const std::optional<Entry> again = entryOf(toFolder, to); again && *again == *source)
        ::unlinkat(toFolder, to.constData(), 0);
    return outcome(Outcome::Failed, error);
}

FilePlacement::Result FilePlacement::replaceByExchange(int fromFolder, const QByteArray& from,
                                                       int toFolder, const QByteArray& to,
                                                       const Entry& replaceable, bool* tried) {
    *tried = true;
    if (::renameat2(fromFolder, from.constData(), toFolder, to.constData(), RENAME_EXCHANGE) != 0) {
        const int error = errno;
        if (error == EINVAL || error == ENOSYS) {
            *tried = false;
            return outcome(Outcome::Unsupported, error);
        }
        // The name came free since it was checked: taken as any free name.
        if (error == ENOENT && entryOf(fromFolder, from))
            return moveToFreeName(fromFolder, from, toFolder, to);
        return outcome(error == EXDEV ? Outcome::CrossDevice : Outcome::Failed, error);
    }
    // The two names swapped their entries: what came out is checked, and only
    // the entry that may go goes; anything else is swapped back.
    const std::optional<Entry> out = entryOf(fromFolder, from);
    if (out && *out == replaceable && !out->folder) {
        ::unlinkat(fromFolder, from.constData(), 0);
        return outcome(Outcome::Done);
    }
    Result r = outcome(Outcome::Taken);
    if (::renameat2(fromFolder, from.constData(), toFolder, to.constData(), RENAME_EXCHANGE) != 0)
        r.keptAside = from;
    return r;
}

FilePlacement::Result FilePlacement::replaceByMovingAside(int fromFolder, const QByteArray& from,
                                                          int toFolder, const QByteArray& to,
                                                          const Entry& replaceable) {
    // Hard links are this way's only act that never replaces: without them,
    // or without numbers that check them, what went aside could not come back
    // safely, so nothing is started.
    if (Result r = checkLinks(fromFolder, from, toFolder); !r.ok())
        return r;
    // A fresh random name that nobody else uses: the plain rename replaces nothing.
    const QByteArray aside = asideName();
    if (::renameat(toFolder, to.constData(), toFolder, aside.constData()) != 0) {
        const int error = errno;
        if (error == ENOENT)
            return moveToFreeName(fromFolder, from, toFolder, to);
        return outcome(Outcome::Failed, error);
    }
    const std::optional<Entry> out = entryOf(toFolder, aside);
    if (!out || *out != replaceable) {
        // Another entry had taken the name just before: it goes back.
        Result r = outcome(Outcome::Taken);
        if (!putBack(toFolder, aside, to))
            r.keptAside = aside;
        return r;
    }
    Result r = moveToFreeName(fromFolder, from, toFolder, to);
    if (r.ok()) {
        ::unlinkat(toFolder, aside.constData(), 0);
        return r;
    }
    // The file did not go in (the name was taken again, or the move failed):
    // the entry that was to be replaced stays, back under its name if it is free.
    if (!putBack(toFolder, aside, to))
        r.keptAside = aside;
    return r;
}

QString FilePlacement::why(const Result& r) {
    QString text;
    switch (r.outcome) {
        case Outcome::Done:
            return QString();
        case Outcome::Taken:
            text = QStringLiteral("目标名称已被其他项占用，未替换它");
            break;
        case Outcome::CrossDevice:
            text = QStringLiteral("拒绝跨文件系统移动（请复制后删除）");
            break;
        case Outcome::Unsupported:
            text = QStringLiteral(
                "这个文件系统不支持不会替换已有项的移动（无原子的不替换重命名或硬链接）");
            break;
        case Outcome::Unverifiable:
            text = QStringLiteral(
                "这个文件系统没有不替换已有项的重命名，且同一文件的两个名称显示不同的 inode "
                "编号，无法确认移动的是这个文件，未移动");
            break;
        case Outcome::Failed:
            text = QString::fromLocal8Bit(std::strerror(r.error ? r.error : EIO));
            break;
    }
    if (!r.keptAside.isEmpty())
        text += QStringLiteral("；原有的项保留为 %1").arg(QFile::decodeName(r.keptAside));
    return text;
}

}  // namespace vexora
