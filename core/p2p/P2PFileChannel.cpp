#include "core/p2p/P2PFileChannel.h"

#include "core/p2p/P2PHeader.h"
#include "core/p2p/P2PWire.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace vexora {
namespace {

constexpr std::uint8_t kFileData = 4;
constexpr std::uint8_t kFileAck = 5;
constexpr std::size_t kDatagramBytes = kP2PHeaderSize + P2PFileChannel::kPacketBytes;
// Datagrams handed to the socket at once.
constexpr std::size_t kBatch = 64;

}  // namespace

bool P2PFileChannel::sendFile(std::uint64_t size, Read read, Progress progress, Done done) {
    if (fileActive_.load() || packetCount(size) > 0xFFFFFFFFu)
        return false;
    {
        std::lock_guard<std::mutex> lock(fileMutex_);
        fileSending_ = true;
        fileSize_ = size;
        filePackets_ = std::uint32_t(packetCount(size));
        fileAckedNext_ = fileNextToSend_ = 0;
        inFlight_.fill({});
        sendings_ = newestArrivedSending_ = 0;
        arrivedBelow_ = 0;
        reorderSeen_ = false;
        newestFirstArrived_ = 0;
        reorderSteps_ = 1;
        newestRepeatArrived_ = {};
        spuriousAt_ = 0;
        roundTripNs_ = roundTripVarNs_ = leastRoundTripNs_ = newestFirstSendingNs_ = 0;
        earlierSamplesNs_ = {0, 0};
        pathRoundTripNs_ = newestInOrderSendingNs_ = 0;
        news_ = false;
        timerStartNs_ = 0;
        backoff_ = 0;
        window_ = threshold_ = kWindow;
        growth_ = 0;
        reducedAt_ = 0;
        ignoredAckLogged_ = false;
        acksWithoutNews_ = 0;
        fileRead_ = std::move(read);
        fileProgress_ = std::move(progress);
        fileDone_ = std::move(done);
    }
    fileActive_ = true;
    return true;
}

bool P2PFileChannel::recvFile(std::uint64_t size, Write write, Progress progress, Done done,
                              std::int64_t nowNs) {
    if (fileActive_.load() || packetCount(size) > 0xFFFFFFFFu)
        return false;
    {
        std::lock_guard<std::mutex> lock(fileMutex_);
        fileSending_ = false;
        fileSize_ = size;
        filePackets_ = std::uint32_t(packetCount(size));
        recvNext_ = 0;
        recvBytes_ = 0;
        packetsSinceAck_ = 0;
        recvRanges_.clear();
        fileWrite_ = std::move(write);
        fileProgress_ = std::move(progress);
        fileDone_ = std::move(done);
        lastAckNs_ = nowNs;
    }
    fileActive_ = true;
    return true;
}

void P2PFileChannel::cancel() {
    if (!fileActive_.exchange(false))
        return;
    std::lock_guard<std::mutex> lock(fileMutex_);
    clearLocked();
}

void P2PFileChannel::clearLocked() {
    inFlight_.fill({});
    outgoingLengths_.clear();
    recvRanges_.clear();
    fileRead_ = nullptr;
    fileWrite_ = nullptr;
    fileProgress_ = nullptr;
    fileDone_ = nullptr;
}

