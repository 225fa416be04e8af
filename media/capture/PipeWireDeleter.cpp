/*
 * Maps each PipeWire type to its release call, so PipeWirePtr can own any of the four.
 */
#include "media/capture/PipeWireDeleter.h"

#include <pipewire/pipewire.h>

namespace vexora {

void PipeWireDeleter::operator()(pw_thread_loop* loop) const {
    pw_thread_loop_destroy(loop);
}

void PipeWireDeleter::operator()(pw_context* context) const {
    pw_context_destroy(context);
}

void PipeWireDeleter::operator()(pw_core* core) const {
    pw_core_disconnect(core);
}

void PipeWireDeleter::operator()(pw_stream* stream) const {
    pw_stream_destroy(stream);
}

}  // namespace vexora
