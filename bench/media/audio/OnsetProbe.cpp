/*
 * Times each tone burst from its write to the recording callback that delivers its first loud
 * sample. play() opens a PulseAudio playback stream. For each burst it sleeps, stamps writtenUs_,
 * and writes one 960-frame sine block whose pitch is unique to the burst's index. onBlock() runs
 * on the recording thread; it appends samples and stamps each block's arrival. medianDelayMs()
 * scans the recording for a loud sample that follows half a block of quiet, identifies the burst
 * by its pitch, and subtracts that burst's write time from the arrival time of the block holding
 * the sample. All three share state under mutex_.
 */
#include "bench/media/audio/OnsetProbe.h"

#include "media/audio/PulseSimple.h"
#include "tests/support/ToneMath.h"

#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>

namespace vexora::bench {

namespace {

constexpr int kBlock = 960;
constexpr double kRate = 48000.0;
constexpr double kTwoPi = 6.283185307179586;

// Bursts are 200 Hz apart from 600 Hz, so burst 35 is 7600 Hz, far below the 24 kHz limit of
// kRate.
double burstHz(int n) {
    return 600.0 + 200.0 * n;
}

double nowUs() {
    return std::chrono::duration<double, std::micro>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    // For an even count this is the upper middle: four values return the third smallest.
    return v[v.size() / 2];
}

// The burst whose pitch is strongest in `pcm`.
int whichBurst(const float* pcm, int frames) {
    int best = 0;
    double bestPower = -1.0;
    for (int n = 0; n < OnsetProbe::kMaxBursts; ++n) {
        const double p = vexora::test::tonePower(pcm, frames, burstHz(n));
        // Strict comparison, so a tie goes to the lower burst index.
        if (p > bestPower) {
            bestPower = p;
            best = n;
        }
    }
    return best;
}

}  // namespace

void OnsetProbe::onBlock(const float* pcm, int frames) {
    // Stamped before taking the lock, so waiting on another thread does not inflate the arrival
    // time.
    const double now = nowUs();
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.insert(samples_.end(), pcm, pcm + frames);
    arrivalUs_.push_back(now);
}

bool OnsetProbe::play(int bursts, int spacingMs) {
    // One block starts playback at once (prebuf), and the queue runs dry between
    // bursts, so a burst is rendered as soon as the server has it.
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, 48000, 1};
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = 2 * kBlock * sizeof(float);
    attr.prebuf = kBlock * sizeof(float);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int err = 0;
    PulseSimplePtr stream(pa_simple_new(nullptr, "Vexora bench", PA_STREAM_PLAYBACK, nullptr,
                                        "onset probe", &ss, nullptr, &attr, &err));
    if (!stream)
        return false;
    std::vector<float> burst(kBlock);
    for (int n = 0; n < std::min(bursts, kMaxBursts); ++n) {
        for (int i = 0; i < kBlock; ++i)
            burst[size_t(i)] = 0.5f * static_cast<float>(std::sin(kTwoPi * burstHz(n) * i / kRate));
        std::this_thread::sleep_for(std::chrono::milliseconds(spacingMs));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            writtenUs_.push_back(nowUs());
        }
        if (pa_simple_write(stream.get(), burst.data(), burst.size() * sizeof(float), &err) < 0)
            return false;
    }
    pa_simple_drain(stream.get(), &err);
    return true;
}

double OnsetProbe::medianDelayMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<double> delays;
    const size_t total = samples_.size();
    size_t quiet = 0;
    for (size_t i = 0; i + kBlock <= total; ++i) {
        if (std::fabs(samples_[i]) < 0.05f) {
            ++quiet;
            continue;
        }
        // An onset needs at least 480 quiet samples (10 ms at 48 kHz) before it, so loud samples
        // inside a burst never start a new match.
        if (quiet >= kBlock / 2) {
            const int n = whichBurst(samples_.data() + i, kBlock);
            if (size_t(n) < writtenUs_.size())
                delays.push_back((arrivalUs_[i / kBlock] - writtenUs_[size_t(n)]) / 1000.0);
            i += kBlock;  // past this burst
        }
        quiet = 0;
    }
    // The first bursts may fall into the server's start-up; most must arrive.
    if (delays.size() * 3 < writtenUs_.size() * 2)
        return -1.0;
    return median(delays);
}

}  // namespace vexora::bench