void P2PFileChannel::pump(int rttMs, std::int64_t nowNs) {
    if (!fileActive_.load())
        return;
    std::lock_guard<std::mutex> lock(fileMutex_);
    if (!fileActive_.load())
        return;
    if (!fileSending_) {
        if (nowNs - lastAckNs_ >= kAckIntervalNs) {
            sendAck(nowNs);
            lastAckNs_ = nowNs;
        }
        return;
    }
    if (fileAckedNext_ >= filePackets_) {
        finish(true);
        return;
    }
    takeRoundTrip(nowNs);
    std::uint32_t outstanding = 0;
    std::uint32_t flying = markLost(rttMs, nowNs, &outstanding);
    // The time-out runs from the first sending into an empty window.
    if (outstanding == 0)
        timerStartNs_ = nowNs;
    // What was lost goes first, oldest first; then new packets, as the window allows.
    // Repeats too wait while a smaller window is full: sent into a full queue
    // they would be lost again (measured in the simulated 64 KB queue: the
    // transfer took 40 % longer).
    for (std::uint32_t n = fileAckedNext_; n < fileNextToSend_ && flying < window_; ++n) {
        const InFlight& f = slot(n);
        if (f.acked || !f.lost)
            continue;
        if (!sendAgain(n, nowNs))
            return;  // finished by a short read
        ++flying;
    }
    while (fileNextToSend_ < filePackets_ && fileNextToSend_ - fileAckedNext_ < kWindow &&
           flying < window_) {
        if (!sendPacket(fileNextToSend_))
            return;
        slot(fileNextToSend_) = {nowNs, ++sendings_, false, false, false};
        ++fileNextToSend_;
        ++flying;
    }
    flushPackets();
}

// Takes the round trip and the news of the acknowledgements since the last step.
void P2PFileChannel::takeRoundTrip(std::int64_t nowNs) {
    if (news_) {
        timerStartNs_ = nowNs;
        backoff_ = 0;
        news_ = false;
    }
    // A repeat acknowledged sooner than any packet can travel there and back:
    // the first sending arrived, late. The path reorders more than the
    // reorder window allows; it widens, once for the repeats of one round.
    const std::int64_t least = leastRoundTripNs_ > 0 ? leastRoundTripNs_ : pathRoundTripNs_;
    if (newestRepeatArrived_.sentNs > 0 && nowNs - newestRepeatArrived_.sentNs < least / 2 &&
        newestRepeatArrived_.sending > spuriousAt_) {
        reorderSeen_ = true;
        reorderSteps_ = std::min(reorderSteps_ + 1, kMaxReorderSteps);
        spuriousAt_ = sendings_;
    }
    newestRepeatArrived_ = {};
    if (newestFirstSendingNs_ > 0) {
        const std::int64_t sample = std::max<std::int64_t>(nowNs - newestFirstSendingNs_, 1);
        newestFirstSendingNs_ = 0;
        if (roundTripNs_ == 0) {
            roundTripNs_ = sample;
            roundTripVarNs_ = sample / 2;
        } else {
            const std::int64_t deviation =
                sample > roundTripNs_ ? sample - roundTripNs_ : roundTripNs_ - sample;
            roundTripVarNs_ += (deviation - roundTripVarNs_) / 4;
            roundTripNs_ += (sample - roundTripNs_) / 8;
        }
    }
    if (newestInOrderSendingNs_ == 0)
        return;
    const std::int64_t sample = std::max<std::int64_t>(nowNs - newestInOrderSendingNs_, 1);
    newestInOrderSendingNs_ = 0;
    pathRoundTripNs_ =
        pathRoundTripNs_ == 0 ? sample : pathRoundTripNs_ + (sample - pathRoundTripNs_) / 8;
    // The least of the middle of three samples in a row: an acknowledgement
    // that overtook those sent before it on the way back gives one sample
    // far below the path's, which alone would show a queue.
    const std::int64_t middle =
        std::max(std::min(sample, earlierSamplesNs_[0]),
                 std::min(std::max(sample, earlierSamplesNs_[0]), earlierSamplesNs_[1]));
    if (earlierSamplesNs_[1] > 0)
        leastRoundTripNs_ = leastRoundTripNs_ > 0 ? std::min(leastRoundTripNs_, middle) : middle;
    earlierSamplesNs_[1] = earlierSamplesNs_[0];
    earlierSamplesNs_[0] = sample;
}

std::int64_t P2PFileChannel::timeoutNs(int rttMs) const {
    std::lock_guard<std::mutex> lock(fileMutex_);
    return timeoutLockedNs(rttMs);
}

std::uint32_t P2PFileChannel::window() const {
    std::lock_guard<std::mutex> lock(fileMutex_);
    return window_;
}

