#pragma once

#include <atomic>
#include <cstdint>

namespace vexora {

// Counters of one session's media stages, filled by every stage on its own
// thread (capture on the host's capture thread, the rest on the GUI thread)
// and read by tests and benchmarks. Each field is atomic on its own; a
// reader gets no consistent snapshot across fields, nor needs one.
struct MediaStats {
    // Host.
    std::atomic<std::uint64_t> captured{0};
    std::atomic<std::uint64_t> skipped{0};  // identical to the reference
    std::atomic<std::uint64_t> encoded{0};
    std::atomic<std::uint64_t> sent{0};     // reached delivery
    std::atomic<std::uint64_t> dropped{0};  // no encoder, encode failure, backlog, no recipient
    std::atomic<std::uint64_t> scaleUs{0};  // totals, microseconds
    std::atomic<std::uint64_t> encodeUs{0};
    // Viewer.
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> stale{0};
    std::atomic<std::uint64_t> decoded{0};
    std::atomic<std::uint64_t> decodeFailed{0};
    std::atomic<std::uint64_t> painted{0};
    std::atomic<std::uint64_t> decodeUs{0};
    std::atomic<std::uint64_t> audioFrames{0};
};

}  // namespace vexora
