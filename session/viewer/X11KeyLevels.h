#pragma once

#include <cstdint>

namespace vexora {

// The unshifted symbol of a key on the viewer's X display. The wire names
// physical keys, and a shifted symbol ("@" on Shift+2) names none: the key's
// first level ("2") does, while Shift goes as a key of its own.
//
// Threads: GUI thread only (it asks the application's X connection).
class X11KeyLevels {
public:
    // The first-level keysym of X keycode `keycode` in the keyboard group of
    // the event state `state`, when `keysym` is that key's first or second
    // (Shift) level there; 0 otherwise (another level such as AltGr's, which
    // would type something else on the host), and 0 off X.
    static std::uint32_t unshifted(std::uint32_t keycode, std::uint32_t state,
                                   std::uint32_t keysym);
};

}  // namespace vexora