// The probe's round trip alone, as long as no packet has been measured: 60 ms
// while it is unknown, else three of them and at least 20 ms. Once measured,
// the round trip of the packets themselves, which includes the queue they
// wait in, with four times its variation, as a TCP sender's timer does.
std::int64_t P2PFileChannel::timeoutLockedNs(int rttMs) const {
    constexpr std::int64_t kMsNs = 1'000'000;
    std::int64_t timeout = 0;
    if (roundTripNs_ == 0) {
        timeout = rttMs <= 0 ? 60 * kMsNs : std::max<std::int64_t>(3 * rttMs, 20) * kMsNs;
    } else {
        timeout = std::max<std::int64_t>({std::int64_t(std::max(3 * rttMs, 20)) * kMsNs,
                                          roundTripNs_ + std::max(4 * roundTripVarNs_, kMsNs)});
    }
    std::int64_t doubled = timeout;
    for (int i = 0; i < backoff_ && doubled < kMaxTimeoutNs; ++i)
        doubled *= 2;
    return std::max(timeout, std::min(doubled, kMaxTimeoutNs));
}

bool P2PFileChannel::queueShown() const {
    return leastRoundTripNs_ > 0 &&
           pathRoundTripNs_ - leastRoundTripNs_ >= std::max(kQueueShownNs, leastRoundTripNs_);
}

// A loss of a packet sent after the last reduction, while a queue shows, halves the window.
void P2PFileChannel::lossSeen(std::uint64_t sending) {
    if (sending <= reducedAt_ || !queueShown())
        return;
    threshold_ = window_ = std::max(window_ / 2, kMinWindow);
    growth_ = 0;
    reducedAt_ = sendings_;
}

// Time a packet's acknowledgement may come after the round trip before a
// packet sent after it that arrived first shows it lost: on a path that has
// reordered, a quarter of the least round trip, more for each round whose
// repeats proved needless (within 1 ms and the round trip); before, 1 ms, so
// that losses are repeated as soon as they show.
std::int64_t P2PFileChannel::reorderWindowNs(std::int64_t roundTripNs) const {
    constexpr std::int64_t kFloorNs = 1'000'000;
    if (!reorderSeen_)
        return kFloorNs;
    const std::int64_t least = leastRoundTripNs_ > 0 ? leastRoundTripNs_ : roundTripNs;
    return std::max(kFloorNs, std::min(reorderSteps_ * least / 4, roundTripNs));
}

std::uint32_t P2PFileChannel::markLost(int rttMs, std::int64_t nowNs, std::uint32_t* outstanding) {
    // Until the packets themselves are measured, the probe's round trip.
    const std::int64_t roundTrip =
        pathRoundTripNs_ > 0 ? pathRoundTripNs_ : std::max(rttMs, 0) * std::int64_t(1'000'000);
    const std::int64_t settled = roundTrip + reorderWindowNs(roundTrip);
    std::uint32_t flying = 0;
    for (std::uint32_t n = fileAckedNext_; n < fileNextToSend_; ++n) {
        InFlight& f = slot(n);
        if (f.acked)
            continue;
        ++*outstanding;
        // Packets sent after it arrived: lost, not late, once it has had a
        // round trip and the reorder window to arrive (a packet that skips
        // the path's queue arrives long before those sent ahead of it).
        // Acknowledgements that bring no news while packets arrive tell of
        // packets beyond the 32 they show, all sent after those shown.
        const bool overtaken = n < arrivedBelow_ && f.sending < newestArrivedSending_;
        const bool passed = acksWithoutNews_ >= kAcksWithoutNews && !f.repeated &&
                            n <= std::uint64_t(fileAckedNext_) + 32;
        if (!f.lost && (overtaken || passed) && nowNs - f.sentNs >= settled) {
            f.lost = true;
            lossSeen(f.sending);
        }
        flying += f.lost ? 0 : 1;
    }
    const std::int64_t timeout = timeoutLockedNs(rttMs);
    if (*outstanding == 0 || nowNs - timerStartNs_ < timeout)
        return flying;
    // Nothing heard for a time-out: what was sent that long ago counts lost.
    // Much of it may have arrived unseen beyond the 32 packets that an
    // acknowledgement shows; where a queue shows it goes again a small window
    // at a time, which doubles with each round trip as the acknowledgements
    // show what is still missing. Without a queue the window stays: measured
    // at 5 % random loss, starting small after every time-out held the file
    // to a few MiB/s.
    bool lost = false;
    for (std::uint32_t n = fileAckedNext_; n < fileNextToSend_; ++n) {
        InFlight& f = slot(n);
        if (f.acked || f.lost || nowNs - f.sentNs < timeout)
            continue;
        f.lost = true;
        --flying;
        lost = true;
    }
    if (lost && queueShown()) {
        threshold_ = std::max(window_ / 2, kMinWindow);
        window_ = kMinWindow;
        growth_ = 0;
        reducedAt_ = sendings_;
    }
    timerStartNs_ = nowNs;
    backoff_ = std::min(backoff_ + 1, 30);
    return flying;
}

