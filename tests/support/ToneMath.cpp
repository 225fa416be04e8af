/*
 * Generates 48 kHz sine blocks and measures blocks in four ways: RMS, the power of a single
 * frequency (Goertzel), a 5 Hz scan for the strongest frequency, and a signal-to-noise ratio
 * searched over delays. The tone player uses sine(); the tone listener uses rms, tonePower and
 * dominantFrequency.
 */
#include "tests/support/ToneMath.h"

#include <algorithm>
#include <cmath>

namespace vexora::test {

namespace {
constexpr double kRate = 48000.0;
constexpr double kTwoPi = 6.283185307179586;
}  // namespace

std::vector<float> sine(int frames, double hz, float amplitude, double& phase) {
    std::vector<float> out(static_cast<size_t>(frames));
    // For example, 1000 Hz advances 2π × 1000 / 48000 ≈ 0.131 rad per sample. The phase is wrapped
    // below 2π so that it keeps its precision over long runs.
    const double step = kTwoPi * hz / kRate;
    for (float& s : out) {
        s = amplitude * static_cast<float>(std::sin(phase));
        phase = std::fmod(phase + step, kTwoPi);
    }
    return out;
}

double rms(const float* pcm, int frames) {
    // An empty block has an RMS of 0 instead of a division by zero.
    if (frames < 1)
        return 0.0;
    double sum = 0.0;
    for (int i = 0; i < frames; ++i)
        sum += double(pcm[i]) * pcm[i];
    return std::sqrt(sum / frames);
}

double tonePower(const float* pcm, int frames, double hz) {
    // Goertzel: the power of one frequency bin.
    const double coeff = 2.0 * std::cos(kTwoPi * hz / kRate);
    double s1 = 0.0, s2 = 0.0;
    for (int i = 0; i < frames; ++i) {
        const double s0 = pcm[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // The squared magnitude of the block's DFT term at hz, which grows with the square of the
    // frame count.
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

double dominantFrequency(const float* pcm, int frames) {
    double best = 0.0;
    double bestPower = -1.0;
    // Makes 1591 probes from 50 to 8000 Hz; the strict > keeps the lowest frequency on ties.
    for (double hz = 50.0; hz <= 8000.0; hz += 5.0) {
        const double power = tonePower(pcm, frames, hz);
        if (power > bestPower) {
            bestPower = power;
            best = hz;
        }
    }
    return best;
}

double snrDb(const std::vector<float>& reference, const std::vector<float>& decoded, int maxDelay) {
    double best = -1e9;
    for (int d = 0; d <= maxDelay; ++d) {
        const size_t n =
            std::min(reference.size(), decoded.size() - std::min<size_t>(d, decoded.size()));
        double sig = 0.0, noise = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double r = reference[i];
            const double e = decoded[i + static_cast<size_t>(d)] - r;
            sig += r * r;
            noise += e * e;
        }
        // For example, sig / noise = 100 gives 20 dB. A delay with no error at all returns 200 at
        // once; if no delay overlaps, the result stays -1e9.
        if (n > 0 && noise > 0.0)
            best = std::max(best, 10.0 * std::log10(sig / noise));
        else if (n > 0)
            return 200.0;
    }
    return best;
}

}  // namespace vexora::test
