#pragma once

#include <memory>

struct wl_buffer;
struct wl_display;
struct wl_output;
struct wl_registry;
struct wl_shm;
struct wl_shm_pool;
struct zwlr_screencopy_frame_v1;
struct zwlr_screencopy_manager_v1;

namespace vexora {

// Releases a Wayland client object with the call that its interface (at the version the
// wlr backend binds) provides: the display is disconnected, the others are destroyed.
// Objects must go before the display that they belong to.
struct WaylandDeleter {
    void operator()(wl_display* display) const;
    void operator()(wl_registry* registry) const;
    void operator()(wl_output* output) const;
    void operator()(wl_shm* shm) const;
    void operator()(wl_shm_pool* pool) const;
    void operator()(wl_buffer* buffer) const;
    void operator()(zwlr_screencopy_manager_v1* manager) const;
    void operator()(zwlr_screencopy_frame_v1* frame) const;
};

template <typename T>
using WaylandPtr = std::unique_ptr<T, WaylandDeleter>;

}  // namespace vexora
