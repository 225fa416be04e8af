/*
 * The constructor sends SIGSTOP and starts a thread that sends SIGCONT once resume() sets release_
 * or the limit passes, checking every 20 ms.
 */
#include "tests/support/ProcessStall.h"

#include <chrono>
#include <csignal>

namespace vexora::test {

ProcessStall::ProcessStall(qint64 pid, int limitMs) : pid_(pid) {
    if (pid_ <= 0 || ::kill(pid_t(pid_), SIGSTOP) != 0)
        return;
    stopped_ = true;
    resumer_ = std::thread([this, limitMs] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!release_.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::kill(pid_t(pid_), SIGCONT);
    });
}

// Joining means SIGCONT has been sent before this returns; when the stop failed there is no thread
// and only the flag is set.
void ProcessStall::resume() {
    release_ = true;
    if (resumer_.joinable())
        resumer_.join();
}

}  // namespace vexora::test
