#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

struct wl_client;
struct wl_display;
struct wl_resource;

namespace vexora::test {

// A minimal Wayland compositor on libwayland-server, run on a thread of its own, for
// what a real compositor cannot be made to do on purpose: leave out globals, fail
// frames, offer only DMA-BUF, use an old screencopy version, flip rows or change the
// buffer layout at a chosen moment. It speaks the real protocol over a real socket.
//
// Copied frames hold a known pattern: upright pixel (x, y) is R = x & 255, G = y & 255,
// B = 0x80, stored in the advertised shm format (row order flipped when yInvert).
class FakeWaylandCompositor {
public:
    enum class Frames { Copy, FailAtOnce, FailAfterCopy, DmabufOnly };
    struct Options {
        bool screencopy = true;
        uint32_t screencopyVersion = 3;
        bool shm = true;
        int outputs = 1;
        Frames frames = Frames::Copy;
        uint32_t format = 1;  // WL_SHM_FORMAT_XRGB8888
        int width = 64;
        int height = 48;
        int stride = 0;  // 0: width * 4
        bool yInvert = false;
    };

    FakeWaylandCompositor() = default;
    ~FakeWaylandCompositor();
    FakeWaylandCompositor(const FakeWaylandCompositor&) = delete;
    FakeWaylandCompositor& operator=(const FakeWaylandCompositor&) = delete;

    bool start(const Options& opts);
    void stop();
    // Points WAYLAND_DISPLAY at this compositor until stop().
    void useCompositor();

    // The layout offered from the next frame on (thread-safe).
    void setLayout(int width, int height, int stride);

    // Copies served, copies refused for a buffer of the wrong layout, distinct buffers seen.
    int copies() const { return copies_; }
    int refusedCopies() const { return refusedCopies_; }
    int distinctBuffers() const { return distinctBuffers_; }

private:
    struct Handlers;
    void run();

    Options opts_;
    std::unique_ptr<QTemporaryDir> dir_;
    wl_display* display_ = nullptr;
    std::thread thread_;
    mutable std::mutex layoutMutex_;  // guards the three layout values below
    int width_ = 0;
    int height_ = 0;
    int stride_ = 0;
    std::atomic<int> copies_{0};
    std::atomic<int> refusedCopies_{0};
    std::atomic<int> distinctBuffers_{0};
    uint32_t lastBufferId_ = 0;  // compositor thread
    wl_client* lastBufferClient_ = nullptr;
    QByteArray oldDisplay_;
    bool hadDisplay_ = false;
    bool envSet_ = false;
};

}  // namespace vexora::test
