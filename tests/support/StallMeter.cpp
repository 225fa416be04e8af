/*
 * Measures stalls of the GUI event loop by timing the gaps between ticks of a 20 ms timer.
 */
#include "tests/support/StallMeter.h"

#include <algorithm>

namespace vexora::test {

StallMeter::StallMeter() {
    timer_.setInterval(20);
    connect(&timer_, &QTimer::timeout, this,
            [this] { worst_ = std::max(worst_, clock_.restart()); });
    clock_.start();
    timer_.start();
}

qint64 StallMeter::worstMs() const {
    return std::max(worst_, clock_.elapsed());
}

}  // namespace vexora::test
