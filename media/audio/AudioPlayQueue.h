#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexora {

class AudioPlayer;

// Plays blocks of mono float samples through an AudioPlayer on a thread of its
// own, so that whoever hands sound over never waits on the sound device: the
// blocking writes (and the opening and closing of the stream) happen on that
// thread. The queue holds at most `capacityFrames` sample frames; a block that
// does not fit is refused, never waited for, and the blocks waiting are
// dropped with it (they are late).
//
// A stream that cannot be opened, or whose write fails (the sound server gone
// or restarted), is closed and opened again every kRetryMs for as long as it
// is wanted open; blocks are refused meanwhile. The stream callback says each
// change, on the queue's thread.
//
// The destructor does not wait for the sound server either: it gives the thread
// a short while to close the stream, and a thread still stuck in a write (a
// stalled daemon) is left to finish on its own; it owns the player and the
// shared state from then on and frees them when its write returns.
//
// Threads: every public call from one owning thread (the GUI thread in the
// viewer); the player is used only by the queue's thread once constructed.
// `Shared::mutex` guards the wanted state, the blocks and the diagnostics; the
// stream callback runs with it held and never once the destructor has begun.
class AudioPlayQueue {
public:
    // The stream opened (true), or could not be opened or failed (false, with
    // the reason); said once per change. Must not call back into the queue.
    using StreamCallback = std::function<void(bool open, const std::string& why)>;

    AudioPlayQueue(std::unique_ptr<AudioPlayer> player, int capacityFrames,
                   StreamCallback onStream = {});
    ~AudioPlayQueue();
    AudioPlayQueue(const AudioPlayQueue&) = delete;
    AudioPlayQueue& operator=(const AudioPlayQueue&) = delete;

    // The stream to have: opened (or re-opened) with these values, or closed.
    // Both return at once and drop the blocks still queued.
    void open(int sampleRate, int channels);
    void close();
    // Queues one block of `frames` sample frames (frames x channels samples);
    // false when it was refused: the queue is closed, its stream failed, or it
    // is full (then it is emptied).
    bool push(const float* pcm, int frames);
    int queuedFrames() const;
    // Why the last opening failed; cleared by the call.
    std::string takeDiagnostics();

    // How long the destructor waits for the thread before leaving it behind.
    static constexpr int kTeardownWaitMs = 200;
    // Between two attempts to open a stream that failed.
    static constexpr int kRetryMs = 1000;

private:
    struct Block {
        std::vector<float> samples;
        int frames = 0;
    };
    // What the thread needs; it holds its own reference, so a thread left
    // behind by the destructor still has it.
    struct Shared {
        Shared(std::unique_ptr<AudioPlayer> p, int capacity, StreamCallback cb)
            : capacityFrames(capacity), player(std::move(p)), onStream(std::move(cb)) {}
        const int capacityFrames;
        std::unique_ptr<AudioPlayer> player;
        StreamCallback onStream;  // cleared by the destructor
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable finished;  // signalled when `done` is set
        bool open = false;
        int sampleRate = 48000;
        int channels = 1;
        std::uint64_t generation = 0;  // one more for every open() and close()
        std::deque<Block> blocks;
        int queuedFrames = 0;
        bool stopping = false;
        bool done = false;    // the thread has closed the stream and returns
        bool failed = false;  // wanted open, but down until a retry opens it
        std::string diagnostics;
    };
    static void run(const std::shared_ptr<Shared>& s);
    void want(bool open, int sampleRate, int channels);

    const std::shared_ptr<Shared> s_;
    std::thread thread_;  // last: starts once the rest is built
};

}  // namespace vexora
