#include "session/viewer/X11KeyLevels.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace vexora {
namespace {

struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};

}  // namespace

std::uint32_t X11KeyLevels::unshifted(std::uint32_t keycode, std::uint32_t state,
                                      std::uint32_t keysym) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* conn = x11 ? x11->connection() : nullptr;
    if (!conn || keysym == 0 || keycode < 8 || keycode > 255)
        return 0;
    // Asked at each key rather than cached: a layout switch changes the map
    // without this class hearing of it.
    const xcb_get_keyboard_mapping_cookie_t cookie =
        xcb_get_keyboard_mapping(conn, xcb_keycode_t(keycode), 1);
    const std::unique_ptr<xcb_get_keyboard_mapping_reply_t, FreeReply> reply(
        xcb_get_keyboard_mapping_reply(conn, cookie, nullptr));
    if (!reply)
        return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    const int count = xcb_get_keyboard_mapping_keysyms_length(reply.get());
    // The core map lists two levels per group; the group sits in bits 13-14
    // of the state, and a group the key does not have falls back to the first.
    int base = 2 * int((state >> 13) & 3);
    if (base + 1 >= count || syms[base] == 0)
        base = 0;
    if (count < 1 || syms[base] == 0)
        return 0;
    const xcb_keysym_t first = syms[base];
    const xcb_keysym_t second = base + 1 < count ? syms[base + 1] : 0;
    // A letter's second level may be left out of the map: its capital is meant.
    const bool capital = second == 0 && first >= 'a' && first <= 'z' && keysym == first - 32;
    return keysym == first || keysym == second || capital ? first : 0;
}

}  // namespace vexora
