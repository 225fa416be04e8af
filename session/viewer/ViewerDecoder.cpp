/*
 * Runs one worker thread that takes units from queue_, decodes each, and gathers counters and at
 * most one picture into result_, which the owner empties with take(). announced_ limits ready_ to
 * one call per batch, until take() clears it. Every shared field changes only under mutex_; the
 * H264Decoder and picture_ are used only by the worker, apart from construction.
 */
#include "session/viewer/ViewerDecoder.h"

#include "core/SteadyClock.h"
#include "media/codec/H264Decoder.h"

namespace vexora {
namespace {

// These caps bound failedLengths and echoes between two take() calls.
constexpr std::size_t kKeptFailures = 4;
constexpr std::size_t kKeptEchoes = 64;

// The deleter handed to QImage frees the vector whose bytes the image wraps once that image data
// is released.
void freeBuffer(void* buffer) {
    delete static_cast<std::vector<std::uint8_t>*>(buffer);
}

}  // namespace

ViewerDecoder::ViewerDecoder(std::unique_ptr<H264Decoder> decoder, std::function<void()> ready)
    : decoder_(std::move(decoder)), ready_(std::move(ready)), thread_([this] { run(); }) {}

ViewerDecoder::~ViewerDecoder() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Units still waiting at shutdown are dropped rather than decoded.
        queue_.clear();
    }
    wake_.notify_one();
    // Waits for at most the unit being decoded.
    thread_.join();
}

void ViewerDecoder::submit(Unit unit) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(unit));
    }
    wake_.notify_one();
}

void ViewerDecoder::dropWaiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Dropped units count as skipped.
    result_.skipped += int(queue_.size());
    queue_.clear();
}

bool ViewerDecoder::busy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !queue_.empty() || decoding_ || announced_;
}

int ViewerDecoder::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(queue_.size());
}

void ViewerDecoder::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    resetWanted_ = true;
}

ViewerDecoder::Result ViewerDecoder::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    Result r = std::move(result_);
    result_ = Result();
    announced_ = false;
    return r;
}

void ViewerDecoder::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_)
            return;
        Unit unit = std::move(queue_.front());
        queue_.pop_front();
        // Newer units wait: this one is decoded, the newest is shown.
        const bool newer = !queue_.empty();
        const bool fresh = resetWanted_;
        resetWanted_ = false;
        decoding_ = true;
        lock.unlock();
        // The replacement decoder is created outside the lock and before this unit is decoded, so
        // this unit is the first one the new decoder sees.
        if (fresh)
            decoder_ = H264Decoder::create();
        decodeOne(unit, unit.paint && !newer);
        // A paintable unit decoded without conversion because a newer one waits counts as skipped.
        if (unit.paint && newer) {
            lock.lock();
            ++result_.skipped;
            lock.unlock();
        }
        lock.lock();
        decoding_ = false;
        // While a batch is announced and not yet taken, this result joins it, and ready_ is not
        // called again.
        if (announced_ || stopping_)
            continue;
        announced_ = true;
        lock.unlock();
        // ready_ runs without the lock, so a callback that reaches busy() or take() does not block
        // on mutex_.
        if (ready_)
            ready_();
        lock.lock();
    }
}

void ViewerDecoder::decodeOne(Unit& unit, bool paint) {
    if (!decoder_)
        return;
    int width = 0;
    int height = 0;
    const std::int64_t t0 = steadyNs();
    const bool ok = decoder_->decode(unit.accessUnit.data(), int(unit.accessUnit.size()), picture_,
                                     width, height, !paint);
    const auto us = std::uint64_t((steadyNs() - t0) / 1000);
    QImage picture;
    // RGB32 needs four bytes per pixel; for example, 1920 × 1080 needs at least 8,294,400 bytes.
    if (ok && paint && width > 0 && height > 0 &&
        picture_.size() >= std::size_t(width) * std::size_t(height) * 4) {
        // The buffer goes to the picture; the decoder fills a new one next time.
        auto* buffer = new std::vector<std::uint8_t>(std::move(picture_));
        // A moved-from vector's state is unspecified, so it is reset to empty explicitly.
        picture_ = {};
        picture = QImage(buffer->data(), width, height, width * 4, QImage::Format_RGB32, freeBuffer,
                         buffer);
        if (picture.isNull())  // a size QImage refuses: the buffer is still ours
            delete buffer;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    result_.decodeUs += us;
    // A failed unit still adds its decode time, but it never updates lastDecodedMs or echoes.
    if (!ok) {
        ++result_.failed;
        if (result_.failedLengths.size() < kKeptFailures)
            result_.failedLengths.push_back(int(unit.accessUnit.size()));
        return;
    }
    ++result_.decoded;
    result_.lastDecodedMs = unit.arrivedMs;
    if (unit.hasEcho && result_.echoes.size() < kKeptEchoes)
        result_.echoes.emplace_back(unit.arrivedMs, unit.echoMs);
    if (picture.isNull())
        return;
    // An untaken picture being replaced by a newer one counts as skipped.
    if (!result_.picture.isNull())
        ++result_.skipped;
    result_.picture = std::move(picture);
}

}  // namespace vexora
