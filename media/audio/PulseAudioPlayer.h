#pragma once

#include "media/audio/AudioPlayer.h"
#include "media/audio/PulseSimple.h"

#include <mutex>
#include <string>

namespace vexora {

// Plays to the server's default sink. Every operation, destruction included, runs
// under `mutex_`, so close() cannot free the stream while play() writes to it.
class PulseAudioPlayer : public AudioPlayer {
public:
    PulseAudioPlayer() = default;
    ~PulseAudioPlayer() override;
    PulseAudioPlayer(const PulseAudioPlayer&) = delete;
    PulseAudioPlayer& operator=(const PulseAudioPlayer&) = delete;

    bool open(int sampleRate, int channels) override;
    void close() override;
    bool play(const float* pcm, int frames) override;
    std::string takeDiagnostics() override;

    static constexpr const char* kStreamName = "remote audio";
    // Enough queued to ride out network jitter, little enough to stay in step with
    // the picture.
    static constexpr int kTargetLengthMs = 80;

private:
    std::mutex mutex_;
    PulseSimplePtr stream_;
    int channels_ = 1;
    std::string diagnostics_;
};

}  // namespace vexora
