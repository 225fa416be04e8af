#pragma once

#include "media/capture/CapturedFrame.h"
#include "media/capture/FrameConverter.h"
#include "media/capture/PipeWireDeleter.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct spa_hook;
struct spa_pod;

namespace vexora {

// The PipeWire screen-cast stream behind the desktop portal: connects to a node over
// the portal's PipeWire descriptor, negotiates raw 32-bit video and turns buffers into
// frames on PipeWire's own loop thread.
//
// Threads: open(), start(), stop() and setMaxResolution() run on the owner's thread;
// onParamChanged() and onProcess() on the loop thread, which holds the loop lock while
// it runs them. Owner-side changes that the loop thread reads take that lock, so once
// stop() has returned no frame callback runs or starts.
class PortalStream {
public:
    using FrameCallback = std::function<void(CapturedFrame&)>;
    using DiagnosticSink = std::function<void(const std::string&)>;

    explicit PortalStream(DiagnosticSink diagnostics);
    ~PortalStream();
    PortalStream(const PortalStream&) = delete;
    PortalStream& operator=(const PortalStream&) = delete;

    // Takes ownership of `fd` (a PipeWire remote) and waits up to formatTimeoutMs for the
    // negotiated format. True when the stream runs with a usable size.
    bool open(int fd, uint32_t nodeId, int formatTimeoutMs = 15000);

    void start(FrameCallback onFrame, int intervalMs);
    void stop();
    void setIntervalMs(int ms) { interval_ = ms; }
    void setMaxResolution(int maxWidth, int maxHeight);
    int width() const { return outputWidth_; }
    int height() const { return outputHeight_; }

    // Pacing: a buffer is delivered unless one was delivered fewer than intervalMs - 2
    // whole milliseconds before (lastNs 0: none yet).
    static bool dueForDelivery(int64_t nowNs, int64_t lastNs, int intervalMs);

    // Describes one mapped PipeWire data block as a conversion source; false when its
    // chunk lies outside the mapping or cannot hold height rows of the pitch.
    static bool describeBlock(const uint8_t* mapped, uint32_t maxSize, uint32_t chunkOffset,
                              uint32_t chunkSize, int32_t chunkStride, int width, int height,
                              uint32_t videoFormat, FrameConverter::Source* out);

private:
    struct Listener;

    void onParamChanged(uint32_t id, const spa_pod* param);
    void onProcess();
    void deliver(const uint8_t* mapped, uint32_t maxSize, uint32_t offset, uint32_t size,
                 int32_t stride);
    void applyScale();
    void lockLoop();
    void unlockLoop();

    DiagnosticSink diagnostics_;
    // Released by the destructor in the reverse order, the loop's thread stopped first.
    PipeWirePtr<pw_thread_loop> loop_;
    PipeWirePtr<pw_context> context_;
    PipeWirePtr<pw_core> core_;
    PipeWirePtr<pw_stream> stream_;
    std::unique_ptr<spa_hook> listener_;  // linked into stream_ until it is destroyed
    bool loopStarted_ = false;

    // Written on the loop thread; read by the owner after the format wait.
    std::atomic<int> sourceWidth_{0};
    std::atomic<int> sourceHeight_{0};
    std::atomic<int> outputWidth_{0};
    std::atomic<int> outputHeight_{0};
    int maxWidth_ = 0;   // guarded by the loop lock once the loop runs
    int maxHeight_ = 0;  // guarded by the loop lock once the loop runs
    int scale_ = 1;      // guarded by the loop lock once the loop runs
    uint32_t videoFormat_;

    std::mutex formatMutex_;
    std::condition_variable formatReady_;
    bool formatKnown_ = false;  // guarded by formatMutex_

    std::atomic<bool> running_{false};
    std::atomic<int> interval_{33};
    int64_t lastFrameNs_ = 0;  // loop thread
    FrameCallback onFrame_;    // guarded by the loop lock
    bool reportedBadBlock_ = false;
};

}  // namespace vexora
