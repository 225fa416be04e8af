/*
 * Runs a small Wayland compositor with libwayland-server on a thread of its own, listening on a
 * Unix socket in a private temporary folder and offering wl_output globals and a wlr screencopy
 * manager whose frames are answered as Options choose. start() resets the counters and layout,
 * binds the socket, hands it to a new display, registers the globals and then runs the event loop
 * on thread_; stop() terminates the loop, joins the thread and only then destroys the clients and
 * the display. Request handlers run on the compositor thread and reach the instance through each
 * resource's user data. The layout is shared with the test thread under layoutMutex_, and the
 * counters are atomics that the test reads.
 */
#include "tests/support/FakeWaylandCompositor.h"

#include <QFile>

#include <wayland-server.h>

#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The wlr-screencopy interface descriptions come from the code generated for the
// capture backend (linked in with vexora_media).
extern "C" {
// Declared with C linkage so that the names match the generated definitions; the manager and frame
// resources below are created against these descriptions.
extern const struct wl_interface zwlr_screencopy_manager_v1_interface;
extern const struct wl_interface zwlr_screencopy_frame_v1_interface;
}

namespace vexora::test {

namespace {

// Event opcodes of zwlr_screencopy_frame_v1, in protocol order.
enum FrameEvent : uint32_t { kBuffer, kFlags, kReady, kFailed, kDamage, kLinuxDmabuf, kBufferDone };

// Laid out in the request order of zwlr_screencopy_frame_v1 (copy, destroy, copy_with_damage),
// because libwayland dispatches request opcode n to the nth function pointer of the
// implementation.
struct FrameRequests {
    void (*copy)(wl_client*, wl_resource*, wl_resource*);
    void (*destroy)(wl_client*, wl_resource*);
    void (*copyWithDamage)(wl_client*, wl_resource*, wl_resource*);
};

// Same rule for zwlr_screencopy_manager_v1: capture_output, capture_output_region, destroy, in
// that order.
struct ManagerRequests {
    void (*captureOutput)(wl_client*, wl_resource*, uint32_t, int32_t, wl_resource*);
    void (*captureOutputRegion)(wl_client*, wl_resource*, uint32_t, int32_t, wl_resource*, int32_t,
                                int32_t, int32_t, int32_t);
    void (*destroy)(wl_client*, wl_resource*);
};

// Serves the destroy request of both the manager and the frames; it only frees the server-side
// resource.
void destroyResource(wl_client*, wl_resource* resource) {
    wl_resource_destroy(resource);
}

// Writes the pattern into a client buffer.
void paint(uint8_t* data, int width, int height, int stride, uint32_t format, bool yInvert) {
    // wl_shm formats are little-endian words, so XBGR/ABGR keep R in byte 0 and XRGB/ARGB keep B
    // there; for example, pixel (3, 5) in XRGB8888 is stored as 0x80, 5, 3, 0xff.
    const bool redFirst = format == WL_SHM_FORMAT_XBGR8888 || format == WL_SHM_FORMAT_ABGR8888;
    for (int row = 0; row < height; ++row) {
        // With yInvert, memory row 0 holds the bottom upright row: at height 48 it gets y = 47.
        const int y = yInvert ? height - 1 - row : row;
        // Rows advance by stride, so padding bytes past width * 4 are left as the client sent
        // them.
        uint8_t* p = data + size_t(row) * size_t(stride);
        for (int x = 0; x < width; ++x, p += 4) {
            p[redFirst ? 0 : 2] = uint8_t(x);
            p[1] = uint8_t(y);
            p[redFirst ? 2 : 0] = 0x80;
            p[3] = 0xff;
        }
    }
}

}  // namespace

// A nested type, so that its static libwayland callbacks can reach the private state.
struct FakeWaylandCompositor::Handlers {
    static FakeWaylandCompositor* self(wl_resource* r) {
        return static_cast<FakeWaylandCompositor*>(wl_resource_get_user_data(r));
    }

