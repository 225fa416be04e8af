#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

struct pa_simple;

namespace vexora::test {

// Records the default sink's monitor of one PulseAudio server (48 kHz mono
// float, 20 ms blocks) on a thread of its own, noting the steady time at which
// each block arrived, and finds tones in it by frequency. An observer of its
// own: it does not use the product's audio classes.
class ToneListener {
public:
    static constexpr int kBlock = 960;

    ToneListener() = default;
    ~ToneListener();
    ToneListener(const ToneListener&) = delete;
    ToneListener& operator=(const ToneListener&) = delete;

    // `server`: "unix:/..." of the daemon. False with error() set.
    bool start(const QString& server);
    void stop();
    QString error() const { return error_; }

    // Steady ms of the first block that arrived at or after `sinceMs` in which
    // `hz` carries most of the sound; -1 when none yet.
    std::int64_t onsetMs(double hz, std::int64_t sinceMs) const;
    // Blocks that arrived at or after `sinceMs` holding `hz` as above.
    int blocksWith(double hz, std::int64_t sinceMs) const;
    // The strongest frequency and the RMS of the last `frames` samples.
    double lastFrequency(int frames) const;
    double lastRms(int frames) const;
    int blocks() const;

    // Whether one block is mostly the tone `hz` (and not silence).
    static bool holdsTone(const float* block, int frames, double hz);

private:
    void run();

    pa_simple* stream_ = nullptr;
    std::atomic<bool> running_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<float> samples_;
    std::vector<std::int64_t> arrivalMs_;  // one per block
    QString error_;
};

}  // namespace vexora::test
