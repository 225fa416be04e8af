#include "media/input/UinputInjector.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace vexora {

namespace {

// Windows virtual-key code (the index) to Linux key code; 0 means no key.
constexpr std::array<std::uint8_t, 256> makeKeyTable() {
    std::array<std::uint8_t, 256> t{};
    t[8] = KEY_BACKSPACE;
    t[9] = KEY_TAB;
    t[13] = KEY_ENTER;
    t[16] = KEY_LEFTSHIFT;
    t[17] = KEY_LEFTCTRL;
    t[18] = KEY_LEFTALT;
    t[19] = KEY_PAUSE;
    t[20] = KEY_CAPSLOCK;
    t[27] = KEY_ESC;
    t[32] = KEY_SPACE;
    t[33] = KEY_PAGEUP;
    t[34] = KEY_PAGEDOWN;
    t[35] = KEY_END;
    t[36] = KEY_HOME;
    t[37] = KEY_LEFT;
    t[38] = KEY_UP;
    t[39] = KEY_RIGHT;
    t[40] = KEY_DOWN;
    t[44] = KEY_PRINT;
    t[45] = KEY_INSERT;
    t[46] = KEY_DELETE;
    t[48] = KEY_0;
    for (int d = 1; d <= 9; ++d)
        t[48 + d] = static_cast<std::uint8_t>(KEY_1 + d - 1);
    // Letters follow the keyboard rows, not the alphabet.
    constexpr std::uint8_t letters[26] = {
        KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
        KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    for (int i = 0; i < 26; ++i)
        t[65 + i] = letters[i];
    t[91] = KEY_LEFTMETA;
    t[92] = KEY_RIGHTMETA;
    t[93] = KEY_COMPOSE;
    constexpr std::uint8_t keypad[10] = {KEY_KP0, KEY_KP1, KEY_KP2, KEY_KP3, KEY_KP4,
                                         KEY_KP5, KEY_KP6, KEY_KP7, KEY_KP8, KEY_KP9};
    for (int i = 0; i < 10; ++i)
        t[96 + i] = keypad[i];
    t[106] = KEY_KPASTERISK;
    t[107] = KEY_KPPLUS;
    t[109] = KEY_KPMINUS;
    t[110] = KEY_KPDOT;
    t[111] = KEY_KPSLASH;
    for (int i = 0; i < 10; ++i)
        t[112 + i] = static_cast<std::uint8_t>(KEY_F1 + i);
    t[122] = KEY_F11;
    t[123] = KEY_F12;
    for (int i = 0; i < 12; ++i)
        t[124 + i] = static_cast<std::uint8_t>(KEY_F13 + i);
    t[144] = KEY_NUMLOCK;
    t[145] = KEY_SCROLLLOCK;
    t[160] = KEY_LEFTSHIFT;
    t[161] = KEY_RIGHTSHIFT;
    t[162] = KEY_LEFTCTRL;
    t[163] = KEY_RIGHTCTRL;
    t[164] = KEY_LEFTALT;
    t[165] = KEY_RIGHTALT;
    t[186] = KEY_SEMICOLON;
    t[187] = KEY_EQUAL;
    t[188] = KEY_COMMA;
    t[189] = KEY_MINUS;
    t[190] = KEY_DOT;
    t[191] = KEY_SLASH;
    t[192] = KEY_GRAVE;
    t[219] = KEY_LEFTBRACE;
    t[220] = KEY_BACKSLASH;
    t[221] = KEY_RIGHTBRACE;
    t[222] = KEY_APOSTROPHE;
    return t;
}

constexpr std::array<std::uint8_t, 256> kKeyTable = makeKeyTable();

constexpr char kDeviceName[] = "Vexora Virtual Input";

}  // namespace

UinputInjector::UinputInjector() : UinputInjector(UinputDevice()) {}

UinputInjector::UinputInjector(UinputDevice device) : device_(std::move(device)) {}

int UinputInjector::linuxKeyCode(int vk) {
    return vk >= 0 && vk < static_cast<int>(kKeyTable.size()) ? kKeyTable[vk] : 0;
}

int UinputInjector::axisValue(int p, int size) {
    // A one-pixel axis has a single position, 0; it must not divide by zero.
    if (size <= 1)
        return 0;
    const long long v = static_cast<long long>(p) * kAbsMax / (size - 1);
    return static_cast<int>(std::clamp<long long>(v, 0, kAbsMax));
}

void UinputInjector::enableCapabilities() {
    for (int type : {EV_SYN, EV_KEY, EV_ABS, EV_REL})
        device_.enable(UI_SET_EVBIT, type);
    for (int button : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA})
        device_.enable(UI_SET_KEYBIT, button);
    device_.enable(UI_SET_RELBIT, REL_WHEEL);
    device_.enable(UI_SET_RELBIT, REL_HWHEEL);
    device_.enable(UI_SET_ABSBIT, ABS_X);
    device_.enable(UI_SET_ABSBIT, ABS_Y);
    for (int key = 1; key <= 248; ++key)
        device_.enable(UI_SET_KEYBIT, key);
}

