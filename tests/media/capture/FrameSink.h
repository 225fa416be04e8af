#pragma once

#include "media/capture/CapturedFrame.h"

#include <QElapsedTimer>

#include <atomic>
#include <mutex>
#include <vector>

namespace vexora::test {

// Collects what a capture's frame callback delivers (on the capture thread) for the
// test thread to inspect.
class FrameSink {
public:
    FrameSink() { clock_.start(); }

    // The callback to hand to start().
    auto callback() {
        return [this](const CapturedFrame& frame) { onFrame(frame); };
    }

    int count() const { return count_.load(); }
    CapturedFrame last() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }
    std::vector<qint64> arrivals() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrivals_;
    }
    // Frames that arrive from now on; returns the count to wait beyond.
    int mark() const { return count_.load(); }

private:
    void onFrame(const CapturedFrame& frame) {
        std::lock_guard<std::mutex> lock(mutex_);
        last_ = frame;
        arrivals_.push_back(clock_.nsecsElapsed());
        count_.fetch_add(1);
    }

    mutable std::mutex mutex_;
    CapturedFrame last_;
    std::vector<qint64> arrivals_;
    std::atomic<int> count_{0};
    QElapsedTimer clock_;
};

}  // namespace vexora::test
