/*
 * Keeps the send times of pings not yet answered, plus the latest ping and answer times; pinged
 * and returned maintain the oldest-first queue that oldestOutMs reads, and stalled compares the
 * two times with kSilenceMs.
 */
#include "session/host/RelayProbe.h"

namespace vexora {

void RelayProbe::pinged(std::int64_t nowMs) {
    // After a pause longer than kSilenceMs, every earlier ping is dropped before this one joins.
    if (lastPingMs_ && nowMs - *lastPingMs_ > kSilenceMs)
        out_.clear();
    lastPingMs_ = nowMs;
    out_.push_back(nowMs);
    if (out_.size() > kMaxOut)
        out_.pop_front();
}

void RelayProbe::returned(std::int64_t sentMs) {
    while (!out_.empty() && out_.front() <= sentMs)
        out_.pop_front();
}

std::optional<std::int64_t> RelayProbe::oldestOutMs() const {
    if (out_.empty())
        return std::nullopt;
    return out_.front();
}

bool RelayProbe::stalled(std::int64_t nowMs) const {
    if (!lastAnswerMs_ || !lastPingMs_)
        return false;
    return nowMs - *lastPingMs_ <= kSilenceMs && nowMs - *lastAnswerMs_ > kSilenceMs;
}

}  // namespace vexora
