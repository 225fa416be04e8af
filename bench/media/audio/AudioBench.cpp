// Audio costs and timing: Opus work per 20 ms block and the delay from sound to
// its callback, against the block's own duration at the audio clock; the longest
// wait for a block and the time stop() takes, against the same recording loop with
// the library's default fragment size. Runs its own PulseAudio daemon (null sink).
#include "bench/media/audio/OnsetProbe.h"
#include "bench/support/BenchTable.h"
#include "media/audio/AudioCapture.h"
#include "media/audio/PulseSimple.h"
#include "media/codec/OpusDecoderWrap.h"
#include "media/codec/OpusEncoderWrap.h"
#include "tests/support/PulseAudioFixture.h"
#include "tests/support/TestEnv.h"

#include <QCoreApplication>

#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace vexora;
using namespace std::chrono_literals;

namespace {

// At the 48000 Hz rate that the tone below uses, 960 samples are 20 ms.
constexpr int kBlock = 960;

// The capture's recording loop on a stream with the library's default fragment.
class DefaultFragmentCapture {
public:
    bool start(AudioCapture::PcmCallback cb) {
        PulseStreamSpec params;
        params.streamName = "default fragment";
        // Records the monitor of the default sink.
        params.device = "@DEFAULT_MONITOR@";
        std::string error;
        stream_ = openPulseRecord(params, error);
        if (!stream_)
            return false;
        running_ = true;
        thread_ = std::thread([this, cb] {
            std::vector<float> block(kBlock);
            int err = 0;
            while (running_.load()) {
                // The size is in bytes, 4 per float sample; on a failed read the loop waits 20 ms
                // and tries again instead of ending.
                if (pa_simple_read(stream_.get(), block.data(), block.size() * 4, &err) < 0) {
                    std::this_thread::sleep_for(20ms);
                    continue;
                }
                cb(block.data(), kBlock);
            }
        });
        return true;
    }
    // The thread may be blocked inside pa_simple_read(), and join() waits for that read to return,
    // which is the wait measureStopMs() times; the stream is released only after the join, so the
    // thread never reads a freed stream.
    void stop() {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
        stream_.reset();
    }
    ~DefaultFragmentCapture() { stop(); }

private:
    std::atomic<bool> running_{false};
    std::thread thread_;
    PulseSimplePtr stream_;
};

template <typename Capture>
double measureDelayMs(Capture& capture) {
    bench::OnsetProbe probe;
    if (!capture.start([&probe](const float* p, int n) { probe.onBlock(p, n); }))
        return -1.0;
    // Each block reaches the probe through the callback; a failed start or a failed play returns
    // -1, which main() treats as a failed measurement.
    const bool played = probe.play(15, 200);
    std::this_thread::sleep_for(500ms);  // the last burst is on its way
    capture.stop();
    return played ? probe.medianDelayMs() : -1.0;
}

// Gaps between callbacks while nothing plays, after the stream settled.
struct Gaps {
    double medianMs = 0;
    double largestMs = 0;
};

template <typename Capture>
Gaps measureIdleGaps(Capture& capture, std::chrono::milliseconds span) {
    std::mutex mutex;
    std::vector<double> arrivals;
    const auto t0 = std::chrono::steady_clock::now();
    // t0 is taken before start(), so arrival times include start-up; the mutex guards arrivals
    // because the callback runs on the capture thread.
    if (!capture.start([&](const float*, int) {
            const auto t = std::chrono::steady_clock::now() - t0;
            std::lock_guard<std::mutex> lock(mutex);
            arrivals.push_back(std::chrono::duration<double, std::milli>(t).count());
        }))
        return {};
    std::this_thread::sleep_for(span);
    capture.stop();
    std::vector<double> gaps;
    // Starting at i = 6 skips the gaps among the first six callbacks, while the stream settles;
    // with fewer than seven arrivals the result is all zeros, which main() rejects.
    for (size_t i = 6; i < arrivals.size(); ++i)
        gaps.push_back(arrivals[i] - arrivals[i - 1]);
    if (gaps.empty())
        return {};
    std::sort(gaps.begin(), gaps.end());
    // The upper-middle gap and the largest one, from the sorted list.
    return {gaps[gaps.size() / 2], gaps.back()};
}

// Median time stop() takes once the recording thread waits inside a read.
template <typename Capture>
double measureStopMs(Capture& capture) {
    std::vector<double> t;
    // The same capture object is started and stopped five times, so start() must work again after
    // stop(); any failed start returns -1 at once.
    for (int i = 0; i < 5; ++i) {
        std::atomic<int> blocks{0};
        if (!capture.start([&blocks](const float*, int) { blocks.fetch_add(1); }))
            return -1.0;
        // Three blocks prove the stream delivers, and the extra 100 ms lets the thread wait inside
        // its next read before stop() is timed.
        while (blocks.load() < 3)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(100ms);
        const auto a = std::chrono::steady_clock::now();
        capture.stop();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a)
                        .count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Gives AudioCapture the same start()/stop() shape as DefaultFragmentCapture, so each template
// takes either one.
struct CaptureRef {
    std::unique_ptr<AudioCapture> impl = AudioCapture::create();
    bool start(AudioCapture::PcmCallback cb) { return impl->start(std::move(cb)); }
    void stop() { impl->stop(); }
};

}  // namespace

int main(int argc, char** argv) {
    test::TestEnv env;
    QCoreApplication app(argc, argv);
    test::PulseAudioFixture pulse;
    if (!pulse.start()) {
        std::fprintf(stderr, "bench_audio: %s\n", qPrintable(pulse.error()));
        return 1;
    }

    // The measurements run one after another on the same daemon, each starting and stopping its
    // capture, so they never record at the same time.
    CaptureRef capture;
    const double delayMs = measureDelayMs(capture);
    const Gaps gaps = measureIdleGaps(capture, 5000ms);
    const double stopMs = measureStopMs(capture);
    DefaultFragmentCapture reference;
    const Gaps refGaps = measureIdleGaps(reference, 5000ms);
    const double refStopMs = measureStopMs(reference);
    if (delayMs < 0 || gaps.medianMs <= 0 || stopMs < 0 || refStopMs < 0) {
        std::fprintf(stderr, "bench_audio: capture timing not measured\n");
        return 1;
    }

    // Opus on one second of a 1 kHz tone, 50 blocks.
    std::vector<float> pcm(50 * kBlock);
    // A 1 kHz sine at amplitude 0.5; 50 blocks of 960 samples are 48000 samples, one second at
    // 48000 Hz.
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] =
            0.5f * static_cast<float>(std::sin(6.283185307179586 * 1000.0 * double(i) / 48000.0));
    auto enc = OpusEncoderWrap::create(64000);
    auto dec = OpusDecoderWrap::create();
    if (!enc || !dec)
        return 1;
    std::vector<std::vector<std::uint8_t>> packets(50);
    // Each timed run encodes all 50 blocks; the median of 9 runs divided by 50 gives microseconds
    // per block, and packets keeps the last run's output for decoding.
    const double encUs = bench::medianMicros(9,
                                             [&] {
                                                 for (int b = 0; b < 50; ++b)
                                                     enc->encode(pcm.data() + b * kBlock, kBlock,
                                                                 packets[size_t(b)]);
                                             }) /
                         50;
    // Sized to kMaxFrames, so each decoded packet fits in the buffer.
    std::vector<float> out(OpusDecoderWrap::kMaxFrames);
    const double decUs = bench::medianMicros(9,
                                             [&] {
                                                 for (const auto& p : packets)
                                                     dec->decode(p.data(), int(p.size()),
                                                                 out.data(), int(out.size()));
                                             }) /
                         50;

    // The median idle gap between callbacks, converted to microseconds, serves as the baseline for
    // the per-block Opus costs.
    const double blockUs = gaps.medianMs * 1000.0;
    bench::printRow("opus encode, 20 ms block, 64 kbit/s", encUs, "us", "recorded block interval",
                    blockUs);
    bench::printRow("opus decode, 20 ms block", decUs, "us", "recorded block interval", blockUs);
    bench::printRow("capture-to-callback delay", delayMs, "ms", "recorded block interval",
                    gaps.medianMs);
    bench::printRow("capture longest callback gap (idle sink)", gaps.largestMs, "ms",
                    "library-default fragment", refGaps.largestMs);
    bench::printRow("capture stop() while waiting", stopMs, "ms", "library-default fragment",
                    refStopMs);
    return 0;
}
