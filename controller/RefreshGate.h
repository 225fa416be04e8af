#pragma once

namespace vexora {

// One refresh of a list at a time: a trigger while one runs asks for exactly
// one more after it, so a burst of notices costs at most one extra request
// and the list ends up newer than the last trigger. reset() (logout) forgets
// a refresh in flight; its reply is dropped by its login check.
class RefreshGate {
public:
    // True: start the refresh now. False: one is running; it will run again.
    bool begin() {
        if (busy_) {
            again_ = true;
            return false;
        }
        busy_ = true;
        return true;
    }
    // The running refresh is done; true when it must run once more.
    bool end() {
        const bool again = again_;
        busy_ = false;
        again_ = false;
        return again;
    }
    void reset() {
        busy_ = false;
        again_ = false;
    }
    bool busy() const { return busy_; }

private:
    bool busy_ = false;
    bool again_ = false;
};

}  // namespace vexora