bool P2PFileChannel::sendAgain(std::uint32_t n, std::int64_t nowNs) {
    if (!sendPacket(n))
        return false;
    InFlight& f = slot(n);
    f.sentNs = nowNs;
    f.sending = ++sendings_;
    f.repeated = true;
    f.lost = false;
    return true;
}

bool P2PFileChannel::sendPacket(std::uint32_t n) {
    if (!fileRead_)
        return true;
    const std::uint64_t offset = std::uint64_t(n) * kPacketBytes;
    const std::size_t len = std::size_t(std::min<std::uint64_t>(fileSize_ - offset, kPacketBytes));
    if (outgoingLengths_.size() == kBatch)
        flushPackets();
    outgoing_.resize(kBatch * kDatagramBytes);
    std::uint8_t* buf = outgoing_.data() + outgoingLengths_.size() * kDatagramBytes;
    const std::size_t got = fileRead_(offset, buf + kP2PHeaderSize, len);
    if (got != len) {
        // The file changed or could not be read: what arrives would not be the file.
        flushPackets();
        finish(false);
        return false;
    }
    writeHeader(buf, kFileData, n, 0, 1, std::uint16_t(got));
    outgoingLengths_.push_back(kP2PHeaderSize + got);
    return true;
}

void P2PFileChannel::flushPackets() {
    const std::size_t count = outgoingLengths_.size();
    if (count == 0)
        return;
    if (sendMany_) {
        const std::uint8_t* datagrams[kBatch];
        for (std::size_t i = 0; i < count; ++i)
            datagrams[i] = outgoing_.data() + i * kDatagramBytes;
        sendMany_(datagrams, outgoingLengths_.data(), count);
    } else {
        for (std::size_t i = 0; i < count; ++i)
            send_(outgoing_.data() + i * kDatagramBytes, outgoingLengths_[i]);
    }
    outgoingLengths_.clear();
}

void P2PFileChannel::sendAck(std::int64_t /*nowNs*/) {
    constexpr std::size_t kAckBytes = kP2PHeaderSize + 8;
    const bool last = recvNext_ >= filePackets_;
    if (holdingAcks_ && !last && outgoingLengths_.size() == kBatch)
        flushPackets();
    std::uint8_t single[kAckBytes];
    std::uint8_t* buf = single;
    if (holdingAcks_ && !last) {
        outgoing_.resize(kBatch * kDatagramBytes);
        buf = outgoing_.data() + outgoingLengths_.size() * kDatagramBytes;
        outgoingLengths_.push_back(kAckBytes);
    }
    writeHeader(buf, kFileAck, recvNext_, 0, 1, 8);
    putU32(buf + kP2PHeaderSize, recvNext_);
    putU32(buf + kP2PHeaderSize + 4, ackBitmap());
    if (buf == single) {
        // The file may be committed and the transfer ended before a held
        // acknowledgement would go out: the earlier ones first, then this one.
        flushPackets();
        send_(buf, kAckBytes);
    }
}

