#pragma once

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace vexora::test {

// Pings the top-level windows of chosen processes with _NET_WM_PING every
// `intervalMs`, as a window manager does to find a program that hangs, and
// keeps, for each process, the longest time one of its windows left a ping
// unanswered. A program answers from its GUI thread's event loop, so this is
// how long that thread was held. Mapped windows are found by _NET_WM_PID
// down to three levels below the root (inside a window manager's frames); a
// window that goes away or is unmapped takes its unanswered pings with it. Its own X
// connection and thread; any thread may read the figures.
class WindowPing {
public:
    // `display` empty: the DISPLAY of the environment.
    explicit WindowPing(const QString& display = {}, int intervalMs = 50);
    ~WindowPing();
    WindowPing(const WindowPing&) = delete;
    WindowPing& operator=(const WindowPing&) = delete;

    // Empty when it runs; else why not.
    QString error() const { return error_; }
    // Starts watching process `pid`, its figures at zero.
    void watch(qint64 pid);
    // Its figures start again from zero (pings under way are forgotten).
    void restart(qint64 pid);
    // The longest wait for an answer so far, the wait still open included.
    qint64 longestSilenceMs(qint64 pid) const;
    // Answers received so far.
    int answers(qint64 pid) const;

private:
    struct Window {
        std::int64_t pendingSinceMs = 0;  // the oldest unanswered ping; 0: none
        bool seen = false;
    };
    struct Process {
        std::map<std::uint32_t, Window> windows;
        qint64 longestMs = 0;
        int answers = 0;
    };
    void run();
    void pingAll(std::int64_t nowMs);
    void readAnswers(std::int64_t nowMs);

    const int intervalMs_;
    QString error_;
    void* connection_ = nullptr;  // xcb_connection_t, only the thread uses it
    std::uint32_t root_ = 0;
    std::uint32_t protocolsAtom_ = 0;
    std::uint32_t pingAtom_ = 0;
    std::uint32_t pidAtom_ = 0;
    mutable std::mutex mutex_;  // processes_
    std::map<qint64, Process> processes_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace vexora::test
