#pragma once

#include <QLockFile>
#include <QString>

namespace vexora {

// The single-instance lock ("ctl.lock" or "agent.lock" in the data directory).
// Only a lock that a running process holds means another instance. Any other
// failure (a full disk, a read-only home, a folder without permission) is a
// problem to report: the program then runs without the lock rather than not at
// all, since a computer whose disk filled up still needs its remote maintenance.
class InstanceLock {
public:
    enum class Outcome { Locked, HeldByAnother, Unavailable };

    explicit InstanceLock(const QString& path);

    // Tries for 200 ms; a lock left by a process that has ended is taken over.
    Outcome take();
    // Why the lock could not be made (Unavailable), in the user's words.
    QString problem() const { return problem_; }

private:
    // The holder named in the lock file is a process running on this computer.
    // Unreadable information counts as held: the holder may be writing it now.
    bool heldByLiveProcess() const;

    QString path_;
    QLockFile lock_;
    QString problem_;
};

}  // namespace vexora
