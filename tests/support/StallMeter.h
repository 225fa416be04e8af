#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace vexora::test {

// Longest stall of the GUI thread's event loop while it runs: a 20 ms timer's
// largest gap between two ticks. Made and read on the GUI thread.
class StallMeter : public QObject {
public:
    StallMeter();

    // The largest gap so far, the one still open included.
    qint64 worstMs() const;

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 worst_ = 0;
};

}  // namespace vexora::test
