#pragma once

#include "media/input/InputInjector.h"

#include <memory>
#include <string>

// Xlib's display type; its header stays out of this one (its macros clash with Qt).
struct _XDisplay;

namespace vexora {

// Replays events through the X server's XTEST extension on a display connection of
// its own. Works in desktop pixels, so it keeps the base setScreenSize. Used from the
// owner's thread only.
class XTestInjector : public InputInjector {
public:
    // A ready injector (display open, XTEST present, self-test done), or null.
    static std::unique_ptr<XTestInjector> create();

    XTestInjector();
    ~XTestInjector() override;

    // Opens the display named by the environment and checks XTEST; true at once when
    // already open. The self-test moves the pointer and back and presses no button,
    // since the user may be working on this desktop.
    bool init() override;
    void inject(const InputEvent& event) override;
    std::string takeDiagnostics() override;

    // The X keysym for a Windows virtual-key code, 0 when there is none.
    static unsigned long keysymFor(int vk);

private:
    struct DisplayCloser {
        void operator()(_XDisplay* display) const;
    };

    void selfTest(const std::string& header);
    void motion(int x, int y);
    void move(int x, int y);
    void button(unsigned int xButton, bool press);
    void key(unsigned long keysym, bool press);
    void character(int ch);

    std::unique_ptr<_XDisplay, DisplayCloser> display_;
    int screen_ = 0;
    unsigned long root_ = 0;
    int moveProbed_ = 0;
    // The self-test saw a fake motion leave the pointer where it was: moves
    // also warp it.
    bool warpAfterMotion_ = true;
    std::string diagnostics_;
};

}  // namespace vexora
