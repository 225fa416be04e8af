#pragma once

#include <vector>

namespace vexora::test {

// Test signals and their analysis, for checking audio by content rather than by
// mere non-silence.

// `frames` samples of a sine at `hz` (48 kHz), continuing from `phase` (radians),
// which is advanced.
std::vector<float> sine(int frames, double hz, float amplitude, double& phase);

double rms(const float* pcm, int frames);

// Power of the frequency bin at `hz` (48 kHz).
double tonePower(const float* pcm, int frames, double hz);

// The strongest frequency between 50 Hz and 8 kHz, scanned in 5 Hz steps (48 kHz).
double dominantFrequency(const float* pcm, int frames);

// Signal-to-noise ratio in dB of `decoded` against `reference`, after finding the
// delay (0 .. maxDelay samples) that lines them up best.
double snrDb(const std::vector<float>& reference, const std::vector<float>& decoded, int maxDelay);

}  // namespace vexora::test
