/*
 * Points descriptor 2 at a pipe's write end; finish() puts the saved descriptor back and drains
 * the pipe. The destructor calls finish() when the caller has not.
 */
#include "tests/support/StderrCapture.h"

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace vexora::test {

StderrCapture::StderrCapture() {
    // Flushed first, so stdio output buffered before the swap reaches the real stderr.
    std::fflush(stderr);
    saved_ = dup(2);
    if (pipe(fds_) == 0)
        dup2(fds_[1], 2);
}

StderrCapture::~StderrCapture() {
    if (saved_ >= 0)
        finish();
}

QByteArray StderrCapture::finish() {
    if (saved_ < 0)
        return {};
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    // The write end is closed before reading, so the loop stops once the pipe is empty.
    close(fds_[1]);
    QByteArray out;
    char buf[4096];
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;)
        out.append(buf, n);
    close(fds_[0]);
    return out;
}

}  // namespace vexora::test
