#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>

#include <sys/types.h>

namespace vexora {

// The one way a file (or, where the system allows it, a folder) goes under a
// name: the agent's rename and upload commit, and the controller's local rename
// and download commit. Each call names its folders by descriptor and its names
// relative to them.
//
// It never copies: a move onto another file system is refused, since a copy
// can be cut short by a full disk or a failed write. It never replaces an entry
// but the one that the caller checked (or none): where the file system has no
// no-replace rename, a file goes by a hard link, which the kernel never lets
// replace anything, and then its old name is removed; a replacement goes by an
// exchange of the two names where the file system has it, so that the entry
// taken out can be checked and swapped back, and otherwise by moving the entry
// aside first. Where none of these exists (a folder, a file system without hard
// links), the move is refused and the result says why. A hard link is taken
// only where two names of one file show one inode number: some FUSE drives
// (sshfs, and any libfuse file system without "use_ino") make a number up for
// each name, and there nothing could tell the file from another that took its
// old name meanwhile, so the move is refused before its link is made.
//
// Limits: a name that another program swaps between the kernel's steps (a link
// and the removal of the old name) can only be noticed, not prevented; such a
// file stays under some name, and the result names it (`keptAside`).
class FilePlacement {
public:
    // What stands under a name, as the kernel tells entries apart: an inode
    // number is given again once its file is gone, so the birth time tells a
    // new file from the old; where the file system records none (FUSE drives,
    // some network shares), the time of the last change of contents does,
    // which a rename leaves alone (a file written to since it was checked
    // then counts as another).
    struct Entry {
        dev_t dev = 0;
        ino_t ino = 0;
        bool folder = false;
        qint64 bornNs = -1;  // -1: not recorded
        qint64 modifiedNs = 0;
        bool operator==(const Entry& o) const {
            if (dev != o.dev || ino != o.ino)
                return false;
            return bornNs >= 0 && o.bornNs >= 0 ? bornNs == o.bornNs : modifiedNs == o.modifiedNs;
        }
        bool operator!=(const Entry& o) const { return !(*this == o); }
    };

    enum class Outcome {
        Done,
        // Something other than the entry that may go stands under the name.
        Taken,
        CrossDevice,
        // The file system offers no move that could not replace something.
        Unsupported,
        // Only a hard link could move it, and the file system shows two names
        // of one file under two inode numbers, so it could not be checked.
        Unverifiable,
        Failed
    };

    struct Result {
        Outcome outcome = Outcome::Failed;
        int error = 0;
        // The name in the target folder under which an entry taken out of the
        // way stayed, when it could not be put back (empty: none).
        QByteArray keptAside;
        bool ok() const { return outcome == Outcome::Done; }
    };

    // The entry under `name` in `folder`, links not followed; none when missing.
    static std::optional<Entry> entryOf(int folder, const QByteArray& name);

    // Moves `from` (in `fromFolder`) to `to` (in `toFolder`). Without
    // `replaceable` nothing that stands under `to` is replaced; with it, only
    // that entry (a file) is, and a name that has come free since is taken.
    static Result move(int fromFolder, const QByteArray& from, int toFolder, const QByteArray& to,
                       const std::optional<Entry>& replaceable = std::nullopt);

    // The operator's words for a failed move (empty for Done).
    static QString why(const Result& r);

    static constexpr const char* kAsidePrefix = ".vexora-kept-";

private:
    static Result moveToFreeName(int fromFolder, const QByteArray& from, int toFolder,
                                 const QByteArray& to);
    static Result linkThenUnlink(int fromFolder, const QByteArray& from, int toFolder,
                                 const QByteArray& to);
    static Result checkLinks(int fromFolder, const QByteArray& from, int toFolder);
    static Result replaceByExchange(int fromFolder, const QByteArray& from, int toFolder,
                                    const QByteArray& to, const Entry& replaceable, bool* tried);
    static Result replaceByMovingAside(int fromFolder, const QByteArray& from, int toFolder,
                                       const QByteArray& to, const Entry& replaceable);
};

}  // namespace vexora
