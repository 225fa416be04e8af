/*
 * Captures wlroots outputs through the screencopy protocol into a shared-memory buffer. init()
 * binds the manager, wl_shm and every wl_output from one registry roundtrip, then runs one probe
 * capture to learn the source size; start() launches a thread that calls captureOnce() every
 * interval. Each capture requests a frame for the chosen output and dispatches events until a
 * listener callback sets frameState_, and the buffer offer triggers a copy into a buffer kept
 * while its layout matches. Ready frames are converted and handed to the callback; failed ones
 * leave a one-line diagnostic with the event trace.
 */
#include "media/capture/WlrScreencopyCapture.h"

#include "core/SteadyClock.h"
#include "media/capture/FrameConverter.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

namespace vexora {

namespace {

// Accumulated text stays bounded while capture keeps failing for a long time.
constexpr size_t kMaxDiagnostics = 8192;
// A frame normally ends after a few dispatches; this bounds a compositor that keeps
// sending unrelated events.
constexpr int kMaxDispatches = 4001;

// reportFailure() appends this only when the compositor offered neither a shared-memory nor a
// dmabuf buffer. The text points at the compositor's renderer setting rather than at this code.
constexpr char kRendererHint[] =
    " [合成器拒绝了截屏(回读失败):wlroots 的 Vulkan 渲染器(WLR_RENDERER=vulkan)"
    "不支持 screencopy 回读,截图工具 grim 也会同样失败;请改用 WLR_RENDERER=gles2。"
    "这不是采集代码本身的问题]";

void sleepMs(int ms) {
    timespec req{ms / 1000, long(ms % 1000) * 1000000L};
    timespec rem{};
    // When a signal interrupts the sleep, it restarts with the remaining time, so the full pause
    // elapses; for example, 1500 ms starts as 1 s plus 500000000 ns.
    while (nanosleep(&req, &rem) != 0 && errno == EINTR)
        req = rem;
}

void noteScreencopy(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
    // data points to the probe's bool; only the manager's presence is recorded, and nothing is
    // bound.
    if (std::strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0)
        *static_cast<bool*>(data) = true;
}

void ignoreRemoval(void*, wl_registry*, uint32_t) {}

}  // namespace

// The C listener tables forward to the object given as listener data.
struct WlrListeners {
    static WlrScreencopyCapture* self(void* data) {
        return static_cast<WlrScreencopyCapture*>(data);
    }
    static void global(void* d, wl_registry* r, uint32_t name, const char* iface, uint32_t ver) {
        self(d)->onGlobal(r, name, iface, ver);
    }
    static void buffer(void* d, zwlr_screencopy_frame_v1*, uint32_t f, uint32_t w, uint32_t h,
                       uint32_t s) {
        self(d)->onBuffer(f, w, h, s);
    }
    static void flags(void* d, zwlr_screencopy_frame_v1*, uint32_t f) { self(d)->onFlags(f); }
    static void ready(void* d, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
        self(d)->onReady();
    }
    static void failed(void* d, zwlr_screencopy_frame_v1*) { self(d)->onFailed(); }
    static void damage(void* d, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {
        // Damage regions are unused here and only show up as 'D' in the failure trace.
        self(d)->eventTrace_ += 'D';
    }
    static void dmabuf(void* d, zwlr_screencopy_frame_v1*, uint32_t f, uint32_t w, uint32_t h) {
        self(d)->onLinuxDmabuf(f, w, h);
    }
    static void bufferDone(void* d, zwlr_screencopy_frame_v1*) { self(d)->onBufferDone(); }

    static constexpr wl_registry_listener kRegistry{global, ignoreRemoval};
    // The entries are positional and must follow the frame listener's event order, from buffer
    // through buffer_done.
    static constexpr zwlr_screencopy_frame_v1_listener kFrame{buffer, flags,  ready,     failed,
                                                              damage, dmabuf, bufferDone};
};

bool probeWlrScreencopy() {
    // The probe uses its own short-lived connection. The registry is declared after the display,
    // so it is destroyed first, and one roundtrip has announced every global.
    const WaylandPtr<wl_display> display(wl_display_connect(nullptr));
    if (!display)
        return false;
    bool found = false;
    static constexpr wl_registry_listener listener{noteScreencopy, ignoreRemoval};
    const WaylandPtr<wl_registry> registry(wl_display_get_registry(display.get()));
    wl_registry_add_listener(registry.get(), &listener, &found);
    wl_display_roundtrip(display.get());
    return found;
}

WlrScreencopyCapture::~WlrScreencopyCapture() {
    // Joins the capture thread before the connection it dispatches on is torn down.
    stop();
    releaseConnection();
}

void WlrScreencopyCapture::onGlobal(wl_registry* registry, uint32_t name, const char* interface,
                                    uint32_t version) {
    // Only the first manager is bound, at version 3 at most. managerVersion_ later decides whether
    // onBuffer() copies at once or waits for buffer_done.
    if (std::strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0 && !manager_) {
        managerVersion_ = std::min<uint32_t>(version, 3);
        manager_.reset(static_cast<zwlr_screencopy_manager_v1*>(wl_registry_bind(
            registry, name, &zwlr_screencopy_manager_v1_interface, managerVersion_)));
    } else if (std::strcmp(interface, wl_shm_interface.name) == 0 && !shm_) {
        shm_.reset(static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1)));
    } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
        // Every output is bound, capped at version 2; outputCount_ keeps the count for
        // monitorCount().
        outputs_.emplace_back(static_cast<wl_output*>(wl_registry_bind(
            registry, name, &wl_output_interface, std::min<uint32_t>(version, 2))));
        outputCount_ = int(outputs_.size());
    }
}