void P2PFileChannel::sendHeldAcks() {
    holdingAcks_ = false;
    std::lock_guard<std::mutex> lock(fileMutex_);
    if (!fileSending_)
        flushPackets();
}

// Bit k set when packet recvNext_ + 1 + k has arrived; none for packets beyond the file.
std::uint32_t P2PFileChannel::ackBitmap() const {
    const std::uint64_t first = std::uint64_t(recvNext_) + 1;
    const std::uint64_t last = std::min<std::uint64_t>(first + 32, filePackets_);
    std::uint32_t bitmap = 0;
    // Every range lies beyond recvNext_, so the ranges in view lead the map.
    for (const auto& [from, end] : recvRanges_) {
        if (from >= last)
            break;
        for (std::uint64_t i = std::max<std::uint64_t>(from, first);
             i < std::min<std::uint64_t>(end, last); ++i)
            bitmap |= 1u << (i - first);
    }
    return bitmap;
}

bool P2PFileChannel::received(std::uint32_t n) const {
    if (n < recvNext_)
        return true;
    auto it = recvRanges_.upper_bound(n);
    return it != recvRanges_.begin() && n < (--it)->second;
}

// Records packet n (not yet received) and moves recvNext_ past every packet held.
void P2PFileChannel::markReceived(std::uint32_t n) {
    if (n == recvNext_) {
        ++recvNext_;
        const auto first = recvRanges_.begin();
        if (first != recvRanges_.end() && first->first == recvNext_) {
            recvNext_ = first->second;
            recvRanges_.erase(first);
        }
        return;
    }
    auto next = recvRanges_.upper_bound(n);
    std::uint32_t end = n + 1;
    if (next != recvRanges_.end() && next->first == end) {
        end = next->second;
        next = recvRanges_.erase(next);
    }
    if (next != recvRanges_.begin()) {
        const auto before = std::prev(next);
        if (before->second == n) {
            before->second = end;
            return;
        }
    }
    recvRanges_.emplace_hint(next, n, end);
}

std::size_t P2PFileChannel::receivedRanges() const {
    std::lock_guard<std::mutex> lock(fileMutex_);
    return recvRanges_.size();
}

void P2PFileChannel::onData(std::uint32_t n, const std::uint8_t* data, std::size_t len,
                            std::int64_t nowNs) {
    if (!fileActive_.load())
        return;
    std::lock_guard<std::mutex> lock(fileMutex_);
    if (!fileActive_.load() || fileSending_ || n >= filePackets_)
        return;
    // Exactly the packet's share of the file: nothing is written outside it.
    const std::uint64_t offset = std::uint64_t(n) * kPacketBytes;
    if (len != std::min<std::uint64_t>(fileSize_ - offset, kPacketBytes))
        return;
    if (!received(n)) {
        if (fileWrite_)
            fileWrite_(offset, data, len);
        markReceived(n);
        recvBytes_ += len;
    }
    bool ack = recvNext_ >= filePackets_;
    if (!ack)
        ack = ++packetsSinceAck_ >= kAckEvery;
    if (ack) {
        sendAck(nowNs);
        packetsSinceAck_ = 0;
        lastAckNs_ = nowNs;
    }
    if (fileProgress_)
        fileProgress_(recvBytes_);
}