    // Serves both copy and copy_with_damage; the damage form gets no damage events.
    static void copy(wl_client* client, wl_resource* frame, wl_resource* buffer) {
        FakeWaylandCompositor* c = self(frame);
        // Fails only once the client has sent a buffer, and touches neither the buffer nor any
        // counter.
        if (c->opts_.frames == Frames::FailAfterCopy) {
            wl_resource_post_event(frame, kFailed);
            return;
        }
        // The layout is read afresh on every copy, so a setLayout() made between the buffer event
        // and the copy makes the client's buffer mismatch, and the copy is refused below.
        int w, h, s;
        {
            std::lock_guard<std::mutex> lock(c->layoutMutex_);
            w = c->width_, h = c->height_, s = c->stride_;
        }
        // Counts changes of (id, client) between consecutive copies, not a set of buffers: copies
        // into ids 5, 5, 6, 5 count 3.
        const uint32_t id = wl_resource_get_id(buffer);
        if (id != c->lastBufferId_ || client != c->lastBufferClient_) {
            ++c->distinctBuffers_;
            c->lastBufferId_ = id;
            c->lastBufferClient_ = client;
        }
        // Buffers that are not shm (null here) and shm buffers whose size, stride or format differ
        // from the current layout all count as refused and fail the frame.
        wl_shm_buffer* shm = wl_shm_buffer_get(buffer);
        if (!shm || wl_shm_buffer_get_width(shm) != w || wl_shm_buffer_get_height(shm) != h ||
            wl_shm_buffer_get_stride(shm) != s ||
            wl_shm_buffer_get_format(shm) != c->opts_.format) {
            ++c->refusedCopies_;
            wl_resource_post_event(frame, kFailed);
            return;
        }
        // Brackets the direct write into client memory, as libwayland requires for shm buffer
        // data.
        wl_shm_buffer_begin_access(shm);
        paint(static_cast<uint8_t*>(wl_shm_buffer_get_data(shm)), w, h, s, c->opts_.format,
              c->opts_.yInvert);
        wl_shm_buffer_end_access(shm);
        ++c->copies_;
        // The flags event carries the y_invert bit, and ready follows with a zero timestamp
        // (seconds high, seconds low, nanoseconds).
        wl_resource_post_event(frame, kFlags, c->opts_.yInvert ? 1u : 0u);
        wl_resource_post_event(frame, kReady, 0u, 0u, 0u);
    }

    // The frame is created at the manager's version, so that its events match what the client
    // bound. The overlay and output arguments are ignored, so every output shows the same picture.
    static void captureOutput(wl_client* client, wl_resource* manager, uint32_t id, int32_t,
                              wl_resource*) {
        FakeWaylandCompositor* c = self(manager);
        const int version = wl_resource_get_version(manager);
        wl_resource* frame =
            wl_resource_create(client, &zwlr_screencopy_frame_v1_interface, version, id);
        // One static implementation serves all frames; their user data is the compositor.
        static const FrameRequests frameImpl{copy, destroyResource, copy};
        wl_resource_set_implementation(frame, &frameImpl, c, nullptr);
        int w, h, s;
        {
            std::lock_guard<std::mutex> lock(c->layoutMutex_);
            w = c->width_, h = c->height_, s = c->stride_;
        }
        // FailAtOnce fails before any buffer is offered, DmabufOnly offers only a linux_dmabuf
        // buffer, and Copy and FailAfterCopy offer an shm buffer in the current layout.
        switch (c->opts_.frames) {
            case Frames::FailAtOnce:
                wl_resource_post_event(frame, kFailed);
                return;
            case Frames::DmabufOnly:
                wl_resource_post_event(frame, kLinuxDmabuf, 0x34325258u, uint32_t(w), uint32_t(h));
                break;
            default:
                wl_resource_post_event(frame, kBuffer, c->opts_.format, uint32_t(w), uint32_t(h),
                                       uint32_t(s));
        }
        // buffer_done exists from version 3 on, so older binds get the buffer event alone.
        if (version >= 3)
            wl_resource_post_event(frame, kBufferDone);
    }

    // The region arguments are dropped, so a region capture is served as a capture of the whole
    // output.
    static void captureRegion(wl_client* client, wl_resource* manager, uint32_t id, int32_t overlay,
                              wl_resource* output, int32_t, int32_t, int32_t, int32_t) {
        captureOutput(client, manager, id, overlay, output);
    }