bool WlrScreencopyCapture::init() {
    if (initialised_)
        return true;
    // A failed earlier attempt leaves its connection behind; its globals must not mix
    // with those of the new one.
    releaseConnection();
    display_.reset(wl_display_connect(nullptr));
    if (!display_) {
        diagnostics_ = "wl_display_connect failed";
        return false;
    }
    registry_.reset(wl_display_get_registry(display_.get()));
    wl_registry_add_listener(registry_.get(), &WlrListeners::kRegistry, this);
    // The roundtrip returns after the compositor has announced all its globals, so the checks
    // below see the full set.
    wl_display_roundtrip(display_.get());
    if (manager_ && shm_ && !outputs_.empty()) {
        // The probe fills in the source and output sizes before start() without delivering
        // anything; a failure here leaves initialised_ false, so the next init() reconnects.
        if (!captureOnce(false)) {
            diagnostics_ = "probe " + diagnostics_;
            return false;
        }
        initialised_ = true;
        return true;
    }
    // Names each absent piece; for example, a compositor without screencopy gives "missing
    // screencopy_manager ".
    diagnostics_ = "missing ";
    if (!manager_)
        diagnostics_ += "screencopy_manager ";
    if (!shm_)
        diagnostics_ += "wl_shm ";
    if (outputs_.empty())
        diagnostics_ += "wl_output";
    return false;
}

bool WlrScreencopyCapture::start(int fps, FrameCallback onFrame) {
    if (running_)
        return false;
    if (!initialised_ && !init())
        return false;
    onFrame_ = std::move(onFrame);
    interval_ = intervalForFps(fps);
    running_ = true;
    // The thread uses this, so stop() must join it before the object goes away; the destructor
    // does so.
    thread_ = std::thread([this] { captureLoop(); });
    return true;
}

void WlrScreencopyCapture::stop() {
    // The loop ends after its current capture, which can take up to kFrameTimeoutMs; join() waits
    // for that.
    running_ = false;
    if (thread_.joinable())
        thread_.join();
}

void WlrScreencopyCapture::setMaxResolution(int maxWidth, int maxHeight) {
    maxWidth_ = maxWidth;
    maxHeight_ = maxHeight;
    // Before the first frame the size is unknown; captureOnce() computes the scale once the size
    // arrives, using these limits.
    if (sourceWidth_ >= 1)
        recomputeScale();
}

void WlrScreencopyCapture::setIntervalMs(int ms) {
    interval_ = clampInterval(ms);
}

void WlrScreencopyCapture::selectMonitor(int index) {
    // The index is only stored here; the capture thread consumes it at the start of its next
    // capture.
    if (index >= 0)
        requestedOutput_.exchange(index);
}

