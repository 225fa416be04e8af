#include "controller/PopupClock.h"

namespace vexora {
namespace {

int g_secondMs = 1000;  // GUI thread only

}  // namespace

int PopupClock::secondMs() {
    return g_secondMs;
}

void PopupClock::setSecondMs(int ms) {
    g_secondMs = ms > 0 ? ms : 1000;
}

}  // namespace vexora
