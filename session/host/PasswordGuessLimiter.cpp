/*
 * Limits password guesses in two ways. A shared bucket holds kBurst tokens and gains one per
 * kRefillMs. Per-caller records lock a caller for a doubling time once its failures reach
 * kFreeFailures. admit is asked before a comparison, and failed or succeeded after it. callers_
 * and byForget_ index the same records; byForget_ is ordered by forget time, so the earliest
 * record is evicted once kMaxCallers are held.
 */
#include "session/host/PasswordGuessLimiter.h"

#include <algorithm>

namespace vexora {
namespace {

// Doublings past this one would only pass the cap (and then overflow).
constexpr int kMaxDoublings = 20;

}  // namespace

// A full bucket moves the refill clock to now, so time spent full earns nothing. Otherwise the
// clock moves by exactly the whole steps taken. Example: 2.5 periods give 2 tokens, and the half
// period carries over.
void PasswordGuessLimiter::refill(std::int64_t nowMs) {
    if (tokens_ >= kBurst) {
        refillFromMs_ = nowMs;
        return;
    }
    const std::int64_t steps = (nowMs - refillFromMs_) / kRefillMs;
    if (steps <= 0)
        return;
    tokens_ = int(std::min<std::int64_t>(kBurst, tokens_ + steps));
    refillFromMs_ += steps * kRefillMs;
    if (tokens_ >= kBurst) {
        refillFromMs_ = nowMs;
        // Filling up clears the flag, so the next emptying reports an all-lock again.
        allLocked_ = false;
    }
}

PasswordGuessLimiter::Verdict PasswordGuessLimiter::admit(const QString& caller,
                                                          std::int64_t nowMs) {
    refill(nowMs);
    const auto it = callers_.constFind(caller);
    if (it == callers_.cend())
        return Verdict::Compare;
    if (nowMs < it->lockedUntilMs)
        return Verdict::CallerLocked;
    if (nowMs >= it->forgetAtMs()) {
        forget(caller);
        return Verdict::Compare;
    }
    // With the bucket empty, only callers that failed within kMaxLockMs are held off. Unknown or
    // long-quiet callers still compare.
    const bool recentGuesser = nowMs - it->lastFailureMs < kMaxLockMs;
    return tokens_ > 0 || !recentGuesser ? Verdict::Compare : Verdict::AllLocked;
}

void PasswordGuessLimiter::forget(const QString& caller) {
    const auto it = callers_.find(caller);
    if (it == callers_.end())
        return;
    byForget_.erase({it->forgetAtMs(), caller});
    callers_.erase(it);
}

PasswordGuessLimiter::Lock PasswordGuessLimiter::failed(const QString& caller, std::int64_t nowMs) {
    refill(nowMs);
    Lock lock;
    // The all-lock is reported only on the failure that empties the bucket, and once until it
    // refills.
    if (tokens_ > 0 && --tokens_ == 0 && !allLocked_) {
        allLocked_ = true;
        lock.all = true;
    }
    Caller c;
    if (callers_.contains(caller)) {
        c = callers_.value(caller);
        forget(caller);
    } else {
        // The earliest-forgotten records go first until there is room.
        while (callers_.size() >= kMaxCallers && !byForget_.empty()) {
            const QString first = byForget_.begin()->second;
            forget(first);
        }
    }
    ++c.failures;
    c.lastFailureMs = nowMs;
    if (c.failures >= kFreeFailures) {
        const int doublings = std::min(c.failures - kFreeFailures, kMaxDoublings);
        // The failure that reaches kFreeFailures locks for kFirstLockMs, each later one doubles
        // it, and kMaxLockMs caps it.
        lock.callerMs = std::min(kFirstLockMs << doublings, kMaxLockMs);
        c.lockedUntilMs = nowMs + lock.callerMs;
    }
    // The forget time may have moved with this failure, so the record, removed above, goes back
    // into both indexes with the new key.
    callers_.insert(caller, c);
    byForget_.insert({c.forgetAtMs(), caller});
    return lock;
}

void PasswordGuessLimiter::succeeded(const QString& caller) {
    forget(caller);
}

}  // namespace vexora
