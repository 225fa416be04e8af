#pragma once

#include <memory>
#include <string>

namespace vexora {

// Plays float samples; play() blocks until the sound server has taken them, which
// paces the caller at the audio clock.
class AudioPlayer {
public:
    // Never null: whether the sound server is reachable shows only when open() fails.
    static std::unique_ptr<AudioPlayer> create();

    virtual ~AudioPlayer() = default;

    // True when a stream is open afterwards. An open stream is kept as it is, even
    // for another rate: re-opening is close() followed by open().
    virtual bool open(int sampleRate, int channels) = 0;
    virtual void close() = 0;
    // Writes frames x channels samples; does nothing while closed. False when
    // nothing was written: closed, no samples, or the write failed (the
    // connection is gone; only closing and opening again brings sound back).
    virtual bool play(const float* pcm, int frames) = 0;
    // The text that explains the last failure; cleared by the call.
    virtual std::string takeDiagnostics() = 0;
};

}  // namespace vexora
