#pragma once

#include "media/audio/AudioCapture.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vexora {

// Records the default sink's monitor (what the system plays, not the microphone).
//
// The recording thread opens the stream, reads it, and after a failure (the
// server gone or restarted) closes it and opens it again every kRetryMs until
// stopped. Opening blocks up to the library's 30 s on a stalled server and a
// read has no timeout at all, so stop() waits only kStopWaitMs for the thread:
// a thread still in the server is left behind. It owns its stream and its
// share of the state and frees both once the server lets it go.
//
// Threads: start/stop/takeDiagnostics belong to the owner's thread. The
// callbacks run on the recording thread under `Shared::mutex`, which stop()
// takes to clear them: once stop() returns no callback runs.
class PulseAudioCapture : public AudioCapture {
public:
    PulseAudioCapture() = default;
    ~PulseAudioCapture() override;
    PulseAudioCapture(const PulseAudioCapture&) = delete;
    PulseAudioCapture& operator=(const PulseAudioCapture&) = delete;

    using AudioCapture::start;
    bool start(PcmCallback onPcm, StreamCallback onStream) override;
    void stop() override;
    std::string takeDiagnostics() override;

    static constexpr const char* kStreamName = "system loopback";
    static constexpr const char* kDevice = "@DEFAULT_MONITOR@";
    // One delivery per block; the library's default fragment gave 2 s bursts.
    static constexpr int kFragmentMs = 20;
    // How long stop() waits for the thread before leaving it behind.
    static constexpr int kStopWaitMs = 200;

private:
    // What the thread uses; it holds its own reference, so a thread left
    // behind still has it.
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;      // stopping was set
        std::condition_variable finished;  // done was set
        bool stopping = false;
        bool done = false;
        PcmCallback onPcm;
        StreamCallback onStream;
        std::string diagnostics;
    };
    static void run(const std::shared_ptr<Shared>& s);

    std::shared_ptr<Shared> shared_;  // of the last start; null before the first
    std::thread thread_;
    std::string diagnostics_;  // the owner's own failures (a second start)
};

}  // namespace vexora
