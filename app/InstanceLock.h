#pragma once

#include <QString>

namespace vexora {

// The single-instance lock ("ctl.lock" or "agent.lock" in the data directory):
// an exclusive lock of the kernel on that file, held through a descriptor that
// stays open for the life of the process and is closed on exec, so no program
// it starts keeps it. The kernel drops it when its holder dies, however it dies;
// a process id written in the file cannot decide it, since a restart may be
// given the same id (a process-id namespace gives it on every start).
//
// The file also names its holder (process id, program and host, one a line) for
// whoever looks, and so that an older version of the programs, which judges by
// those lines, sees the lock as held too.
//
// Only a lock that a running process holds means another instance. Any other
// failure (a full disk, a read-only home, a folder without permission) is a
// problem to report: the program then runs without the lock rather than not at
// all, since a computer whose disk filled up still needs its remote maintenance.
class InstanceLock {
public:
    enum class Outcome { Locked, HeldByAnother, Unavailable };

    explicit InstanceLock(const QString& path);
    // Removes the file, then lets the lock go.
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Tries for 200 ms: an instance that is just ending lets go within that.
    Outcome take();
    // Why the lock could not be made (Unavailable), or why its file could not
    // be written although the lock holds (Locked); in the user's words. Empty
    // when there is nothing to say.
    QString problem() const { return problem_; }

private:
    // Replaced: the path no longer names the file that was locked (its holder
    // removed it on the way out), so the next attempt makes it anew.
    enum class Attempt { Locked, Held, Replaced, Failed };
    Attempt tryOnce();
    void recordHolder(bool writable);

    QString path_;
    int fd_ = -1;
    QString problem_;
};

}  // namespace vexora
