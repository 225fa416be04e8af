#pragma once

#include <QByteArray>
#include <QString>

namespace vexora {

// Marks of running processes: each process that asks gets a name of its own,
// a file of that name in a folder, which it keeps locked (flock) for as long
// as it runs. The kernel drops the lock when the process dies, however it
// dies, so "does its writer still run" is answered by the lock, not by a
// process id, which a restart in a process-id namespace (or a busy system)
// hands to another process.
//
// Callers keep the calls of all processes apart with a lock of their own: a
// mark is made and cleared only under it, so a mark is never taken for dead
// between its making and its locking.
class LiveMark {
public:
    // This process's mark in `folder` (made with the folder on first use, and
    // again in a child made by fork); empty when it cannot be made.
    static QByteArray own(const QString& folder);
    // Whether the process that made `mark` still runs. A mark that is
    // malformed or missing is dead.
    static bool alive(const QString& folder, const QByteArray& mark);
    // Removes the marks of processes that no longer run.
    static void clearDead(const QString& folder);
    // Whether `text` has a mark's form (what own() gives).
    static bool isMark(const QByteArray& text);
};

}  // namespace vexora
