#include "media/audio/PulseAudioCapture.h"

#include <pulse/simple.h>

#include <chrono>
#include <vector>

namespace vexora {

PulseAudioCapture::~PulseAudioCapture() {
    stop();
    onPcm_ = nullptr;
}

bool PulseAudioCapture::start(PcmCallback onPcm) {
    if (running_.load()) {
        diagnostics_ = "audio capture is already running";
        return false;
    }
    onPcm_ = std::move(onPcm);
    PulseStreamSpec params;
    params.streamName = kStreamName;
    params.device = kDevice;
    params.sampleRate = kSampleRate;
    params.channels = 1;
    params.fragmentMs = kFragmentMs;
    std::string error;
    stream_ = openPulseRecord(params, error);
    if (!stream_) {
        diagnostics_ = error;
        return false;
    }
    running_.store(true);
    thread_ = std::thread(&PulseAudioCapture::run, this);
    return true;
}

void PulseAudioCapture::stop() {
    running_.store(false);
    if (thread_.joinable())
        thread_.join();
    stream_.reset();
}

std::string PulseAudioCapture::takeDiagnostics() {
    std::string text;
    text.swap(diagnostics_);
    return text;
}

void PulseAudioCapture::run() {
    std::vector<float> block(kBlockFrames, 0.0f);
    const size_t bytes = block.size() * sizeof(float);
    while (running_.load()) {
        int error = 0;
        if (pa_simple_read(stream_.get(), block.data(), bytes, &error) < 0) {
            // The server may come back; retry at the block rate until stopped.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (onPcm_)
            onPcm_(block.data(), kBlockFrames);
    }
}

}  // namespace vexora
