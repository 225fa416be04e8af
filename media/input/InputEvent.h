#pragma once

#include <algorithm>
#include <cstdint>

namespace vexora {

// One input action to replay on the local desktop. Makers zero-fill the record
// (value-initialise it) and set only the fields that its type uses.
struct InputEvent {
    enum Type : std::uint8_t {
        None = 0,
        PointerMove = 1,  // x, y
        ButtonDown = 2,   // button
        ButtonUp = 3,     // button
        Wheel = 4,        // wheel
        KeyDown = 5,      // vk
        KeyUp = 6,        // vk
        Character = 7,    // ch
    };
    // Values of `button`; every other value is the left button.
    static constexpr std::int32_t kButtonLeft = 0;
    static constexpr std::int32_t kButtonRight = 1;
    static constexpr std::int32_t kButtonMiddle = 2;
    // One wheel notch.
    static constexpr std::int32_t kWheelNotch = 120;
    // The largest wheel delta that one event replays (100 notches): a delta from the
    // wire must not turn into millions of clicks.
    static constexpr std::int32_t kWheelLimit = 12000;

    std::uint8_t type = None;  // types above Character are ignored
    std::int32_t x = 0;        // absolute position in desktop pixels
    std::int32_t y = 0;
    std::int32_t button = 0;
    std::int32_t wheel = 0;  // vertical delta, positive scrolls up (away from the user)
    std::int32_t vk = 0;     // Windows virtual-key code, whatever the viewer's platform
    std::int32_t ch = 0;     // character code; the injectors understand ASCII

    // `wheel` limited to ±kWheelLimit, in 64-bit so that its magnitude always fits.
    std::int64_t clampedWheel() const {
        return std::clamp<std::int64_t>(wheel, -kWheelLimit, kWheelLimit);
    }
};

}  // namespace vexora