int WlrScreencopyCapture::monitorCount() {
    return outputCount_;
}

std::string WlrScreencopyCapture::takeDiagnostics() {
    return std::exchange(diagnostics_, {});
}

void WlrScreencopyCapture::appendDiagnostic(const std::string& text) {
    // Stops growing once the text reaches kMaxDiagnostics, although a single append may pass that
    // size.
    if (diagnostics_.size() < kMaxDiagnostics)
        diagnostics_ += text;
}

void WlrScreencopyCapture::recomputeScale() {
    const ScaledSize s = scaleFor(sourceWidth_, sourceHeight_, maxWidth_, maxHeight_);
    scale_ = s.scale;
    outputWidth_ = s.width;
    outputHeight_ = s.height;
}

void WlrScreencopyCapture::captureLoop() {
    while (running_) {
        const int64_t began = steadyNs();
        captureOnce(true);
        // For example, with a 33 ms interval and a 12 ms capture, the loop sleeps 21 ms. A capture
        // longer than the interval starts the next one at once, and a failed capture does not end
        // the loop.
        const int64_t elapsed = (steadyNs() - began) / 1000000;
        const int interval = interval_;
        if (elapsed < interval)
            sleepMs(int(interval - elapsed));
    }
}

bool WlrScreencopyCapture::captureOnce(bool deliver) {
    // exchange(-1) consumes a request exactly once. With 2 outputs, index 5 selects output 1, and
    // an out-of-range current index falls back to 0.
    const int requested = requestedOutput_.exchange(-1);
    const int count = int(outputs_.size());
    if (requested >= 0 && count > 0)
        currentOutput_ = requested % count;
    else if (currentOutput_ < 0 || currentOutput_ >= count)
        currentOutput_ = 0;

    requestFrame();
    waitForFrame();
    // The frame object is dropped whatever the outcome, while the shm buffer stays for reuse by
    // the next capture.
    frame_.reset();

    // frameState_ is 0 while pending, 1 when ready and 2 when failed.
    if (frameState_ != 1) {
        reportFailure();
        return false;
    }
    // A new size, such as after a mode change or a rotation, recomputes the scale and output size
    // before delivery.
    if (int(shmWidth_) != sourceWidth_ || int(shmHeight_) != sourceHeight_) {
        sourceWidth_ = int(shmWidth_);
        sourceHeight_ = int(shmHeight_);
        recomputeScale();
    }
    if (deliver)
        deliverFrame();
    return true;
}

void WlrScreencopyCapture::requestFrame() {
    // Resets every per-frame field so that values from the previous frame cannot trigger a copy or
    // appear in a failure report.
    shmOffered_ = yInverted_ = copySent_ = bufferError_ = false;
    shmFormat_ = shmWidth_ = shmHeight_ = shmStride_ = 0;
    dmabufFormat_ = dmabufWidth_ = dmabufHeight_ = 0;
    eventTrace_.clear();
    frameState_ = 0;
    // An overlay_cursor of 1 asks the compositor to draw the pointer into the capture.
    frame_.reset(zwlr_screencopy_manager_v1_capture_output(manager_.get(), 1,
                                                           outputs_[currentOutput_].get()));
    zwlr_screencopy_frame_v1_add_listener(frame_.get(), &WlrListeners::kFrame, this);
    // The flush sends the request now; its answer is read in waitForFrame().
    wl_display_flush(display_.get());
}

