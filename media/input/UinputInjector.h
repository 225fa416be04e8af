#pragma once

#include "media/input/InputInjector.h"
#include "media/input/UinputDevice.h"

#include <string>

namespace vexora {

// Replays events through a virtual input device of the Linux kernel ("Vexora Virtual
// Input": absolute pointer, five buttons, wheel and keys), which works under X11 and
// Wayland alike. Used from the owner's thread only.
class UinputInjector : public InputInjector {
public:
    static constexpr int kAbsMax = 32767;

    UinputInjector();
    // Uses `device` instead of the kernel's /dev/uinput: another path to set up, or an
    // adopted descriptor that stands for a created device.
    explicit UinputInjector(UinputDevice device);
    ~UinputInjector() override = default;

    // Opens and creates the virtual device; true at once when it is already open.
    bool init() override;
    void inject(const InputEvent& event) override;
    std::string takeDiagnostics() override;
    void setScreenSize(int width, int height) override;

    // The Linux key code for a Windows virtual-key code, 0 when there is none.
    static int linuxKeyCode(int vk);
    // The absolute axis value for pixel `p` on an axis of `size` pixels.
    static int axisValue(int p, int size);

private:
    void enableCapabilities();
    void syn();
    void pressKey(int code, int value);

    UinputDevice device_;
    int screenWidth_ = 0;
    int screenHeight_ = 0;
    std::string diagnostics_;
};

}  // namespace vexora
