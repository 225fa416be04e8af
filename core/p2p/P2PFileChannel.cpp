#include "core/p2p/P2PFileChannel.h"

#include "core/p2p/P2PHeader.h"
#include "core/p2p/P2PWire.h"

#include <algorithm>
#include <cstring>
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
        roundTripNs_ = newestFirstSendingNs_ = 0;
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
    const std::int64_t timeoutMs = rttMs <= 0 ? 60 : std::max(3 * rttMs, 20);
    if (newestFirstSendingNs_ > 0) {
        const std::int64_t sample = nowNs - newestFirstSendingNs_;
        roundTripNs_ = roundTripNs_ == 0 ? sample : roundTripNs_ + (sample - roundTripNs_) / 8;
        newestFirstSendingNs_ = 0;
    }
    // Some slack for acknowledgements that wait for four packets.
    const std::int64_t missingAfterNs = 2 * roundTripNs_ + 1000000;
    // In index order: what timed out, and what the acknowledgements show lost.
    std::size_t early = 0;
    for (std::uint32_t n = fileAckedNext_; n < fileNextToSend_; ++n) {
        InFlight& f = slot(n);
        if (f.acked)
            continue;
        const bool timedOut = (nowNs - f.sentNs) / 1000000 >= timeoutMs;
        const bool overtaken =
            n < arrivedBelow_ && f.sending + kReorderSendings <= newestArrivedSending_;
        const bool overdue =
            f.shownMissing && roundTripNs_ > 0 && nowNs - f.sentNs > missingAfterNs;
        // Shown missing stays until it is acted on: in a stalled window no
        // further acknowledgement may come before the time-out.
        if (!timedOut && !overtaken && !overdue)
            continue;
        f.shownMissing = false;
        if (!sendPacket(n))
            return;  // finished by a short read
        f.sentNs = nowNs;
        f.sending = ++sendings_;
        f.repeated = true;
        early += timedOut ? 0 : 1;
    }
    while (fileNextToSend_ < filePackets_ && fileNextToSend_ - fileAckedNext_ < kWindow) {
        if (!sendPacket(fileNextToSend_))
            return;
        slot(fileNextToSend_) = {nowNs, ++sendings_, false, false, false};
        ++fileNextToSend_;
    }
    // A few early repeats alone (the window is full or the file sent) would be
    // answered only by the periodic acknowledgement, 30 ms on: copies of them
    // make up the four packets that the receiver acknowledges at once, and a
    // repeat lost again is made good by its copy.
    const std::size_t queued = outgoingLengths_.size();
    if (early > 0 && queued == early && queued < kAckEvery) {
        outgoing_.resize(kBatch * kDatagramBytes);
        for (std::size_t i = queued; i < kAckEvery; ++i) {
            std::memcpy(outgoing_.data() + i * kDatagramBytes,
                        outgoing_.data() + (i % queued) * kDatagramBytes, kDatagramBytes);
            outgoingLengths_.push_back(outgoingLengths_[i % queued]);
        }
    }
    flushPackets();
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
    {
        std::lock_guard<std::mutex> lock(fileMutex_);
        if (!fileActive_.load() || !fileSending_)
            return;
        const std::uint32_t next = getU32(payload);
        const std::uint32_t bitmap = getU32(payload + 4);
        if (next > filePackets_)
            return;  // acknowledges packets that do not exist
        if (next > fileAckedNext_) {
            for (std::uint32_t n = fileAckedNext_; n < std::min(next, fileNextToSend_); ++n) {
                if (!slot(n).acked)
                    delivered(n);
            }
            fileAckedNext_ = next;
            reached = std::min<std::uint64_t>(std::uint64_t(next) * kPacketBytes, fileSize_);
            progress = fileProgress_;
        }
        for (std::uint32_t k = 0; k < 32; ++k) {
            const std::uint64_t n = std::uint64_t(next) + 1 + k;
            if ((bitmap & (1u << k)) && n < fileNextToSend_ && inFlight(std::uint32_t(n))) {
                slot(std::uint32_t(n)).acked = true;
                delivered(std::uint32_t(n));
            }
        }
        // Shown missing: the cumulative point and every packet of the bitmap
        // not set. One beyond the last bit set may still be on its way, which
        // the wait of two round trips before repeating it allows for; a run of
        // packets lost together is then repeated a bitmap at a time instead of
        // after the time-out.
        if (inFlight(next))
            slot(next).shownMissing = true;
        for (std::uint32_t k = 0; k < 32; ++k) {
            const std::uint64_t n = std::uint64_t(next) + 1 + k;
            if (n >= fileNextToSend_)
                break;
            if (!(bitmap & (1u << k)) && inFlight(std::uint32_t(n)))
                slot(std::uint32_t(n)).shownMissing = true;
        }
    }
    if (progress)
        progress(reached);
}

void P2PFileChannel::delivered(std::uint32_t n) {
    const InFlight& f = slot(n);
    newestArrivedSending_ = std::max(newestArrivedSending_, f.sending);
    arrivedBelow_ = std::max(arrivedBelow_, n);
    if (!f.repeated)
        newestFirstSendingNs_ = std::max(newestFirstSendingNs_, f.sentNs);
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
