#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vexora {

// One file at a time in one direction over a transport's active path: numbered
// packets of 1024 bytes, up to 256 beyond the cumulative acknowledgement; the
// receiver acknowledges every 4 packets, every 30 ms and at once when complete.
//
// The sender repeats what is lost, never what is only late: a packet counts as
// lost when packets first sent after it have arrived (shown selectively, or,
// beyond the 32 an acknowledgement shows, by acknowledgements that come
// without news) and it has had the path's round trip and a reorder window to
// arrive, or when no acknowledgement has brought news for a time-out
// that follows the round trip measured from sending to acknowledgement
// (smoothed with its variation, never below three probe round trips nor
// 20 ms, doubled while nothing is heard). A queue in front of a slow link
// delays acknowledgements by far more than the probe's round trip; time-outs
// from the probe alone sent whole windows again. Repeats go without copies.
//
// Fewer than 256 packets may be in flight: a loss while the round trip shows a
// queue means the link cannot hold the window, which then halves (once per
// round trip) and grows back by one packet per window acknowledged; after a
// time-out it starts small and doubles per round trip up to half the old one.
// Loss without a queue (a lossy radio link) leaves the window as it is.
//
// The receiver remembers which packets arrived as ranges, so its memory follows
// what arrived, never the size that the sender announced.
//
// `fileMutex_` guards everything but `fileActive_`, which each operation tests
// before taking it and again under it. The read, write and finishing callbacks
// run with `fileMutex_` held (on the transport's thread), so they must not call
// back into the channel. `send` is called with `fileMutex_` held and may take the
// transport's path mutex (that order only); `log` is called without it.
class P2PFileChannel {
public:
    using Read =
        std::function<std::size_t(std::uint64_t offset, std::uint8_t* buf, std::size_t len)>;
    using Write =
        std::function<void(std::uint64_t offset, const std::uint8_t* data, std::size_t len)>;
    using Progress = std::function<void(std::uint64_t bytes)>;
    using Done = std::function<void(bool ok)>;
    // Sends one datagram to the active path; returns false when there is none.
    using Send = std::function<bool(const std::uint8_t* datagram, std::size_t length)>;
    // Sends several datagrams to the active path, in order; false when there is none.
    using SendMany = std::function<bool(const std::uint8_t* const* datagrams,
                                        const std::size_t* lengths, std::size_t count)>;
    using Log = std::function<void(const std::string& line)>;

    static constexpr std::size_t kPacketBytes = 1024;
    static constexpr std::uint32_t kWindow = 256;
    static constexpr std::uint32_t kAckEvery = 4;
    static constexpr std::int64_t kAckIntervalNs = 30'000'000;

    // Acknowledgements in a row at the same cumulative point without news
    // (each answers four packets arrived beyond the 32 it shows) that count
    // the first sendings it shows missing lost.
    static constexpr int kAcksWithoutNews = 3;
    // The window never shrinks below this: the receiver answers every 4 packets.
    static constexpr std::uint32_t kMinWindow = 8;
    // A round trip this far above the least one seen shows a queue in front of
    // the link (at least, and the least round trip itself on long paths,
    // whose delay varies by more than half of it without a queue).
    static constexpr std::int64_t kQueueShownNs = 4'000'000;
    // The time-out doubles while nothing is heard, up to this.
    static constexpr std::int64_t kMaxTimeoutNs = 2'000'000'000;
    // The reorder window widens up to this many quarters of the least round trip.
    static constexpr std::int64_t kMaxReorderSteps = 4;

    // Without `sendMany` the packets of a step go out one by one through `send`.
    explicit P2PFileChannel(Send send, SendMany sendMany = nullptr)
        : send_(std::move(send)), sendMany_(std::move(sendMany)) {}

    // False, changing nothing, while a transfer runs or when the packet count
    // does not fit 32 bits.
    bool sendFile(std::uint64_t size, Read read, Progress progress, Done done);
    bool recvFile(std::uint64_t size, Write write, Progress progress, Done done,
                  std::int64_t nowNs);
    // Ends a transfer without calling anything.
    void cancel();
    bool active() const { return fileActive_.load(); }
    // Without the rounding addition, which wraps for sizes near 2^64.
    static std::uint64_t packetCount(std::uint64_t size) {
        return size / kPacketBytes + (size % kPacketBytes != 0 ? 1 : 0);
    }

    // Told once per transfer of an acknowledgement that it ignored.
    void setLog(Log log) { log_ = std::move(log); }

    // One step, only while the path is connected.
    void pump(int rttMs, std::int64_t nowNs);
    void onData(std::uint32_t index, const std::uint8_t* data, std::size_t len, std::int64_t nowNs);
    void onAck(const std::uint8_t* payload, std::size_t len);
    // Sender: the current time-out and window (for tests and diagnostics).
    std::int64_t timeoutNs(int rttMs) const;
    std::uint32_t window() const;
    // Between the two, the receiver's acknowledgements wait and then go out
    // together, each as it was when due; the last one of a file goes at once.
    // Only the thread that calls onData.
    void holdAcks() { holdingAcks_ = true; }
    void sendHeldAcks();
    // Receiver: ranges of packets held beyond the first missing one.
    std::size_t receivedRanges() const;

private:
    // A packet sent and not yet acknowledged, kept in the slot of its index
    // modulo the window: only [fileAckedNext_, fileNextToSend_) is in use.
    struct InFlight {
        std::int64_t sentNs = 0;    // its last sending
        std::uint64_t sending = 0;  // the number of that sending (sendings_)
        bool acked = false;         // acknowledged selectively
        bool repeated = false;
        bool lost = false;  // counted lost since its last sending, waiting to go again
    };

