/*
 * Defines the release call for each Wayland object type, so that WaylandPtr can own any of them.
 */
#include "media/capture/WaylandDeleter.h"

#include "wlr-screencopy-unstable-v1-client-protocol.h"

#include <wayland-client.h>

namespace vexora {

void WaylandDeleter::operator()(wl_display* display) const {
    // Disconnecting closes the connection and frees the display. Proxies made from it must already
    // be gone, which is why releaseConnection() resets the display last.
    wl_display_disconnect(display);
}

void WaylandDeleter::operator()(wl_registry* registry) const {
    wl_registry_destroy(registry);
}

// Bound at version 2, which has no release request.
void WaylandDeleter::operator()(wl_output* output) const {
    wl_output_destroy(output);
}

void WaylandDeleter::operator()(wl_shm* shm) const {
    wl_shm_destroy(shm);
}

void WaylandDeleter::operator()(wl_shm_pool* pool) const {
    wl_shm_pool_destroy(pool);
}

void WaylandDeleter::operator()(wl_buffer* buffer) const {
    wl_buffer_destroy(buffer);
}

void WaylandDeleter::operator()(zwlr_screencopy_manager_v1* manager) const {
    zwlr_screencopy_manager_v1_destroy(manager);
}

void WaylandDeleter::operator()(zwlr_screencopy_frame_v1* frame) const {
    zwlr_screencopy_frame_v1_destroy(frame);
}

}  // namespace vexora
