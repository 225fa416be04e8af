#pragma once

#include <cstdint>
#include <mutex>

namespace vexora {

// Bounds the probes a transport sends, whatever the peer announced and
// whoever probes it: a bucket of kBurst probes refilled at kPerSecond. A pass
// over a full candidate list still fits; a flood of addresses cannot turn the
// transport into a datagram cannon. Thread-safe; `budgetMutex_` guards only
// the bucket.
class P2PProbeBudget {
public:
    static constexpr int kPerSecond = 300;
    static constexpr int kBurst = 100;

    // One probe may go now; it is counted.
    bool take(std::int64_t nowNs);
    void reset();

private:
    mutable std::mutex budgetMutex_;
    double tokens_ = kBurst;
    std::int64_t lastNs_ = 0;
};

}  // namespace vexora
