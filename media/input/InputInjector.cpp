#include "media/input/InputInjector.h"

#include "media/input/UinputInjector.h"
#include "media/input/XTestInjector.h"

#include <cstdio>

namespace vexora {

std::string InputInjector::takeDiagnostics() {
    return {};
}

void InputInjector::setScreenSize(int, int) {}

std::unique_ptr<InputInjector> InputInjector::create() {
    auto uinput = std::make_unique<UinputInjector>();
    if (uinput->init()) {
        // A placeholder until the owner knows the real desktop size.
        uinput->setScreenSize(1920, 1080);
        return uinput;
    }
    const std::string uinputText = uinput->takeDiagnostics();
    uinput.reset();

    std::unique_ptr<XTestInjector> xtest = XTestInjector::create();
    if (!xtest)
        return nullptr;
    const std::string line =
        "uinput unavailable (" + uinputText + "), using XTest: " + xtest->takeDiagnostics();
    std::fprintf(stderr, "[vexora][input] %s\n", line.c_str());
    return xtest;
}

}  // namespace vexora
