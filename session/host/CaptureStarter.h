#pragma once

#include <functional>
#include <memory>
#include <string>

class QObject;

namespace vexora {

class ScreenCapture;

// Runs a capture's init() on a thread of its own: a backend's start waits on
// a server (the X server, the compositor) or on the desktop portal, which may
// hold it until the person at the desktop decides. The result comes back to
// the owner's thread as a queued call.
//
// Threads: made, started and destroyed on the owner's thread, the thread of
// `context`. Once the owner has destroyed it, a start still running reports to
// nobody: its capture goes with the result, on whichever thread drops it last.
class CaptureStarter {
public:
    struct Result {
        std::unique_ptr<ScreenCapture> capture;
        bool ok = false;
        std::string diagnostics;  // the capture's takeDiagnostics() after init()
    };
    using Done = std::function<void(Result& result)>;

    // `done` runs on context's thread, at most once.
    CaptureStarter(QObject* context, Done done);
    ~CaptureStarter();
    CaptureStarter(const CaptureStarter&) = delete;
    CaptureStarter& operator=(const CaptureStarter&) = delete;

    // Hands `capture` to a new thread that runs its init(); one start only.
    void start(std::unique_ptr<ScreenCapture> capture);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace vexora
