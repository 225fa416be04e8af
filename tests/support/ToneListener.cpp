/*
 * Captures PulseAudio monitor audio on a worker thread and answers tone queries over what it has
 * captured. start() opens a record stream and launches run(), which under mutex_ appends each
 * 960-sample block to samples_ and its arrival time to arrivalMs_. This keeps block i at
 * samples_[i * kBlock]. The query methods lock the same mutex and scan both vectors. stop() joins
 * the thread before the stream is freed.
 */
#include "tests/support/ToneListener.h"

#include "tests/support/ToneMath.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>

namespace vexora::test {
namespace {

std::int64_t steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

ToneListener::~ToneListener() {
    stop();
}

bool ToneListener::start(const QString& server) {
    stop();
    pa_sample_spec ss{};
    ss.format = PA_SAMPLE_FLOAT32LE;
    ss.rate = 48000;
    ss.channels = 1;
    pa_buffer_attr attr;
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = std::uint32_t(-1);
    attr.prebuf = std::uint32_t(-1);
    attr.minreq = std::uint32_t(-1);
    // 960 floats × 4 bytes = 3840 bytes, which is 20 ms at 48 kHz; the fields set to -1 keep the
    // server's defaults.
    attr.fragsize = kBlock * sizeof(float);  // 20 ms, so arrival times mean something
    int err = 0;
    const QByteArray address = server.toUtf8();
    stream_ = pa_simple_new(address.constData(), "vexora-test", PA_STREAM_RECORD,
                            "@DEFAULT_MONITOR@", "tone listener", &ss, nullptr, &attr, &err);
    if (!stream_) {
        error_ =
            QStringLiteral("record on %1: %2").arg(server, QString::fromUtf8(pa_strerror(err)));
        return false;
    }
    running_ = true;
    // running_ is set before the thread starts so that its loop does not exit at once.
    thread_ = std::thread(&ToneListener::run, this);
    return true;
}

void ToneListener::stop() {
    // The thread sees the flag only after its current read returns, up to a block later; the
    // stream is freed only after the join.
    running_ = false;
    if (thread_.joinable())
        thread_.join();
    if (stream_)
        pa_simple_free(stream_);
    stream_ = nullptr;
}

void ToneListener::run() {
    std::vector<float> block(kBlock);
    while (running_.load()) {
        int err = 0;
        // A read error ends the thread, so samples stop growing even though running_ stays true.
        if (pa_simple_read(stream_, block.data(), block.size() * sizeof(float), &err) < 0)
            return;
        // The time is taken after the read returns, that is, once the whole block has arrived.
        const std::int64_t now = steadyNowMs();
        std::lock_guard<std::mutex> lock(mutex_);
        samples_.insert(samples_.end(), block.begin(), block.end());
        arrivalMs_.push_back(now);
    }
}

bool ToneListener::holdsTone(const float* block, int frames, double hz) {
    const double energy = rms(block, frames);
    // A block with RMS below 0.02 counts as silence, whatever its spectrum.
    if (energy < 0.02)
        return false;
    // A pure tone on a bin puts half of N x the block's energy into its bin.
    const double share = tonePower(block, frames, hz) / (double(frames) * energy * energy * frames);
    // A tone on a bin gives a share of 0.5. For example, amplitude 0.5 over 960 frames gives power
    // 240² = 57600 against 960 × 120 = 115200. Bins lie every 50 Hz (48000 / 960).
    return share > 0.25;
}

std::int64_t ToneListener::onsetMs(double hz, std::int64_t sinceMs) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < arrivalMs_.size(); ++i) {
        if (arrivalMs_[i] >= sinceMs && holdsTone(samples_.data() + i * kBlock, kBlock, hz))
            return arrivalMs_[i];
    }
    return -1;
}

int ToneListener::blocksWith(double hz, std::int64_t sinceMs) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (size_t i = 0; i < arrivalMs_.size(); ++i) {
        if (arrivalMs_[i] >= sinceMs && holdsTone(samples_.data() + i * kBlock, kBlock, hz))
            ++n;
    }
    return n;
}

double ToneListener::lastFrequency(int frames) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Uses the newest min(frames, captured) samples; with nothing captured yet, lastRms returns 0.
    const int n = std::min(frames, int(samples_.size()));
    return dominantFrequency(samples_.data() + samples_.size() - size_t(n), n);
}

double ToneListener::lastRms(int frames) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const int n = std::min(frames, int(samples_.size()));
    return rms(samples_.data() + samples_.size() - size_t(n), n);
}

int ToneListener::blocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(arrivalMs_.size());
}

}  // namespace vexora::test
