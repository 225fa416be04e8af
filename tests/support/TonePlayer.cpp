/*
 * Plays a sine on a PulseAudio playback stream from a worker thread. start() opens the stream with
 * a short target queue and launches run(). run() builds 960-sample blocks with sine(), carrying
 * the phase across blocks so the tone has no seams, and records in startedMs_ when the first block
 * is handed over. stop() clears running_ and joins the thread before freeing the stream.
 */
#include "tests/support/TonePlayer.h"

#include "tests/support/ToneMath.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>
#include <vector>

namespace vexora::test {

TonePlayer::~TonePlayer() {
    stop();
}

bool TonePlayer::start(const QString& server, double hz, const QString& device) {
    stop();
    pa_sample_spec ss{};
    ss.format = PA_SAMPLE_FLOAT32LE;
    ss.rate = 48000;
    ss.channels = 1;
    // A short queue: the tone starts when the test says it did.
    pa_buffer_attr attr;
    attr.maxlength = std::uint32_t(-1);
    // Two blocks: 2 × 960 × 4 = 7680 bytes, which is 40 ms at 48 kHz.
    attr.tlength = 2 * 960 * sizeof(float);
    attr.prebuf = std::uint32_t(-1);
    attr.minreq = std::uint32_t(-1);
    attr.fragsize = std::uint32_t(-1);
    int err = 0;
    const QByteArray address = server.toUtf8();
    const QByteArray sink = device.toUtf8();
    stream_ = pa_simple_new(address.constData(), "vexora-test", PA_STREAM_PLAYBACK,
                            device.isEmpty() ? nullptr : sink.constData(), "test tone", &ss,
                            nullptr, &attr, &err);
    if (!stream_) {
        error_ = QStringLiteral("play on %1: %2").arg(server, QString::fromUtf8(pa_strerror(err)));
        return false;
    }
    // Cleared so that startedMs() reads 0 until this run's first block is written.
    startedMs_ = 0;
    running_ = true;
    thread_ = std::thread(&TonePlayer::run, this, hz);
    return true;
}

void TonePlayer::stop() {
    running_ = false;
    if (thread_.joinable())
        thread_.join();
    if (stream_)
        pa_simple_free(stream_);
    stream_ = nullptr;
}

void TonePlayer::run(double hz) {
    double phase = 0.0;
    while (running_.load()) {
        const std::vector<float> block = sine(960, hz, 0.5f, phase);
        // Stamped just before the first write, once per start().
        if (startedMs_.load() == 0)
            startedMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
        int err = 0;
        // Blocks at the audio clock once the queue is full.
        if (pa_simple_write(stream_, block.data(), block.size() * sizeof(float), &err) < 0)
            return;
    }
}

}  // namespace vexora::test
