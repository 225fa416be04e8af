#pragma once

#include <QImage>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vexora {

class H264Decoder;

// Decodes the viewer's video on a thread of its own, so that pictures bigger
// or faster than this machine can show never hold the GUI thread. Every unit
// is decoded (the decoder needs them all as references) unless the owner
// leaves the waiting ones out; only the newest of the units waiting is converted,
// and the owner takes only the newest picture: the newest picture wins. A
// converted picture's buffer becomes the QImage's own, never copied.
//
// Threads: the public calls on the owning (GUI) thread; `ready` runs on the
// decoding thread once per batch of results and must only post to the owner.
// `mutex_` guards the queue, the reset flag and the result.
class ViewerDecoder {
public:
    struct Unit {
        std::vector<std::uint8_t> accessUnit;
        bool key = false;   // an IDR
        bool paint = true;  // false: decoded for the references only
        std::int64_t arrivedMs = 0;
        bool hasEcho = false;
        std::uint64_t echoMs = 0;
    };
    // What happened since the last take().
    struct Result {
        int decoded = 0;
        int failed = 0;
        std::vector<int> failedLengths;  // the first few
        std::uint64_t decodeUs = 0;
        std::int64_t lastDecodedMs = 0;  // arrival of the last decoded unit; 0: none
        std::vector<std::pair<std::int64_t, std::uint64_t>> echoes;  // (arrival, stamp)
        QImage picture;  // the newest picture to show; null: none
        int skipped =
            0;  // pictures left unshown for a newer one, or units a key frame made needless
    };

    ViewerDecoder(std::unique_ptr<H264Decoder> decoder, std::function<void()> ready);
    ~ViewerDecoder();
    ViewerDecoder(const ViewerDecoder&) = delete;
    ViewerDecoder& operator=(const ViewerDecoder&) = delete;

    void submit(Unit unit);
    // Leaves out the units still waiting (a key frame follows that needs none of them).
    void dropWaiting();
    // Units waiting to be decoded.
    int pending() const;
    // A unit waits, is being decoded, or its result has not been taken yet.
    bool busy() const;
    // A fresh decoder from the next unit on.
    void reset();
    Result take();

private:
    void run();
    void decodeOne(Unit& unit, bool paint);

    // Decoding thread only.
    std::unique_ptr<H264Decoder> decoder_;
    std::vector<std::uint8_t> picture_;
    std::function<void()> ready_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Unit> queue_;
    bool resetWanted_ = false;
    bool stopping_ = false;
    bool announced_ = false;  // `ready` ran and take() has not come yet
    bool decoding_ = false;
    Result result_;
    std::thread thread_;  // last: starts once the rest is built
};

}  // namespace vexora
