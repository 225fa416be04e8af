/*
 * Drives PulseAudioCapture's recording thread. start() builds fresh Shared state and gives one
 * reference to a thread running run(). That thread opens the monitor stream, reads 20 ms blocks
 * into one reused buffer and passes each to the PCM callback. After any failure it reopens the
 * stream once per kRetryMs. Every blocking library call runs with the mutex released, and the
 * mutex is taken again to check stopping before any callback, so stop() can clear the callbacks
 * and wait for only a bounded time.
 */
#include "media/audio/PulseAudioCapture.h"

#include "media/audio/PulseSimple.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>
#include <vector>

namespace vexora {

namespace {

// Which state of the stream the callback was last told.
enum class Told { Nothing, Open, Failed };

}  // namespace

PulseAudioCapture::~PulseAudioCapture() {
    stop();
}

bool PulseAudioCapture::start(PcmCallback onPcm, StreamCallback onStream) {
    if (thread_.joinable()) {
        diagnostics_ = "audio capture is already running";
        return false;
    }
    // Each start gets a new Shared, so a thread left behind by an earlier stop() keeps its own old
    // state and never sees the new callbacks or stopping flag.
    shared_ = std::make_shared<Shared>();
    shared_->onPcm = std::move(onPcm);
    shared_->onStream = std::move(onStream);
    // The lambda copies the shared pointer, so the state lives on after this object if the thread
    // is detached.
    thread_ = std::thread([s = shared_] { run(s); });
    return true;
}

void PulseAudioCapture::stop() {
    if (!thread_.joinable())
        return;
    std::unique_lock<std::mutex> lock(shared_->mutex);
    // Taking the mutex waited for a callback in progress; none starts after this.
    shared_->stopping = true;
    shared_->onPcm = nullptr;
    shared_->onStream = nullptr;
    shared_->wake.notify_all();
    const bool done = shared_->finished.wait_for(lock, std::chrono::milliseconds(kStopWaitMs),
                                                 [this] { return shared_->done; });
    lock.unlock();
    if (done)
        thread_.join();
    else
        thread_.detach();  // in a read or an open that only the server can end
}

std::string PulseAudioCapture::takeDiagnostics() {
    std::string text;
    text.swap(diagnostics_);
    // The owner's own error takes precedence; the thread's text is read only when there is none,
    // so it stays there for a later call.
    if (text.empty() && shared_) {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        text.swap(shared_->diagnostics);
    }
    return text;
}

void PulseAudioCapture::run(const std::shared_ptr<Shared>& s) {
    PulseStreamSpec params;
    params.streamName = kStreamName;
    params.device = kDevice;
    params.sampleRate = kSampleRate;
    params.channels = 1;
    params.fragmentMs = kFragmentMs;
    std::vector<float> block(kBlockFrames, 0.0f);
    // Bytes in one block, which the read fills completely: with 4-byte floats, 960 x 4 = 3840.
    const size_t bytes = block.size() * sizeof(float);
    // Starts at Nothing, so the first outcome, whether open or failed, is always reported, and a
    // repeat of the same state is not.
    Told told = Told::Nothing;
    // With the mutex held and not stopping.
    const auto tell = [&](bool open, const std::string& why) {
        const Told now = open ? Told::Open : Told::Failed;
        // The reason is stored even when an unchanged state suppresses the callback, so
        // takeDiagnostics() returns the latest failure.
        if (!open)
            s->diagnostics = why;
        if (told == now)
            return;
        told = now;
        if (s->onStream)
            s->onStream(open, why);
    };
    std::unique_lock<std::mutex> lock(s->mutex);
    while (!s->stopping) {
        // Opening can block until the library's timeout, so it runs unlocked and stop() can go
        // ahead meanwhile.
        lock.unlock();
        std::string error;
        PulseSimplePtr stream = openPulseRecord(params, error);
        lock.lock();
        // stop() arrived during the open; the stream is freed outside the lock and no callback
        // reports it.
        if (s->stopping) {
            lock.unlock();
            stream.reset();
            lock.lock();
            break;
        }
        if (stream) {
            tell(true, {});
            for (;;) {
                lock.unlock();
                int code = 0;
                // A negative result is a failed read, and code then holds the library error passed
                // to pa_strerror.
                const bool read = pa_simple_read(stream.get(), block.data(), bytes, &code) >= 0;
                lock.lock();
                if (s->stopping)
                    break;
                if (!read) {
                    // A dead connection stays dead: the stream is opened anew.
                    tell(false, std::string("PulseAudio record stream \"") + kStreamName +
                                    "\": " + pa_strerror(code));
                    break;
                }
                // stop() clears this under the same mutex, so the test and the call cannot
                // interleave with it.
                if (s->onPcm)
                    s->onPcm(block.data(), kBlockFrames);
            }
            lock.unlock();
            stream.reset();
            lock.lock();
        } else {
            tell(false, error);
        }
        // Pauses kRetryMs before the next open, after a failed open and after a dropped stream
        // alike, and wakes early once stopping is set.
        s->wake.wait_for(lock, std::chrono::milliseconds(kRetryMs), [&] { return s->stopping; });
    }
    // Set under the mutex so that stop()'s wait on finished sees it; a detached thread still sets
    // it, with no one waiting.
    s->done = true;
    s->finished.notify_all();
}

}  // namespace vexora
