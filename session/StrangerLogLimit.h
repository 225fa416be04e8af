#pragma once

#include <QtGlobal>

#include <cstdint>

namespace vexora {

// The budget of log lines that parties outside the session may cause: a burst
// of kBurst lines, then one line every kRefillMs. Any id on the server can send
// thousands of small messages a second; without a budget their lines would push
// every earlier line out of the log through its size cut. Lines left out are
// counted, so that one line can tell how many.
class StrangerLogLimit {
public:
    static constexpr int kBurst = 30;
    static constexpr std::int64_t kRefillMs = 2000;

    // True when a line may be written at `nowMs` (a steady clock); false counts
    // it as left out.
    bool admit(std::int64_t nowMs);
    // The lines left out since the last call; zero afterwards.
    qint64 takeDropped();

private:
    int tokens_ = kBurst;
    std::int64_t refilledMs_ = 0;
    bool started_ = false;
    qint64 dropped_ = 0;
};

}  // namespace vexora