void P2PFileChannel::onAck(const std::uint8_t* payload, std::size_t len) {
    if (!fileActive_.load() || len < 8)
        return;
    Progress progress;
    std::uint64_t reached = 0;
    std::string note;
    {
        std::lock_guard<std::mutex> lock(fileMutex_);
        if (!fileActive_.load() || !fileSending_)
            return;
        const std::uint32_t next = getU32(payload);
        const std::uint32_t bitmap = getU32(payload + 4);
        // Acknowledges packets never sent (a confused or forged peer): taken,
        // it would end the transfer as a success or wrap the window.
        if (next > fileNextToSend_) {
            if (!ignoredAckLogged_) {
                ignoredAckLogged_ = true;
                note = "[P2P] file ack beyond what was sent ignored (next " + std::to_string(next) +
                       ", sent " + std::to_string(fileNextToSend_) + ")";
            }
        } else {
            const bool advanced = next > fileAckedNext_;
            const bool stale = next < fileAckedNext_;
            // Packets that earlier acknowledgements showed missing arrived
            // since: their round trip counts when they did not overtake
            // others. Beyond the 32 that those show they may have arrived long
            // ago, unseen behind a hole.
            const std::uint64_t shown = std::uint64_t(fileAckedNext_) + 32;
            if (advanced) {
                for (std::uint32_t n = fileAckedNext_; n < next; ++n) {
                    if (!slot(n).acked)
                        delivered(n, n <= shown);
                }
                fileAckedNext_ = next;
                reached = std::min<std::uint64_t>(std::uint64_t(next) * kPacketBytes, fileSize_);
                progress = fileProgress_;
            }
            bool news = false;
            // Whether every packet before the one at hand has arrived or is
            // known lost: then it did not overtake them on the way.
            const auto settled = [this](std::uint32_t m) {
                const InFlight& f = slot(m);
                return m < fileAckedNext_ || f.acked || f.lost || f.repeated;
            };
            bool inOrder = next >= fileNextToSend_ || settled(next);
            for (std::uint32_t k = 0; k < 32; ++k) {
                const std::uint64_t n = std::uint64_t(next) + 1 + k;
                if (n >= fileNextToSend_)
                    break;
                if ((bitmap & (1u << k)) && inFlight(std::uint32_t(n))) {
                    slot(std::uint32_t(n)).acked = true;
                    delivered(std::uint32_t(n), inOrder && n <= shown);
                    news = true;
                } else {
                    inOrder = inOrder && settled(std::uint32_t(n));
                }
            }
            // One that comes after a later one (reordered on the way back)
            // tells of nothing that arrived since.
            if (advanced || news)
                acksWithoutNews_ = 0;
            else if (!stale)
                ++acksWithoutNews_;
        }
    }
    if (!note.empty() && log_)
        log_(note);
    if (progress)
        progress(reached);
}

// Packet n arrived: what it tells of the packets sent before it and of the
// round trip, and the window grows. Of a repeated packet it is unknown which
// sending arrived; it is taken as the last, so that a repeat lost again shows
// behind later repeats while the window is held at a hole (it waited for the
// time-out). Should an earlier copy have arrived, packets sent before the
// last one count lost only once they have had the round trip and the reorder
// window to arrive. Only a packet that arrived after every packet sent before
// it (`inOrder`) measures the round trip: one that overtook others on the
// path came back early, and its round trip, taken as the least, showed a
// queue that was not there. A first sending arriving after a later first
// sending shows that the path reorders.
void P2PFileChannel::delivered(std::uint32_t n, bool inOrder) {
    const InFlight& f = slot(n);
    arrivedBelow_ = std::max(arrivedBelow_, n);
    if (f.repeated && f.sentNs > newestRepeatArrived_.sentNs)
        newestRepeatArrived_ = {f.sentNs, f.sending};
    newestArrivedSending_ = std::max(newestArrivedSending_, f.sending);
    if (!f.repeated) {
        reorderSeen_ = reorderSeen_ || f.sending < newestFirstArrived_;
        newestFirstArrived_ = std::max(newestFirstArrived_, f.sending);
        newestFirstSendingNs_ = std::max(newestFirstSendingNs_, f.sentNs);
        if (inOrder)
            newestInOrderSendingNs_ = std::max(newestInOrderSendingNs_, f.sentNs);
    }
    news_ = true;
    if (window_ >= kWindow)
        return;
    if (window_ < threshold_) {
        ++window_;
    } else if (++growth_ >= window_) {
        ++window_;
        growth_ = 0;
    }
}

void P2PFileChannel::finish(bool ok) {
    if (!fileActive_.exchange(false))
        return;
    Progress progress = std::move(fileProgress_);
    Done done = std::move(fileDone_);
    if (ok && progress)
        progress(fileSize_);
    clearLocked();
    if (done)
        done(ok);
}

}  // namespace vexora
