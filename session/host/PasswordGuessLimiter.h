#pragma once

#include <QHash>
#include <QString>

#include <cstdint>
#include <set>
#include <utility>

namespace vexora {

// Bounds guessing of the agent's fixed password. A caller whose password was
// wrong kFreeFailures times in a row is locked out for kFirstLockMs, and each
// further wrong password after a lock-out doubles that time (up to
// kMaxLockMs); while locked out, none of its passwords is compared, the right
// one included. A right password forgets the caller, and so does an hour
// without a wrong one.
//
// Across all callers, wrong passwords draw on one bucket of kBurst that
// refills by one every kRefillMs. While it is empty, the password of a caller
// that guessed wrong within kMaxLockMs is not compared, so many ids taking
// turns still guess no faster than the bucket refills. A caller without a
// recent wrong password (the owner) is compared all the same: nobody waits
// longer than kMaxLockMs for the others' guesses.
//
// Pure: every call takes the steady clock's time in milliseconds. It
// remembers at most kMaxCallers callers, enough that ids taking turns by the
// thousand are all still known when their turn comes again; when full, the
// record that would be forgotten first makes room. One thread (the hub's).
class PasswordGuessLimiter {
public:
    static constexpr int kFreeFailures = 5;
    static constexpr std::int64_t kFirstLockMs = 10000;
    static constexpr std::int64_t kMaxLockMs = 3600000;
    static constexpr std::int64_t kForgetMs = 3600000;
    static constexpr int kBurst = 20;
    static constexpr std::int64_t kRefillMs = 3000;
    static constexpr int kMaxCallers = 8192;

    enum class Verdict { Compare, CallerLocked, AllLocked };
    // What one wrong password began.
    struct Lock {
        std::int64_t callerMs = 0;  // a lock-out of the caller for this long; 0 none
        bool all = false;           // the bucket ran empty: recent guessers wait for it
    };

    // Whether `caller`'s password may be compared now.
    Verdict admit(const QString& caller, std::int64_t nowMs);
    // After a compared password: wrong, or right.
    Lock failed(const QString& caller, std::int64_t nowMs);
    void succeeded(const QString& caller);

    int callerCount() const { return int(callers_.size()); }

private:
    struct Caller {
        int failures = 0;
        std::int64_t lastFailureMs = 0;
        std::int64_t lockedUntilMs = 0;
        // From when on the caller may be forgotten.
        std::int64_t forgetAtMs() const {
            return (lockedUntilMs > lastFailureMs ? lockedUntilMs : lastFailureMs) + kForgetMs;
        }
    };

    void refill(std::int64_t nowMs);
    void forget(const QString& caller);

    QHash<QString, Caller> callers_;
    // (forgetAtMs, caller) of every record: the first to be forgotten in front.
    std::set<std::pair<std::int64_t, QString>> byForget_;
    int tokens_ = kBurst;
    std::int64_t refillFromMs_ = 0;
    // The bucket ran empty and has not been full since: one lock-out of all.
    bool allLocked_ = false;
};

}  // namespace vexora
