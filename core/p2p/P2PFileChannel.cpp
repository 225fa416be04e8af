#include "core/p2p/P2PFileChannel.h"

#include "core/p2p/P2PHeader.h"
#include "core/p2p/P2PWire.h"

#include <algorithm>
#include <iterator>

namespace vexora {
namespace {

constexpr std::uint8_t kFileData = 4;
constexpr std::uint8_t kFileAck = 5;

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
        inFlight_.clear();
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
    inFlight_.clear();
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
    for (auto& [index, sentNs] : inFlight_) {
        if ((nowNs - sentNs) / 1000000 < timeoutMs)
            continue;
        if (!sendPacket(index))
            return;  // finished by a short read
        sentNs = nowNs;
    }
    while (fileNextToSend_ < filePackets_ && fileNextToSend_ - fileAckedNext_ < kWindow) {
        if (!sendPacket(fileNextToSend_))
            return;
        inFlight_[fileNextToSend_] = nowNs;
        ++fileNextToSend_;
    }
}

bool P2PFileChannel::sendPacket(std::uint32_t n) {
    if (!fileRead_)
        return true;
    const std::uint64_t offset = std::uint64_t(n) * kPacketBytes;
    const std::size_t len = std::size_t(std::min<std::uint64_t>(fileSize_ - offset, kPacketBytes));
    std::uint8_t buf[kP2PHeaderSize + kPacketBytes];
    const std::size_t got = fileRead_(offset, buf + kP2PHeaderSize, len);
    if (got != len) {
        // The file changed or could not be read: what arrives would not be the file.
        finish(false);
        return false;
    }
    writeHeader(buf, kFileData, n, 0, 1, std::uint16_t(got));
    send_(buf, kP2PHeaderSize + got);
    return true;
}

void P2PFileChannel::sendAck(std::int64_t /*nowNs*/) {
    std::uint8_t buf[kP2PHeaderSize + 8];
    writeHeader(buf, kFileAck, recvNext_, 0, 1, 8);
    putU32(buf + kP2PHeaderSize, recvNext_);
    putU32(buf + kP2PHeaderSize + 4, ackBitmap());
    send_(buf, sizeof(buf));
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
            inFlight_.erase(inFlight_.begin(), inFlight_.lower_bound(next));
            fileAckedNext_ = next;
            reached = std::min<std::uint64_t>(std::uint64_t(next) * kPacketBytes, fileSize_);
            progress = fileProgress_;
        }
        for (std::uint32_t k = 0; k < 32; ++k) {
            if (bitmap & (1u << k))
                inFlight_.erase(next + 1 + k);
        }
    }
    if (progress)
        progress(reached);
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
