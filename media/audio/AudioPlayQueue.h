#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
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
// Threads: every public call from one owning thread (the GUI thread in the
// viewer); the player is used only by the queue's thread once constructed.
// `mutex_` guards the wanted state, the blocks and the diagnostics.
class AudioPlayQueue {
public:
    AudioPlayQueue(std::unique_ptr<AudioPlayer> player, int capacityFrames);
    ~AudioPlayQueue();
    AudioPlayQueue(const AudioPlayQueue&) = delete;
    AudioPlayQueue& operator=(const AudioPlayQueue&) = delete;

    // The stream to have: opened (or re-opened) with these values, or closed.
    // Both return at once and drop the blocks still queued.
    void open(int sampleRate, int channels);
    void close();
    // Queues one block of `frames` sample frames (frames x channels samples);
    // false when it was refused: the queue is closed, or full (then it is emptied).
    bool push(const float* pcm, int frames);
    int queuedFrames() const;
    // Why the last opening failed; cleared by the call.
    std::string takeDiagnostics();

private:
    struct Block {
        std::vector<float> samples;
        int frames = 0;
    };
    void run();
    void want(bool open, int sampleRate, int channels);

    const int capacityFrames_;
    std::unique_ptr<AudioPlayer> player_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool open_ = false;
    int sampleRate_ = 48000;
    int channels_ = 1;
    std::uint64_t generation_ = 0;  // one more for every open() and close()
    std::deque<Block> blocks_;
    int queuedFrames_ = 0;
    bool stopping_ = false;
    std::string diagnostics_;
    std::thread thread_;  // last: starts once the rest is built
};

}  // namespace vexora
