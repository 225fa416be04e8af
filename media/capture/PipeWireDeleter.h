#pragma once

#include <memory>

struct pw_context;
struct pw_core;
struct pw_stream;
struct pw_thread_loop;

namespace vexora {

// Releases a PipeWire object: the stream, the context and the thread loop are destroyed,
// the core is disconnected (closing the remote's descriptor). Owners stop the loop's
// thread first, then release the stream, the core, the context and the loop last.
struct PipeWireDeleter {
    void operator()(pw_thread_loop* loop) const;
    void operator()(pw_context* context) const;
    void operator()(pw_core* core) const;
    void operator()(pw_stream* stream) const;
};

template <typename T>
using PipeWirePtr = std::unique_ptr<T, PipeWireDeleter>;

}  // namespace vexora