    bool sendPacket(std::uint32_t n);
    void flushPackets();
    InFlight& slot(std::uint32_t n) { return inFlight_[n % kWindow]; }
    bool inFlight(std::uint32_t n) const {
        return n >= fileAckedNext_ && n < fileNextToSend_ && !inFlight_[n % kWindow].acked;
    }
    void delivered(std::uint32_t n, bool inOrder);
    std::int64_t reorderWindowNs(std::int64_t roundTripNs) const;
    void takeRoundTrip(std::int64_t nowNs);
    std::int64_t timeoutLockedNs(int rttMs) const;
    bool queueShown() const;
    void lossSeen(std::uint64_t sending);
    // Marks what the acknowledgements or the time-out show lost; the packets in flight.
    std::uint32_t markLost(int rttMs, std::int64_t nowNs, std::uint32_t* outstanding);
    bool sendAgain(std::uint32_t n, std::int64_t nowNs);
    void sendAck(std::int64_t nowNs);
    void finish(bool ok);
    void clearLocked();
    bool received(std::uint32_t n) const;
    void markReceived(std::uint32_t n);
    std::uint32_t ackBitmap() const;

    Send send_;
    SendMany sendMany_;
    std::atomic<bool> fileActive_{false};
    mutable std::mutex fileMutex_;
    bool fileSending_ = false;
    std::uint64_t fileSize_ = 0;
    std::uint32_t filePackets_ = 0;
    std::uint32_t fileAckedNext_ = 0;
    std::uint32_t fileNextToSend_ = 0;
    std::array<InFlight, kWindow> inFlight_{};
    std::uint64_t sendings_ = 0;
    // What the acknowledgements showed: the newest sending that arrived (a
    // repeat taken as its last sending) and the highest packet index known to
    // have arrived (0: none yet).
    std::uint64_t newestArrivedSending_ = 0;
    std::uint32_t arrivedBelow_ = 0;
    // A first sending arrived after one sent later: the path reorders. The
    // reorder window in quarters of the least round trip, and the newest
    // sending before the last widening.
    bool reorderSeen_ = false;
    std::uint64_t newestFirstArrived_ = 0;  // of the first sendings only
    std::int64_t reorderSteps_ = 1;
    std::uint64_t spuriousAt_ = 0;
    // The newest repeat acknowledged since the last step (its sending time
    // and number; 0: none).
    struct Sending {
        std::int64_t sentNs = 0;
        std::uint64_t sending = 0;
    } newestRepeatArrived_;
    // Round trips of packets acknowledged at their first sending, smoothed
    // and its variation, for the time-out; the least of the path's round trip
    // below (0: none yet). Measured at the step after their acknowledgement,
    // as is whether one brought news.
    std::int64_t roundTripNs_ = 0;
    std::int64_t roundTripVarNs_ = 0;
    std::int64_t leastRoundTripNs_ = 0;
    // Of packets that arrived after all sent before them, within what the
    // acknowledgements show: the path's round trip, smoothed, for the queue
    // and the reorder window; the last two samples, newest first.
    std::int64_t pathRoundTripNs_ = 0;
    std::int64_t newestInOrderSendingNs_ = 0;
    std::array<std::int64_t, 2> earlierSamplesNs_{};
    std::int64_t newestFirstSendingNs_ = 0;
    bool news_ = false;
    // The time-out runs from here; it doubles `backoff_` times while nothing is heard.
    std::int64_t timerStartNs_ = 0;
    int backoff_ = 0;
    // Packets allowed in flight, growing by one for every `window_` acknowledged
    // (by one for each below `threshold_`); losses of sendings up to
    // `reducedAt_` do not shrink it again. Packets counted lost are not in flight.
    std::uint32_t window_ = kWindow;
    std::uint32_t threshold_ = kWindow;
    std::uint32_t growth_ = 0;
    std::uint64_t reducedAt_ = 0;
    bool ignoredAckLogged_ = false;
    int acksWithoutNews_ = 0;
    Log log_;
    // The FileData datagrams of one step, sent together at its end.
    std::vector<std::uint8_t> outgoing_;
    std::vector<std::size_t> outgoingLengths_;
    Read fileRead_;
    std::uint32_t recvNext_ = 0;
    // Packets received beyond recvNext_, as disjoint ranges [first, end) that do
    // not touch: first -> end.
    std::map<std::uint32_t, std::uint32_t> recvRanges_;
    std::uint64_t recvBytes_ = 0;
    std::uint32_t packetsSinceAck_ = 0;
    std::int64_t lastAckNs_ = 0;
    Write fileWrite_;
    bool holdingAcks_ = false;  // only the thread that calls onData
    Progress fileProgress_;
    Done fileDone_;
};

}  // namespace vexora
