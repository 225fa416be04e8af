#pragma once

#include <memory>
#include <mutex>

namespace vexora {

class P2PTransport;

// What lets a file transfer's transport reach its owner: every callback of the
// transport runs through the gate, and once the owner has closed it none runs
// again. close() waits for a callback that is running, so afterwards the owner
// may take its file back and go away while the transport's thread still winds
// down elsewhere.
//
// Callbacks run on the transport's thread (or the thread that stops it);
// close() on the owner's thread. The mutex is held while a callback runs, so a
// callback must not wait for the owner's thread.
class TransportGate {
public:
    template <class F>
    void run(F&& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (open_)
            f();
    }
    // Runs `f` under the lock whether the gate is open or not: for the owner's
    // reads of what callbacks write.
    template <class F>
    void locked(F&& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        f();
    }
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }

    // Closes `gate`, ends the transport's file at once, then stops (joins) and
    // destroys the transport on a worker thread, so the owner's thread never
    // waits for the transport's.
    static void release(std::unique_ptr<P2PTransport> transport,
                        const std::shared_ptr<TransportGate>& gate);

private:
    std::mutex mutex_;
    bool open_ = true;
};

}  // namespace vexora
