#include "media/audio/AudioPlayQueue.h"

#include "media/audio/AudioPlayer.h"

#include <chrono>
#include <utility>

namespace vexora {

AudioPlayQueue::AudioPlayQueue(std::unique_ptr<AudioPlayer> player, int capacityFrames,
                               StreamCallback onStream)
    : s_(std::make_shared<Shared>(std::move(player), capacityFrames, std::move(onStream))),
      thread_([s = s_] { run(s); }) {}

AudioPlayQueue::~AudioPlayQueue() {
    std::unique_lock<std::mutex> lock(s_->mutex);
    s_->stopping = true;
    s_->onStream = nullptr;
    s_->blocks.clear();
    s_->queuedFrames = 0;
    s_->wake.notify_one();
    // Normally the thread closes the stream at once; one stuck in a write to a
    // stalled sound server would hold the owner (the GUI thread) for as long.
    const bool done = s_->finished.wait_for(lock, std::chrono::milliseconds(kTeardownWaitMs),
                                            [this] { return s_->done; });
    lock.unlock();
    if (done)
        thread_.join();
    else
        thread_.detach();
}

void AudioPlayQueue::want(bool open, int sampleRate, int channels) {
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->open = open;
        s_->sampleRate = sampleRate;
        s_->channels = channels;
        ++s_->generation;
        s_->blocks.clear();
        s_->queuedFrames = 0;
    }
    s_->wake.notify_one();
}

void AudioPlayQueue::open(int sampleRate, int channels) {
    want(true, sampleRate, channels);
}

void AudioPlayQueue::close() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (!s_->open)
        return;
    s_->open = false;
    ++s_->generation;
    s_->blocks.clear();
    s_->queuedFrames = 0;
    s_->wake.notify_one();
}

bool AudioPlayQueue::push(const float* pcm, int frames) {
    if (!pcm || frames < 1 || !s_->player)
        return false;
    std::unique_lock<std::mutex> lock(s_->mutex);
    if (!s_->open || s_->failed)
        return false;
    if (frames > s_->capacityFrames - s_->queuedFrames) {
        // Behind by the whole queue: after a stall of the device the queue
        // would otherwise stay full, every block waiting its length on top of
        // the device's own buffer and the next one refused. What waits is
        // dropped with it, so the sound catches up.
        s_->blocks.clear();
        s_->queuedFrames = 0;
        return false;
    }
    const int channels = s_->channels;
    lock.unlock();
    // The copy is made outside the lock: the player's thread only waits on it
    // for the queue's bookkeeping.
    Block b{std::vector<float>(pcm, pcm + std::size_t(frames) * std::size_t(channels)), frames};
    lock.lock();
    if (!s_->open || channels != s_->channels || frames > s_->capacityFrames - s_->queuedFrames)
        return false;
    s_->queuedFrames += frames;
    s_->blocks.push_back(std::move(b));
    lock.unlock();
    s_->wake.notify_one();
    return true;
}

int AudioPlayQueue::queuedFrames() const {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->queuedFrames;
}

std::string AudioPlayQueue::takeDiagnostics() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    std::string text;
    text.swap(s_->diagnostics);
    return text;
}

void AudioPlayQueue::run(const std::shared_ptr<Shared>& s) {
    using Clock = std::chrono::steady_clock;
    AudioPlayer* player = s->player.get();
    std::uint64_t applied = 0;
    bool streamOpen = false;
    enum class Told { Nothing, Open, Failed } told = Told::Nothing;
    Clock::time_point retryAt;
    // With the mutex held. A failure drops what waits and is retried later.
    const auto tell = [&](bool open, const std::string& why) {
        s->failed = !open;
        if (!open) {
            s->diagnostics = why;
            s->blocks.clear();
            s->queuedFrames = 0;
            retryAt = Clock::now() + std::chrono::milliseconds(kRetryMs);
        }
        const Told now = open ? Told::Open : Told::Failed;
        if (told == now || s->stopping)
            return;
        told = now;
        if (s->onStream)
            s->onStream(open, why);
    };
    std::unique_lock<std::mutex> lock(s->mutex);
    while (player) {
        const auto due = [&] {
            return s->stopping || s->generation != applied || !s->blocks.empty();
        };
        const bool retrying = s->open && s->failed;
        if (retrying)
            s->wake.wait_until(lock, retryAt, due);
        else
            s->wake.wait(lock, due);
        if (s->stopping)
            break;
        const bool retryDue = retrying && s->generation == applied && Clock::now() >= retryAt;
        if (s->generation != applied || retryDue) {
            applied = s->generation;
            const bool open = s->open;
            const int rate = s->sampleRate;
            const int channels = s->channels;
            const bool reopen = !retryDue;
            lock.unlock();
            if (reopen)
                player->close();
            const bool opened = open && player->open(rate, channels);
            const std::string why = open && !opened ? player->takeDiagnostics() : std::string();
            lock.lock();
            streamOpen = opened;
            if (!open)
                s->failed = false;
            else if (s->generation == applied)
                tell(opened, why);
            continue;
        }
        if (s->blocks.empty())
            continue;
        Block b = std::move(s->blocks.front());
        s->blocks.pop_front();
        s->queuedFrames -= b.frames;
        if (!streamOpen)
            continue;
        lock.unlock();
        const bool played = player->play(b.samples.data(), b.frames);
        std::string why;
        if (!played) {
            // The connection is gone; a restarted server takes a new stream.
            why = player->takeDiagnostics();
            player->close();
            streamOpen = false;
        }
        lock.lock();
        if (!played && s->open && s->generation == applied)
            tell(false, why);
    }
    lock.unlock();
    if (player)
        player->close();
    lock.lock();
    s->done = true;
    s->finished.notify_all();
}

}  // namespace vexora
