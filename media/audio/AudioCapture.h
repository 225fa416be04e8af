#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vexora {

// Records the system's sound and hands it out in blocks of 20 ms (960 mono float
// samples at 48 kHz) on a thread of its own.
class AudioCapture {
public:
    using PcmCallback = std::function<void(const float*, int)>;

    static constexpr int kSampleRate = 48000;
    static constexpr int kBlockFrames = 960;

    // Never null: whether the sound server is reachable shows only when start() fails.
    static std::unique_ptr<AudioCapture> create();

    virtual ~AudioCapture() = default;

    // False when already running or when the record stream cannot be opened. The
    // callback runs on the recording thread; its pointer is valid only during the call.
    virtual bool start(PcmCallback onPcm) = 0;
    // Returns once no callback can run any more.
    virtual void stop() = 0;
    // The text that explains the last failure; cleared by the call.
    virtual std::string takeDiagnostics() = 0;
};

}  // namespace vexora
