#pragma once

#include <mutex>
#include <vector>

namespace vexora::bench {

// Measures how long recorded sound takes to reach the recording callback: a
// playback stream on the default sink writes a short tone burst into an empty
// queue every so often, and the callback notes when the block holding the burst's
// first sample arrives. The delay runs from handing the burst to the server to
// that callback: the server's render step, the record fragment and the wake-up of
// the recording thread. Each burst has its own pitch, so a burst is matched to its
// write even when deliveries lag by more than the spacing.
class OnsetProbe {
public:
    static constexpr int kMaxBursts = 36;

    // Feed every recorded block here (the recording thread).
    void onBlock(const float* pcm, int frames);
    // Plays `bursts` (at most kMaxBursts) bursts of one block on the default sink,
    // `spacingMs` apart; blocks the caller. False when the playback stream fails.
    bool play(int bursts, int spacingMs);
    // Median delay in milliseconds; negative when too few bursts were found.
    double medianDelayMs() const;

private:
    mutable std::mutex mutex_;
    std::vector<double> writtenUs_;  // steady clock, each burst handed to the server
    std::vector<float> samples_;     // everything recorded
    std::vector<double> arrivalUs_;  // steady clock, callback of each recorded block
};

}  // namespace vexora::bench
