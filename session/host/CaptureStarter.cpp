#include "session/host/CaptureStarter.h"

#include "media/capture/ScreenCapture.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <mutex>
#include <utility>

namespace vexora {

// Shared by the owner and the start's thread, so that either may go first.
struct CaptureStarter::Shared {
    std::mutex mutex;
    // Guarded by mutex: written on the owner's thread, null once the owner has
    // gone. The start's thread posts to it only while holding the mutex.
    QObject* context = nullptr;
    // Owner's thread only.
    Done done;
};

CaptureStarter::CaptureStarter(QObject* context, Done done) : shared_(std::make_shared<Shared>()) {
    shared_->context = context;
    shared_->done = std::move(done);
}

CaptureStarter::~CaptureStarter() {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->context = nullptr;
    }
    shared_->done = nullptr;
}

void CaptureStarter::start(std::unique_ptr<ScreenCapture> capture) {
    std::shared_ptr<Shared> shared = shared_;
    // A QThread, not a bare one: the portal's answers are signals, delivered
    // to receivers on this thread through its event loop.
    QThread* thread = QThread::create([shared, capture = std::move(capture)]() mutable {
        auto result = std::make_shared<Result>();
        result->ok = capture->init();
        result->diagnostics = capture->takeDiagnostics();
        result->capture = std::move(capture);
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (!shared->context)
            return;  // the owner has gone: the capture goes here, with `result`
        QMetaObject::invokeMethod(
            shared->context,
            [shared, result] {
                // The owner may have gone while this call was queued; a call
                // dropped with its context releases the capture with it.
                Done done = std::exchange(shared->done, nullptr);
                if (done)
                    done(*result);
            },
            Qt::QueuedConnection);
    });
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

}  // namespace vexora