bool UinputInjector::init() {
    if (device_.isOpen())
        return true;
    if (!device_.open()) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "uinput open failed: %s; use the Linux installer for the desktop user, then "
                      "run vexora-input-check; new group membership may require full logout/login",
                      device_.errorText().c_str());
        diagnostics_ = text;
        return false;
    }
    enableCapabilities();

    uinput_setup setup{};
    setup.id.bustype = BUS_USB;
    setup.id.vendor = 0x1234;
    setup.id.product = 0x5678;
    setup.id.version = 1;
    std::strncpy(setup.name, kDeviceName, UINPUT_MAX_NAME_SIZE - 1);
    setup.ff_effects_max = 0;
    if (!device_.setup(setup)) {
        char text[128];
        std::snprintf(text, sizeof text, "uinput UI_DEV_SETUP failed: %s",
                      device_.errorText().c_str());
        diagnostics_ = text;
        device_.close();
        return false;
    }
    for (int axis : {ABS_X, ABS_Y}) {
        uinput_abs_setup abs{};
        abs.code = static_cast<std::uint16_t>(axis);
        abs.absinfo.minimum = 0;
        abs.absinfo.maximum = kAbsMax;
        device_.setupAbs(abs);
    }
    if (!device_.create()) {
        diagnostics_ = "uinput UI_DEV_CREATE failed: " + device_.errorText();
        device_.close();
        return false;
    }
    diagnostics_ = "uinput virtual device created at /dev/uinput ✓";
    return true;
}

void UinputInjector::syn() {
    device_.write(EV_SYN, SYN_REPORT, 0);
}

void UinputInjector::pressKey(int code, int value) {
    device_.write(EV_KEY, static_cast<std::uint16_t>(code), value);
    syn();
}

void UinputInjector::inject(const InputEvent& event) {
    if (!device_.isOpen())
        return;
    switch (event.type) {
        case InputEvent::PointerMove:
            device_.write(EV_ABS, ABS_X, axisValue(event.x, screenWidth_));
            device_.write(EV_ABS, ABS_Y, axisValue(event.y, screenHeight_));
            syn();
            break;
        case InputEvent::ButtonDown:
        case InputEvent::ButtonUp: {
            const int code = event.button == InputEvent::kButtonRight    ? BTN_RIGHT
                             : event.button == InputEvent::kButtonMiddle ? BTN_MIDDLE
                                                                         : BTN_LEFT;
            pressKey(code, event.type == InputEvent::ButtonDown ? 1 : 0);
            break;
        }
        case InputEvent::Wheel: {
            // A purely sideways turn arrives as 0; it must not scroll vertically.
            if (event.wheel == 0)
                break;
            std::int64_t notches = event.clampedWheel() / InputEvent::kWheelNotch;
            if (notches == 0)
                notches = event.wheel > 0 ? 1 : -1;
            device_.write(EV_REL, REL_WHEEL, static_cast<std::int32_t>(notches));
            syn();
            break;
        }
        case InputEvent::KeyDown:
        case InputEvent::KeyUp:
            if (const int code = linuxKeyCode(event.vk))
                pressKey(code, event.type == InputEvent::KeyDown ? 1 : 0);
            break;
        case InputEvent::Character:
            if (event.ch >= 'a' && event.ch <= 'z') {
                const int code = linuxKeyCode(event.ch - 'a' + 'A');
                pressKey(code, 1);
                pressKey(code, 0);
            }
            break;
        default:
            break;
    }
}

std::string UinputInjector::takeDiagnostics() {
    return std::exchange(diagnostics_, {});
}

void UinputInjector::setScreenSize(int width, int height) {
    screenWidth_ = width;
    screenHeight_ = height;
}

}  // namespace vexora