    // The resource takes the version that the client asked for in its bind, and data is the
    // compositor pointer given to wl_global_create.
    static void bindManager(wl_client* client, void* data, uint32_t version, uint32_t id) {
        wl_resource* r =
            wl_resource_create(client, &zwlr_screencopy_manager_v1_interface, int(version), id);
        static const ManagerRequests managerImpl{captureOutput, captureRegion, destroyResource};
        wl_resource_set_implementation(r, &managerImpl, data, nullptr);
    }

    // Outputs exist only so that clients can find and bind them.
    static void bindOutput(wl_client* client, void*, uint32_t version, uint32_t id) {
        // Version 2 has no requests; nothing to implement.
        wl_resource_create(client, &wl_output_interface, int(version), id);
    }
};

FakeWaylandCompositor::~FakeWaylandCompositor() {
    stop();
}

// Calls stop() first, so a second start() replaces the running display and restores
// WAYLAND_DISPLAY.
bool FakeWaylandCompositor::start(const Options& opts) {
    stop();
    opts_ = opts;
    copies_ = refusedCopies_ = distinctBuffers_ = 0;
    lastBufferId_ = 0;
    lastBufferClient_ = nullptr;
    // Goes through setLayout() so that a stride of 0 becomes width * 4.
    setLayout(opts.width, opts.height, opts.stride);
    dir_ = std::make_unique<QTemporaryDir>();
    const QByteArray path = QFile::encodeName(dir_->path() + QStringLiteral("/wayland-fake"));
    // The socket is bound by hand so that it lives in the private folder rather than in
    // XDG_RUNTIME_DIR, where wl_display_add_socket would put it.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || size_t(path.size()) >= sizeof addr.sun_path)
        return false;
    // The path is shorter than sun_path, so the zeroed address keeps its terminating NUL.
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return false;
    }
    display_ = wl_display_create();
    // On success the display owns fd; on failure it is still ours, so it is closed here.
    if (wl_display_add_socket_fd(display_, fd) != 0) {
        close(fd);
        wl_display_destroy(display_);
        display_ = nullptr;
        return false;
    }
    // wl_display_init_shm advertises ARGB8888 and XRGB8888; the two BGR-ordered formats are added
    // on top.
    if (opts.shm) {
        wl_display_init_shm(display_);
        wl_display_add_shm_format(display_, WL_SHM_FORMAT_XBGR8888);
        wl_display_add_shm_format(display_, WL_SHM_FORMAT_ABGR8888);
    }
    for (int i = 0; i < opts.outputs; ++i)
        wl_global_create(display_, &wl_output_interface, 2, this, Handlers::bindOutput);
    if (opts.screencopy)
        wl_global_create(display_, &zwlr_screencopy_manager_v1_interface,
                         int(opts.screencopyVersion), this, Handlers::bindManager);
    // Runs until stop() calls wl_display_terminate().
    thread_ = std::thread([this] { wl_display_run(display_); });
    return true;
}

// The environment is restored first, even when no display is running.
void FakeWaylandCompositor::stop() {
    if (envSet_) {
        hadDisplay_ ? qputenv("WAYLAND_DISPLAY", oldDisplay_) : qunsetenv("WAYLAND_DISPLAY");
        envSet_ = false;
    }
    if (!display_)
        return;
    wl_display_terminate(display_);  // wakes the loop through its own event descriptor
    // Joined before anything is destroyed, so that the loop thread no longer touches the display.
    thread_.join();
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
    display_ = nullptr;
    // Deleting the folder also removes the socket file.
    dir_.reset();
}

// The old value is saved only on the first call after stop(), so repeated calls do not save the
// fake path as the original. Relies on start() having created dir_.
void FakeWaylandCompositor::useCompositor() {
    if (!envSet_) {
        hadDisplay_ = qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
        oldDisplay_ = qgetenv("WAYLAND_DISPLAY");
        envSet_ = true;
    }
    qputenv("WAYLAND_DISPLAY", QFile::encodeName(dir_->path() + QStringLiteral("/wayland-fake")));
}

void FakeWaylandCompositor::setLayout(int width, int height, int stride) {
    std::lock_guard<std::mutex> lock(layoutMutex_);
    width_ = width;
    height_ = height;
    // Example: width 64 with stride 0 gives 256.
    stride_ = stride > 0 ? stride : width * 4;
}

}  // namespace vexora::test