// Dispatches until the frame ends. A compositor that goes silent (no copy could be
// sent, or it never answers) ends the frame as failed after kFrameTimeoutMs.
bool WlrScreencopyCapture::waitForFrame() {
    const int64_t deadline = steadyNs() + int64_t(kFrameTimeoutMs) * 1000000;
    for (int dispatches = 0; frameState_ == 0; ++dispatches) {
        // Too many dispatches, or a dispatch error, ends the frame as failed.
        if (dispatches >= kMaxDispatches || wl_display_dispatch_pending(display_.get()) < 0) {
            frameState_ = 2;
            break;
        }
        if (frameState_ != 0)
            break;
        if (wl_display_prepare_read(display_.get()) != 0)
            continue;  // events queued meanwhile: dispatch them first
        wl_display_flush(display_.get());
        // Once the deadline has passed, ready is 0 without polling, which fails the frame.
        const int64_t left = (deadline - steadyNs()) / 1000000;
        pollfd pfd{wl_display_get_fd(display_.get()), POLLIN, 0};
        const int ready = left > 0 ? poll(&pfd, 1, int(left)) : 0;
        if (ready <= 0) {
            // Each successful prepare_read must be matched by read_events or cancel_read, or the
            // display's event reading stays blocked.
            wl_display_cancel_read(display_.get());
            // An interrupted poll retries with whatever time is left.
            if (ready < 0 && errno == EINTR)
                continue;
            frameState_ = 2;
            break;
        }
        if (wl_display_read_events(display_.get()) < 0) {
            frameState_ = 2;
            break;
        }
    }
    return frameState_ == 1;
}

bool WlrScreencopyCapture::deliverFrame() {
    // Having nothing to deliver, such as no callback or an unknown size, still counts as success.
    if (!onFrame_ || !mapping_ || outputWidth_ <= 0 || outputHeight_ <= 0)
        return true;
    FrameConverter::Source src;
    src.data = static_cast<const uint8_t*>(mapping_);
    src.size = size_t(bufferSize_);
    src.width = int(shmWidth_);
    src.height = int(shmHeight_);
    src.stride = int(shmStride_);
    // In XBGR and ABGR the red byte comes first in memory; every other format is passed on as
    // blue-first.
    src.redFirst = shmFormat_ == WL_SHM_FORMAT_XBGR8888 || shmFormat_ == WL_SHM_FORMAT_ABGR8888;
    src.bottomUp = yInverted_;
    CapturedFrame frame;
    // Downsamples by scale_ into the even output size computed by recomputeScale().
    if (!FrameConverter::convert(src, scale_, outputWidth_, outputHeight_, &frame)) {
        appendDiagnostic("bad buffer layout " + std::to_string(shmWidth_) + "x" +
                         std::to_string(shmHeight_) + " stride " + std::to_string(shmStride_));
        return false;
    }
    onFrame_(frame);
    return true;
}

void WlrScreencopyCapture::reportFailure() {
    char line[256];
    // The event trace letters read B buffer, F flags, R ready, X failed, D damage, L dmabuf and d
    // buffer_done. snprintf truncates the line to 255 characters.
    std::snprintf(line, sizeof line,
                  "cap-fail state=%d ev=[%s] outs=%d shm/buf=%ux%u fmt=0x%x dmabuf=%ux%u "
                  "dfmt=0x%x copy=%d shmerr=%d",
                  frameState_, eventTrace_.c_str(), int(outputs_.size()), shmWidth_, shmHeight_,
                  shmFormat_, dmabufWidth_, dmabufHeight_, dmabufFormat_, copySent_ ? 1 : 0,
                  bufferError_ ? 1 : 0);
    appendDiagnostic(line);
    // No shm offer and no dmabuf offer means the compositor refused the readback itself.
    if (!shmOffered_ && eventTrace_.find('L') == std::string::npos)
        appendDiagnostic(kRendererHint);
}

void WlrScreencopyCapture::onBuffer(uint32_t format, uint32_t width, uint32_t height,
                                    uint32_t stride) {
    eventTrace_ += 'B';
    shmOffered_ = true;
    shmFormat_ = format;
    shmWidth_ = width;
    shmHeight_ = height;
    shmStride_ = stride;
    // Before version 3 there is no buffer_done: the buffer event is the last offer.
    if (managerVersion_ < 3)
        sendCopy();
}

void WlrScreencopyCapture::onFlags(uint32_t flags) {
    eventTrace_ += 'F';
    // Y_INVERT means the rows arrive bottom-up, which the converter flips.
    yInverted_ = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
}

void WlrScreencopyCapture::onReady() {
    eventTrace_ += 'R';
    frameState_ = 1;
}

void WlrScreencopyCapture::onFailed() {
    eventTrace_ += 'X';
    frameState_ = 2;
}

