#pragma once

#include <chrono>
#include <cstdint>

#include <time.h>

namespace vexora {

// The monotonic clock (CLOCK_MONOTONIC) that the transport's timers and the
// capture backends' time stamps share. On Linux the standard library's steady clock
// reads CLOCK_MONOTONIC, so a value from here is also an absolute deadline for
// clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME).
inline std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline std::int64_t steadyMs() {
    return steadyNs() / 1000000;
}

// Milliseconds on CLOCK_BOOTTIME: like the monotonic clock it never jumps when
// the date is set, but it also counts the time the machine was suspended, so a
// span measured on it is the time that really passed (an operator's absence).
inline std::int64_t bootMs() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace vexora
