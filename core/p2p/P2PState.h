#pragma once

namespace vexora {

// The state of a P2PTransport, shared with its owners as an integer. Failed is
// not final: an answered probe returns the transport to Connected.
enum class P2PState : int {
    Idle = 0,       // constructed, never started
    Started = 1,    // socket bound, the thread gathers candidates
    Probing = 2,    // candidates sent, probing
    Connected = 3,  // an answered probe fixed the active path
    Failed = 4,
    Stopped = 5,
};

}  // namespace vexora
