#pragma once

#include "media/capture/ScreenCapture.h"
#include "media/capture/WaylandDeleter.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vexora {

// True when the default Wayland display advertises the wlr-screencopy manager.
bool probeWlrScreencopy();

// Captures a Wayland output through wlr-screencopy into a shared-memory buffer, on a
// Wayland connection and capture thread of its own.
//
// Threads: init() runs on the owner's thread before start(); afterwards the capture
// thread is the only user of the connection, the buffer and the frame state.
// running, interval, the requested output and the output count are atomic.
class WlrScreencopyCapture : public ScreenCapture {
public:
    WlrScreencopyCapture() = default;
    ~WlrScreencopyCapture() override;
    WlrScreencopyCapture(const WlrScreencopyCapture&) = delete;
    WlrScreencopyCapture& operator=(const WlrScreencopyCapture&) = delete;

    bool init() override;
    bool start(int fps, FrameCallback onFrame) override;
    void stop() override;
    int width() override { return outputWidth_; }
    int height() override { return outputHeight_; }
    void setMaxResolution(int maxWidth, int maxHeight) override;
    void setIntervalMs(int ms) override;
    void selectMonitor(int index) override;
    int monitorCount() override;
    std::string takeDiagnostics() override;

    // How long one frame may stay silent before it counts as failed.
    static constexpr int kFrameTimeoutMs = 5000;

private:
    friend struct WlrListeners;

    bool captureOnce(bool deliver);
    void captureLoop();
    void requestFrame();
    bool waitForFrame();
    bool deliverFrame();
    void reportFailure();
    bool makeBuffer();
    void releaseBuffer();
    void releaseConnection();
    void recomputeScale();
    void appendDiagnostic(const std::string& text);

    // Frame events (called by the listener table).
    void onBuffer(uint32_t format, uint32_t width, uint32_t height, uint32_t stride);
    void onFlags(uint32_t flags);
    void onReady();
    void onFailed();
    void onLinuxDmabuf(uint32_t format, uint32_t width, uint32_t height);
    void onBufferDone();
    void sendCopy();
    void onGlobal(wl_registry* registry, uint32_t name, const char* interface, uint32_t version);

    // The connection and its globals; releaseConnection() lets them go, the display last.
    WaylandPtr<wl_display> display_;
    WaylandPtr<wl_registry> registry_;
    WaylandPtr<wl_shm> shm_;
    WaylandPtr<zwlr_screencopy_manager_v1> manager_;
    uint32_t managerVersion_ = 0;
    std::vector<WaylandPtr<wl_output>> outputs_;
    std::atomic<int> outputCount_{0};
    int currentOutput_ = 0;
    std::atomic<int> requestedOutput_{-1};

    // The shared buffer, kept across frames while its layout stays the same.
    int memfd_ = -1;
    void* mapping_ = nullptr;
    WaylandPtr<wl_shm_pool> pool_;
    WaylandPtr<wl_buffer> buffer_;
    int32_t bufferSize_ = 0;
    uint32_t bufferFormat_ = 0;
    uint32_t bufferWidth_ = 0;
    uint32_t bufferHeight_ = 0;
    uint32_t bufferStride_ = 0;

    // This frame's state, reset by captureOnce.
    WaylandPtr<zwlr_screencopy_frame_v1> frame_;
    bool shmOffered_ = false;
    uint32_t shmFormat_ = 0;
    uint32_t shmWidth_ = 0;
    uint32_t shmHeight_ = 0;
    uint32_t shmStride_ = 0;
    bool yInverted_ = false;
    bool copySent_ = false;
    bool bufferError_ = false;
    std::string eventTrace_;
    uint32_t dmabufFormat_ = 0;
    uint32_t dmabufWidth_ = 0;
    uint32_t dmabufHeight_ = 0;
    int frameState_ = 0;  // 0 waiting, 1 ready, 2 failed

    int sourceWidth_ = 0;
    int sourceHeight_ = 0;
    int outputWidth_ = 0;
    int outputHeight_ = 0;
    int maxWidth_ = 0;
    int maxHeight_ = 0;
    int scale_ = 1;

    std::atomic<bool> running_{false};
    std::atomic<int> interval_{kDefaultIntervalMs};
    std::thread thread_;
    FrameCallback onFrame_;
    bool initialised_ = false;
    std::string diagnostics_;
};

}  // namespace vexora
