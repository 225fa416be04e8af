#include "media/audio/AudioPlayQueue.h"

#include "media/audio/AudioPlayer.h"

#include <utility>

namespace vexora {

AudioPlayQueue::AudioPlayQueue(std::unique_ptr<AudioPlayer> player, int capacityFrames)
    : capacityFrames_(capacityFrames), player_(std::move(player)), thread_([this] { run(); }) {}

AudioPlayQueue::~AudioPlayQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        blocks_.clear();
        queuedFrames_ = 0;
    }
    wake_.notify_one();
    // Waits for at most the block being written.
    thread_.join();
}

void AudioPlayQueue::want(bool open, int sampleRate, int channels) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = open;
        sampleRate_ = sampleRate;
        channels_ = channels;
        ++generation_;
        blocks_.clear();
        queuedFrames_ = 0;
    }
    wake_.notify_one();
}

void AudioPlayQueue::open(int sampleRate, int channels) {
    want(true, sampleRate, channels);
}

void AudioPlayQueue::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_)
        return;
    open_ = false;
    ++generation_;
    blocks_.clear();
    queuedFrames_ = 0;
    wake_.notify_one();
}

bool AudioPlayQueue::push(const float* pcm, int frames) {
    if (!pcm || frames < 1 || !player_)
        return false;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!open_)
        return false;
    if (frames > capacityFrames_ - queuedFrames_) {
        // Behind by the whole queue: after a stall of the device the queue
        // would otherwise stay full, every block waiting its length on top of
        // the device's own buffer and the next one refused. What waits is
        // dropped with it, so the sound catches up.
        blocks_.clear();
        queuedFrames_ = 0;
        return false;
    }
    const int channels = channels_;
    lock.unlock();
    // The copy is made outside the lock: the player's thread only waits on it
    // for the queue's bookkeeping.
    Block b{std::vector<float>(pcm, pcm + std::size_t(frames) * std::size_t(channels)), frames};
    lock.lock();
    if (!open_ || channels != channels_ || frames > capacityFrames_ - queuedFrames_)
        return false;
    queuedFrames_ += frames;
    blocks_.push_back(std::move(b));
    lock.unlock();
    wake_.notify_one();
    return true;
}

int AudioPlayQueue::queuedFrames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queuedFrames_;
}

std::string AudioPlayQueue::takeDiagnostics() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    text.swap(diagnostics_);
    return text;
}

void AudioPlayQueue::run() {
    if (!player_)
        return;
    std::uint64_t applied = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || generation_ != applied || !blocks_.empty(); });
        if (stopping_)
            break;
        if (generation_ != applied) {
            applied = generation_;
            const bool open = open_;
            const int rate = sampleRate_;
            const int channels = channels_;
            lock.unlock();
            player_->close();
            const bool opened = !open || player_->open(rate, channels);
            const std::string why = opened ? std::string() : player_->takeDiagnostics();
            lock.lock();
            if (!opened)
                diagnostics_ = why;
            continue;
        }
        Block b = std::move(blocks_.front());
        blocks_.pop_front();
        queuedFrames_ -= b.frames;
        lock.unlock();
        player_->play(b.samples.data(), b.frames);
        lock.lock();
    }
    lock.unlock();
    player_->close();
}

}  // namespace vexora
