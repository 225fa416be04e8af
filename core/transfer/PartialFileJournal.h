#pragma once

#include <QString>

namespace vexora {

// Hidden partial files of receipts under way (".vexora-part-*"), listed in a
// file of the data directory with the mark of the process that writes each
// (LiveMark: a lock the kernel drops when that process dies), so that files
// left by a process that died are removed when the program starts again,
// whatever process has its id by then. Shared by every process of this user
// (both programs use the same data directory); a lock on a file beside it
// keeps their updates apart.
//
// GUI thread only.
class PartialFileJournal {
public:
    // False, and nothing kept, for a path that its line would not give back
    // (one with a NUL, or text without a UTF-8 form), when the journal is
    // locked by another process for too long, when this process's mark cannot
    // be made, or when its new text could not
    // be written (a full disk, a folder where the file should be): no file
    // may then be made.
    static bool add(const QString& partPath);
    static void remove(const QString& partPath);
    // Removes the partial files of processes that no longer run and forgets
    // them; entries of running processes stay. Once per process, before its
    // first receipt.
    static void sweep();

    static QString journalPath();
    // Only such names are ever removed, whatever the journal holds.
    static bool isPartName(const QString& fileName);
    static constexpr const char* kPrefix = ".vexora-part-";
};

}  // namespace vexora
