/*
 * Wraps one PulseAudio simple-API playback stream behind AudioPlayer. Opening, closing, writing
 * and destruction are serialized on one mutex, so a close cannot free the stream during a write.
 */
#include "media/audio/PulseAudioPlayer.h"

#include <pulse/error.h>
#include <pulse/simple.h>

namespace vexora {

PulseAudioPlayer::~PulseAudioPlayer() {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_.reset();
}

bool PulseAudioPlayer::open(int sampleRate, int channels) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stream_)
        return true;
    // Stored before opening because play() sizes each write from it; for example, 960 stereo
    // frames give 960 x 2 x 4 = 7680 bytes.
    channels_ = channels;
    PulseStreamSpec params;
    params.streamName = kStreamName;
    params.sampleRate = sampleRate;
    params.channels = channels;
    params.targetLengthMs = kTargetLengthMs;
    std::string error;
    stream_ = openPulsePlayback(params, error);
    if (!stream_)
        diagnostics_ = error;
    return stream_ != nullptr;
}

void PulseAudioPlayer::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_.reset();
}

bool PulseAudioPlayer::play(const float* pcm, int frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stream_ || !pcm || frames < 1)
        return false;
    const size_t bytes =
        static_cast<size_t>(frames) * static_cast<size_t>(channels_) * sizeof(float);
    int error = 0;
    if (pa_simple_write(stream_.get(), pcm, bytes, &error) >= 0)
        return true;
    // A failed write leaves the stream in place; only close() followed by open() replaces it.
    diagnostics_ =
        std::string("PulseAudio playback stream \"") + kStreamName + "\": " + pa_strerror(error);
    return false;
}

std::string PulseAudioPlayer::takeDiagnostics() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    text.swap(diagnostics_);
    return text;
}

}  // namespace vexora
