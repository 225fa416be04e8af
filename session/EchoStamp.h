#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace vexora {

// The viewer's stamp of the newest input message that reached the host and
// when it arrived (steady ms). The host echoes it once, in the next frame
// encoded less than kFreshMs after its arrival, so that the viewer can measure
// the time from input to picture.
//
// Threads: stored by the link's thread, taken by the capture thread.
class EchoStamp {
public:
    static constexpr std::int64_t kFreshMs = 500;

    void store(std::uint64_t stamp, std::int64_t arrivalMs);
    // The stamp to echo in a frame encoded at `nowMs`, at most once; nullopt
    // when there is none, it was taken already or it is too old.
    std::optional<std::uint64_t> take(std::int64_t nowMs);

    std::uint64_t stamp() const { return stamp_.load(); }
    std::int64_t arrivalMs() const { return arrivalMs_.load(); }

private:
    std::atomic<std::uint64_t> stamp_{0};
    std::atomic<std::int64_t> arrivalMs_{0};
};

}  // namespace vexora
