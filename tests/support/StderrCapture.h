#pragma once

#include <QByteArray>

namespace vexora::test {

// Redirects standard error into a pipe while alive; finish() restores it and
// returns what was written. Meant for short output (the pipe is read at the end).
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    QByteArray finish();

private:
    int saved_ = -1;
    int fds_[2] = {-1, -1};
};

}  // namespace vexora::test