void WlrScreencopyCapture::onLinuxDmabuf(uint32_t format, uint32_t width, uint32_t height) {
    eventTrace_ += 'L';
    dmabufFormat_ = format;
    dmabufWidth_ = width;
    dmabufHeight_ = height;
}

void WlrScreencopyCapture::onBufferDone() {
    eventTrace_ += 'd';
    // Without a shared-memory offer there is nothing this client can copy into; the
    // compositor would wait for a copy for ever.
    if (!shmOffered_) {
        // Setting the failed state ends waitForFrame()'s loop.
        frameState_ = 2;
        return;
    }
    sendCopy();
}

void WlrScreencopyCapture::sendCopy() {
    // A copy is sent at most once per frame, even if several offers arrive.
    if (copySent_)
        return;
    // The size is computed in 64 bits so that a huge stride times height cannot wrap; for example,
    // 7680 times 2160 gives 16588800. It must fit in int32 because the pool size is an int32.
    const int64_t size = int64_t(shmStride_) * shmHeight_;
    if (size <= 0 || size > INT32_MAX || shmWidth_ == 0) {
        bufferError_ = true;
        frameState_ = 2;
        return;
    }
    // Reused only when the whole layout matches: a rotated output keeps the byte count
    // but swaps width and height.
    const bool same = buffer_ && bufferSize_ == int32_t(size) && bufferFormat_ == shmFormat_ &&
                      bufferWidth_ == shmWidth_ && bufferHeight_ == shmHeight_ &&
                      bufferStride_ == shmStride_;
    if (!same) {
        releaseBuffer();
        // A failure here leaves the partly made buffer in place; the next releaseBuffer() frees
        // it.
        if (!makeBuffer()) {
            bufferError_ = true;
            frameState_ = 2;
            return;
        }
    }
    // The copy is answered by ready or failed, which waitForFrame() waits for.
    zwlr_screencopy_frame_v1_copy(frame_.get(), buffer_.get());
    copySent_ = true;
    wl_display_flush(display_.get());
}

bool WlrScreencopyCapture::makeBuffer() {
    const int32_t size = int32_t(int64_t(shmStride_) * shmHeight_);
    // An anonymous file whose descriptor becomes the shm pool, so the compositor writes into the
    // same pages that mapping_ reads.
    memfd_ = memfd_create("vexora-wlr", MFD_CLOEXEC);
    if (memfd_ < 0)
        return false;
    if (ftruncate(memfd_, size) != 0)
        return false;
    void* map = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, memfd_, 0);
    if (map == MAP_FAILED)
        return false;
    mapping_ = map;
    bufferSize_ = size;
    pool_.reset(wl_shm_create_pool(shm_.get(), memfd_, size));
    if (pool_)
        buffer_.reset(wl_shm_pool_create_buffer(pool_.get(), 0, int32_t(shmWidth_),
                                                int32_t(shmHeight_), int32_t(shmStride_),
                                                shmFormat_));
    if (!buffer_)
        return false;
    // The layout is recorded for sendCopy()'s reuse check.
    bufferFormat_ = shmFormat_;
    bufferWidth_ = shmWidth_;
    bufferHeight_ = shmHeight_;
    bufferStride_ = shmStride_;
    return true;
}

void WlrScreencopyCapture::releaseBuffer() {
    // The buffer goes before the pool it was made from, and then the mapping and the file are
    // released.
    buffer_.reset();
    pool_.reset();
    if (mapping_)
        munmap(mapping_, size_t(bufferSize_));
    if (memfd_ >= 0)
        close(memfd_);
    mapping_ = nullptr;
    memfd_ = -1;
    bufferSize_ = 0;
    // Zeroed fields make the next sendCopy() build a new buffer.
    bufferFormat_ = bufferWidth_ = bufferHeight_ = bufferStride_ = 0;
}

void WlrScreencopyCapture::releaseConnection() {
    // The buffer objects go first and the display last, because every Wayland object must be
    // destroyed before its display.
    releaseBuffer();
    manager_.reset();
    managerVersion_ = 0;
    // Clearing the outputs keeps a later init() from adding the same outputs a second time.
    outputs_.clear();
    outputCount_ = 0;
    shm_.reset();
    registry_.reset();
    display_.reset();
}

}  // namespace vexora
