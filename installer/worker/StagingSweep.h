#pragma once

#include <ctime>
#include <string>

namespace vexora {

// Staging folders that earlier runs of the worker left behind when they died (a
// killed worker never reaches its clean-up). Each live folder holds a lock file that
// its worker keeps locked (flock) for its whole run, so a folder whose lock can be
// taken belongs to no running worker.
class StagingSweep {
public:
    // The lock file inside every staging folder.
    static constexpr const char* kLockName = "lock";
    // A folder without a lock file (made by a release before the lock, or caught
    // between its creation and its lock) counts as abandoned only once it has not
    // changed for this long: no install runs that long.
    static constexpr std::time_t kUnlockedAge = 24 * 60 * 60;

    // Removes the abandoned staging folders directly in `parent` whose names are
    // `prefix` and six characters as mkdtemp makes them. Only folders owned by root,
    // private to it and on the parent's file system are touched; no link is
    // followed, and a folder holding anything but plain entries stays. Errors are
    // ignored: a folder that cannot be removed is left for a later run.
    static void removeAbandoned(const std::string& parent, const std::string& prefix,
                                std::time_t now);

    // Creates the lock file in the new staging folder and locks it; returns its
    // descriptor (close-on-exec, kept open for the run), or -1 on failure.
    static int lockNew(const std::string& folder);
};

}  // namespace vexora
