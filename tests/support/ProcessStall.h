#pragma once

#include <QtGlobal>

#include <atomic>
#include <thread>

namespace vexora::test {

// Stands a process still (SIGSTOP), as a stalled daemon would be, until
// resume() or destruction. A thread of its own lets it go on after `limitMs`
// whatever the caller does meanwhile, so a caller blocked on the process (a
// teardown that waits for it) ends, late, instead of hanging.
class ProcessStall {
public:
    ProcessStall(qint64 pid, int limitMs);
    ~ProcessStall() { resume(); }
    ProcessStall(const ProcessStall&) = delete;
    ProcessStall& operator=(const ProcessStall&) = delete;

    // False when the process could not be stopped.
    bool stopped() const { return stopped_; }
    void resume();

private:
    const qint64 pid_;
    bool stopped_ = false;
    std::atomic<bool> release_{false};
    std::thread resumer_;
};

}  // namespace vexora::test
