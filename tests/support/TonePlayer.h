#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <thread>

struct pa_simple;

namespace vexora::test {

// Plays a continuous sine (48 kHz mono float, amplitude 0.5) on the default
// sink of one PulseAudio server, or on one named sink, from a thread of its
// own until stopped. Independent of the product's audio classes.
class TonePlayer {
public:
    TonePlayer() = default;
    ~TonePlayer();
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

    // `device` empty: the default sink. False with error() set.
    bool start(const QString& server, double hz, const QString& device = {});
    void stop();
    QString error() const { return error_; }
    // Steady ms at which the first block was handed to the server.
    std::int64_t startedMs() const { return startedMs_.load(); }

private:
    void run(double hz);

    pa_simple* stream_ = nullptr;
    std::atomic<bool> running_{false};
    std::atomic<std::int64_t> startedMs_{0};
    std::thread thread_;
    QString error_;
};

}  // namespace vexora::test
