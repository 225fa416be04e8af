/*
 * Turns quit signals into a Qt signal on the GUI thread. The handler writes each signal's number
 * as one byte into a non-blocking pipe, a notifier on the read end wakes the event loop, and
 * onReadable emits received once per byte. Only the first object in a process sets this up.
 */
#include "app/QuitSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace vexora {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Written by the handler, read on the GUI thread; -1 while no object exists.
volatile sig_atomic_t writeFd = -1;
int readFd = -1;

extern "C" void onQuitSignal(int number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    if (writeFd >= 0)
        (void)!::write(writeFd, &byte, 1);  // a full pipe already holds a wake-up
    errno = saved;
}

void setAction(void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls that one of these signals interrupts carry on instead of
    // failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int number : kSignals)
        ::sigaction(number, &action, nullptr);
}

}  // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
    if (readFd >= 0)
        return;  // one object per process
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    readFd = fds[0];
    writeFd = fds[1];
    notifier_ = new QSocketNotifier(readFd, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &QuitSignals::onReadable);
    setAction(&onQuitSignal);
}

QuitSignals::~QuitSignals() {
    if (!notifier_)
        return;
    // The default action comes back first, and writeFd is cleared before the close. This way a
    // late signal never writes to a closed, possibly reused, descriptor.
    setAction(SIG_DFL);
    const int fd = writeFd;
    writeFd = -1;
    ::close(fd);
    delete notifier_;
    ::close(readFd);
    readFd = -1;
}

void QuitSignals::onReadable() {
    unsigned char bytes[16];
    for (;;) {
        const ssize_t n = ::read(readFd, bytes, sizeof bytes);
        // The read end is non-blocking, so the loop drains every queued byte and stops when none
        // is left.
        if (n <= 0)
            return;
        for (ssize_t i = 0; i < n; ++i)
            emit received(bytes[i]);
    }
}

}  // namespace vexora
