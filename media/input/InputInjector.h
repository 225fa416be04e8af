#pragma once

#include "media/input/InputEvent.h"

#include <memory>
#include <string>

namespace vexora {

// Replays mouse and keyboard events on the local desktop. Used from one thread
// (the owner's); an injector returned by create() is ready for inject().
class InputInjector {
public:
    virtual ~InputInjector() = default;

    // Opens the device or display.
    virtual bool init() = 0;
    // Replays one event; what a backend cannot express is dropped silently.
    virtual void inject(const InputEvent& event) = 0;
    // The backend's status text; leaves it empty.
    virtual std::string takeDiagnostics();
    // Desktop size for scaling absolute pointer positions (backends that need it).
    virtual void setScreenSize(int width, int height);

    // The uinput device when it can be set up, else XTest on the X display (with one
    // line on standard error saying why), else null with nothing printed.
    static std::unique_ptr<InputInjector> create();
};

}  // namespace vexora
