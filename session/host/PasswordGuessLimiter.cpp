#include "session/host/PasswordGuessLimiter.h"

#include <algorithm>

namespace vexora {
namespace {

// Doublings past this one would only pass the cap (and then overflow).
constexpr int kMaxDoublings = 20;

}  // namespace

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
        allLocked_ = false;
    }
}

PasswordGuessLimiter::Verdict PasswordGuessLimiter::admit(const QString& caller,
                                                          std::int64_t nowMs) {
    refill(nowMs);
    const auto it = callers_.find(caller);
    if (it != callers_.end()) {
        if (nowMs < it->lockedUntilMs)
            return Verdict::CallerLocked;
        if (nowMs >= it->forgetAtMs())
            callers_.erase(it);
    }
    return tokens_ > 0 ? Verdict::Compare : Verdict::AllLocked;
}

PasswordGuessLimiter::Caller& PasswordGuessLimiter::entry(const QString& caller,
                                                          std::int64_t nowMs) {
    auto it = callers_.find(caller);
    if (it != callers_.end())
        return *it;
    if (callers_.size() >= kMaxCallers) {
        // The caller whose record would be forgotten first makes room.
        auto oldest = callers_.begin();
        for (auto c = callers_.begin(); c != callers_.end(); ++c) {
            if (c->forgetAtMs() < oldest->forgetAtMs())
                oldest = c;
        }
        callers_.erase(oldest);
    }
    Caller fresh;
    fresh.lastFailureMs = nowMs;
    return *callers_.insert(caller, fresh);
}

PasswordGuessLimiter::Lock PasswordGuessLimiter::failed(const QString& caller, std::int64_t nowMs) {
    refill(nowMs);
    Lock lock;
    if (tokens_ > 0 && --tokens_ == 0 && !allLocked_) {
        allLocked_ = true;
        lock.all = true;
    }
    Caller& c = entry(caller, nowMs);
    ++c.failures;
    c.lastFailureMs = nowMs;
    if (c.failures >= kFreeFailures) {
        const int doublings = std::min(c.failures - kFreeFailures, kMaxDoublings);
        lock.callerMs = std::min(kFirstLockMs << doublings, kMaxLockMs);
        c.lockedUntilMs = nowMs + lock.callerMs;
    }
    return lock;
}

void PasswordGuessLimiter::succeeded(const QString& caller) {
    callers_.remove(caller);
}

}  // namespace vexora
