#pragma once

namespace vexora {

// The length of one second of the pop-ups' auto-close countdowns (the ticket
// pop-up's 15 s and the invitation pop-up's 60 s): 1000 ms in the programs;
// tests shorten it to see a whole countdown.
class PopupClock {
public:
    static int secondMs();
    static void setSecondMs(int ms);
};

}  // namespace vexora
