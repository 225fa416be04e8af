#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vexora {

// Records the system's sound and hands it out in blocks of 20 ms (960 mono float
// samples at 48 kHz) on a thread of its own. That thread also opens the stream,
// and opens it again while the sound server is gone or restarting: no call of
// the owner waits on the sound server.
class AudioCapture {
public:
    using PcmCallback = std::function<void(const float*, int)>;
    // The record stream opened (true), or could not be opened or failed
    // (false, with the reason); said once per change.
    using StreamCallback = std::function<void(bool open, const std::string& why)>;

    static constexpr int kSampleRate = 48000;
    static constexpr int kBlockFrames = 960;
    // Between two attempts to open the stream while the server is away.
    static constexpr int kRetryMs = 1000;

    // Never null: whether the sound server is reachable shows through the
    // stream callback.
    static std::unique_ptr<AudioCapture> create();

    virtual ~AudioCapture() = default;

    // False only when already running. Both callbacks run on the recording
    // thread; the block's pointer is valid only during the call.
    virtual bool start(PcmCallback onPcm, StreamCallback onStream) = 0;
    bool start(PcmCallback onPcm) { return start(std::move(onPcm), {}); }
    // Returns once no callback can run any more, within a bounded wait even
    // while the recording thread sits in a stalled sound server.
    virtual void stop() = 0;
    // The text that explains the last failure; cleared by the call.
    virtual std::string takeDiagnostics() = 0;
};

}  // namespace vexora
