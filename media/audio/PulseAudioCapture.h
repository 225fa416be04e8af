#pragma once

#include "media/audio/AudioCapture.h"
#include "media/audio/PulseSimple.h"

#include <atomic>
#include <string>
#include <thread>

namespace vexora {

// Records the default sink's monitor (what the system plays, not the microphone).
// start/stop/takeDiagnostics belong to the owner's thread; while running, the
// recording thread is the only user of `stream_` and `onPcm_`.
class PulseAudioCapture : public AudioCapture {
public:
    PulseAudioCapture() = default;
    ~PulseAudioCapture() override;
    PulseAudioCapture(const PulseAudioCapture&) = delete;
    PulseAudioCapture& operator=(const PulseAudioCapture&) = delete;

    bool start(PcmCallback onPcm) override;
    void stop() override;
    std::string takeDiagnostics() override;

    static constexpr const char* kStreamName = "system loopback";
    static constexpr const char* kDevice = "@DEFAULT_MONITOR@";
    // One delivery per block; the library's default fragment gave 2 s bursts.
    static constexpr int kFragmentMs = 20;

private:
    void run();

    std::atomic<bool> running_{false};
    std::thread thread_;
    PulseSimplePtr stream_;
    PcmCallback onPcm_;
    std::string diagnostics_;
};

}  // namespace vexora
