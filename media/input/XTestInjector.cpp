/*
 * Replays viewer input events on the local X display as XTEST fake events. init opens a
 * connection, checks the extension and enables grab control. It then runs a self-test that moves
 * the pointer 7 pixels and back, which decides whether later moves must also warp the pointer.
 * That result, and later the first real move's probe, go into diagnostics_, which takeDiagnostics
 * hands out once. inject sends each event kind to the motion, button or key helpers and ends with
 * an XSync. Keys go from Windows virtual-key codes to keysyms through a table and contiguous
 * ranges, then to the server's keycodes.
 */
#include "media/input/XTestInjector.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdint>
#include <cstdio>
#include <utility>

namespace vexora {

namespace {

// The result of one pointer query; ok is false when XQueryPointer finds the pointer on another
// screen than the given root, and then x and y are not meaningful.
struct PointerState {
    bool ok = false;
    int x = 0;
    int y = 0;
    unsigned int mask = 0;
};

PointerState queryPointer(Display* display, Window root) {
    PointerState s;
    Window rootReturn = 0;
    Window child = 0;
    int winX = 0;
    int winY = 0;
    s.ok = XQueryPointer(display, root, &rootReturn, &child, &s.x, &s.y, &winX, &winY, &s.mask);
    return s;
}

struct VkKeysym {
    int vk;
    KeySym keysym;
};

// Keys outside the contiguous runs below (digits, letters, keypad digits, F1 to F12).
constexpr VkKeysym kSingleKeys[] = {
    {8, XK_BackSpace},     {9, XK_Tab},          {13, XK_Return},        {16, XK_Shift_L},
    {160, XK_Shift_L},     {161, XK_Shift_R},    {17, XK_Control_L},     {162, XK_Control_L},
    {163, XK_Control_R},   {18, XK_Alt_L},       {164, XK_Alt_L},        {165, XK_Alt_R},
    {19, XK_Pause},        {20, XK_Caps_Lock},   {27, XK_Escape},        {32, XK_space},
    {33, XK_Prior},        {34, XK_Next},        {35, XK_End},           {36, XK_Home},
    {37, XK_Left},         {38, XK_Up},          {39, XK_Right},         {40, XK_Down},
    {44, XK_Print},        {45, XK_Insert},      {46, XK_Delete},        {91, XK_Super_L},
    {92, XK_Super_R},      {93, XK_Menu},        {106, XK_KP_Multiply},  {107, XK_KP_Add},
    {109, XK_KP_Subtract}, {110, XK_KP_Decimal}, {111, XK_KP_Divide},    {144, XK_Num_Lock},
    {145, XK_Scroll_Lock}, {186, XK_semicolon},  {187, XK_equal},        {188, XK_comma},
    {189, XK_minus},       {190, XK_period},     {191, XK_slash},        {192, XK_grave},
    {219, XK_bracketleft}, {220, XK_backslash},  {221, XK_bracketright}, {222, XK_apostrophe},
};

// The single-key table is searched first, so a code listed there wins over the ranges below; then
// digits, letters, keypad digits and F1 to F12 map by offset. Example: vk 'C' (67) gives XK_a + 2,
// the lowercase c keysym, and vk 99 gives XK_KP_3.
KeySym tableKeysym(int vk) {
    for (const VkKeysym& k : kSingleKeys) {
        if (k.vk == vk)
            return k.keysym;
    }
    if (vk >= '0' && vk <= '9')
        return static_cast<KeySym>(XK_0 + (vk - '0'));
    if (vk >= 'A' && vk <= 'Z')
        return static_cast<KeySym>(XK_a + (vk - 'A'));
    if (vk >= 96 && vk <= 105)
        return static_cast<KeySym>(XK_KP_0 + (vk - 96));
    // F13 and above have no keysym here.
    if (vk >= 112 && vk <= 123)
        return static_cast<KeySym>(XK_F1 + (vk - 112));
    return NoSymbol;
}

}  // namespace

// This is the deleter of display_, so the connection closes when the injector is destroyed or
// display_ is reset.
void XTestInjector::DisplayCloser::operator()(_XDisplay* display) const {
    XCloseDisplay(display);
}

// This returns null when init fails: no display could be opened from the environment, or XTEST is
// missing.
std::unique_ptr<XTestInjector> XTestInjector::create() {
    auto injector = std::make_unique<XTestInjector>();
    if (!injector->init())
        return nullptr;
    return injector;
}

XTestInjector::XTestInjector() = default;

XTestInjector::~XTestInjector() = default;

unsigned long XTestInjector::keysymFor(int vk) {
    return tableKeysym(vk);
}

bool XTestInjector::init() {
    if (display_)
        return true;
    // A null name makes Xlib use the DISPLAY environment variable.
    display_.reset(XOpenDisplay(nullptr));
    if (!display_)
        return false;
    Display* d = display_.get();
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    // Without XTEST the connection is closed again, so a later init starts from scratch.
    if (!XTestQueryExtension(d, &eventBase, &errorBase, &major, &minor)) {
        display_.reset();
        return false;
    }
    // Fake input keeps flowing while another client holds a server grab.
    XTestGrabControl(d, True);
    // Fake motion targets this screen, and pointer queries use its root window.
    screen_ = DefaultScreen(d);
    root_ = RootWindow(d, screen_);

    char header[64];
    std::snprintf(header, sizeof header, "XTest %d.%d ext=%d err=%d", major, minor, eventBase,
                  errorBase);
    selfTest(header);
    return true;
}

// If the first query fails, warpAfterMotion_ keeps its default of true, so every move also warps.
void XTestInjector::selfTest(const std::string& header) {
    Display* d = display_.get();
    const PointerState start = queryPointer(d, root_);
    if (!start.ok) {
        diagnostics_ = header + "; XQueryPointer FAILED";
        return;
    }
    // Motion only, there and back: a fake click would land on whatever the user's
    // pointer happens to be over.
    XTestFakeMotionEvent(d, screen_, start.x + 7, start.y, CurrentTime);
    XSync(d, False);
    const PointerState got = queryPointer(d, root_);
    XTestFakeMotionEvent(d, screen_, start.x, start.y, CurrentTime);
    XSync(d, False);
    // Only an exact landing counts: a start of (100,50) must read back as (107,50).
    const bool moved = got.x == start.x + 7 && got.y == start.y;
    // A server that moves the pointer for a fake motion needs no warp after it.
    warpAfterMotion_ = !moved;

    char text[384];
    std::snprintf(text, sizeof text, "%s; motion (%d,%d)->(%d,%d) got (%d,%d) %s", header.c_str(),
                  start.x, start.y, start.x + 7, start.y, got.x, got.y,
                  moved ? "✓motion" : "✗motion BLOCKED");
    diagnostics_ = text;
}

void XTestInjector::motion(int x, int y) {
    Display* d = display_.get();
    // When warpAfterMotion_ is set, the pointer is also warped to the same root coordinates, in
    // case the fake motion alone does not move it.
    XTestFakeMotionEvent(d, screen_, x, y, CurrentTime);
    if (warpAfterMotion_)
        XWarpPointer(d, None, root_, 0, 0, 0, 0, x, y);
    // Whoever looks next (a test, the next event, the first-move probe) sees the
    // pointer there, and an X error shows here.
    XSync(d, False);
}

void XTestInjector::move(int x, int y) {
    Display* d = display_.get();
    // Only the first call probes; after that, moveProbed_ skips the two extra pointer queries.
    if (moveProbed_) {
        motion(x, y);
        return;
    }
    // The first move also reports whether the server obeys, for the session log.
    const PointerState before = queryPointer(d, root_);
    motion(x, y);
    const PointerState after = queryPointer(d, root_);
    // Example: a command of (300,200) from (10,10) reads "moved" if after is (300,200), "ignored"
    // if after is still (10,10), and "partial" for any other position.
    const char* verdict = after.x == x && after.y == y                 ? "  ✓ moved"
                          : after.x == before.x && after.y == before.y ? "  ✗ X server ignored"
                                                                       : "  ⚠ partial move";
    char text[256];
    std::snprintf(text, sizeof text, "XTest probe: cmd=(%d,%d)  before=(%d,%d)  after=(%d,%d)%s", x,
                  y, before.x, before.y, after.x, after.y, verdict);
    diagnostics_ = text;
    moveProbed_ = 1;
}

void XTestInjector::button(unsigned int xButton, bool press) {
    XTestFakeButtonEvent(display_.get(), xButton, press ? True : False, CurrentTime);
}

void XTestInjector::key(unsigned long keysym, bool press) {
    if (keysym == NoSymbol)
        return;
    // A keysym with no key in the current keymap is dropped; no keycode is remapped for it.
    const KeyCode code = XKeysymToKeycode(display_.get(), keysym);
    if (code == 0)
        return;
    XTestFakeKeyEvent(display_.get(), code, press ? True : False, CurrentTime);
}

void XTestInjector::character(int ch) {
    // Anything outside 1 to 127 sends nothing. A character whose name lookup fails gives NoSymbol,
    // which key() drops.
    if (ch <= 0 || ch > 127)
        return;
    // Only characters whose keysym name is the character itself (letters, digits).
    const char name[2] = {static_cast<char>(ch), '\0'};
    const KeySym keysym = XStringToKeysym(name);
    key(keysym, true);
    key(keysym, false);
}

void XTestInjector::inject(const InputEvent& event) {
    Display* d = display_.get();
    if (!d)
        return;
    switch (event.type) {
        case InputEvent::PointerMove:
            move(event.x, event.y);
            return;  // move() has synced
        case InputEvent::ButtonDown:
        case InputEvent::ButtonUp: {
            // Any button other than right or middle, unknown ones included, becomes X button 1.
            const unsigned int xButton = event.button == InputEvent::kButtonRight    ? 3
                                         : event.button == InputEvent::kButtonMiddle ? 2
                                                                                     : 1;
            button(xButton, event.type == InputEvent::ButtonDown);
            break;
        }
        case InputEvent::Wheel: {
            // A purely sideways turn arrives as 0; it must not scroll vertically.
            if (event.wheel == 0)
                break;
            // X buttons 4 and 5 scroll up and down; each click is one press and release.
            const unsigned int xButton = event.wheel > 0 ? 4 : 5;
            const std::int64_t delta = event.clampedWheel();
            const std::int64_t magnitude = delta < 0 ? -delta : delta;
            // Integer division: two and a half notches give 2 clicks, and any fraction of a notch
            // still gives 1.
            const std::int64_t clicks =
                magnitude < InputEvent::kWheelNotch ? 1 : magnitude / InputEvent::kWheelNotch;
            for (std::int64_t i = 0; i < clicks; ++i) {
                button(xButton, true);
                button(xButton, false);
            }
            break;
        }
        case InputEvent::KeyDown:
        case InputEvent::KeyUp:
            // A virtual-key code with no mapping gives NoSymbol, which key() ignores.
            key(tableKeysym(event.vk), event.type == InputEvent::KeyDown);
            break;
        case InputEvent::Character:
            character(event.ch);
            break;
        default:
            break;
    }
    // This flushes the queued fake events so they take effect before inject returns.
    XSync(d, False);
}

std::string XTestInjector::takeDiagnostics() {
    // The text is handed out once; later calls return empty until a probe writes again.
    return std::exchange(diagnostics_, {});
}

}  // namespace vexora
