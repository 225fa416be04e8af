#include "core/p2p/P2PFileChannel.h"

#include "core/p2p/P2PHeader.h"
#include "core/p2p/P2PWire.h"

#include <algorithm>

namespace vexora {
namespace {

constexpr std::uint8_t kFileData = 4;
constexpr std::uint8_t kFileAck = 5;

}  // namespace

bool P2PFileChannel::sendFile(std::uint64_t size, Read read, Progress progress, Done done) {
    if (fileActive.load() || packetCount(size) > 0xFFFFFFFFu)
        return false;
    {
        std::lock_guard<std::mutex> lock(fileMutex);
        fileSending = true;
        fileSize = size;
        filePackets = std::uint32_t(packetCount(size));
        fileAckedNext = fileNextToSend = 0;
        inFlight.clear();
        fileRead = std::move(read);
        fileProgress = std::move(progress);
        fileDone = std::move(done);
    }
    fileActive = true;
    return true;
}

bool P2PFileChannel::recvFile(std::uint64_t size, Write write, Progress progress, Done done,
                              std::int64_t nowNs) {
    if (fileActive.load() || packetCount(size) > 0xFFFFFFFFu)
        return false;
    {
        std::lock_guard<std::mutex> lock(fileMutex);
        fileSending = false;
        fileSize = size;
        filePackets = std::uint32_t(packetCount(size));
        recvNext = 0;
        recvBytes = 0;
        packetsSinceAck = 0;
        recvBitmap.assign(filePackets, false);
        fileWrite = std::move(write);
        fileProgress = std::move(progress);
        fileDone = std::move(done);
        lastAckNs = nowNs;
    }
    fileActive = true;
    return true;
}

void P2PFileChannel::cancel() {
    if (!fileActive.exchange(false))
        return;
    std::lock_guard<std::mutex> lock(fileMutex);
    clearLocked();
}

void P2PFileChannel::clearLocked() {
    inFlight.clear();
    recvBitmap.clear();
    fileRead = nullptr;
    fileWrite = nullptr;
    fileProgress = nullptr;
    fileDone = nullptr;
}

void P2PFileChannel::pump(int rttMs, std::int64_t nowNs) {
    if (!fileActive.load())
        return;
    std::lock_guard<std::mutex> lock(fileMutex);
    if (!fileActive.load())
        return;
    if (!fileSending) {
        if (nowNs - lastAckNs >= kAckIntervalNs) {
            sendAck(nowNs);
            lastAckNs = nowNs;
        }
        return;
    }
    if (fileAckedNext >= filePackets) {
        finish(true);
        return;
    }
    const std::int64_t timeoutMs = rttMs <= 0 ? 60 : std::max(3 * rttMs, 20);
    for (auto& [index, sentNs] : inFlight) {
        if ((nowNs - sentNs) / 1000000 < timeoutMs)
            continue;
        if (!sendPacket(index))
            return;  // finished by a short read
        sentNs = nowNs;
    }
    while (fileNextToSend < filePackets && fileNextToSend - fileAckedNext < kWindow) {
        if (!sendPacket(fileNextToSend))
            return;
        inFlight[fileNextToSend] = nowNs;
        ++fileNextToSend;
    }
}

bool P2PFileChannel::sendPacket(std::uint32_t n) {
    if (!fileRead)
        return true;
    const std::uint64_t offset = std::uint64_t(n) * kPacketBytes;
    const std::size_t len = std::size_t(std::min<std::uint64_t>(fileSize - offset, kPacketBytes));
    std::uint8_t buf[kP2PHeaderSize + kPacketBytes];
    const std::size_t got = fileRead(offset, buf + kP2PHeaderSize, len);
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
    std::uint32_t bitmap = 0;
    for (std::uint32_t k = 0; k < 32; ++k) {
        const std::uint64_t i = std::uint64_t(recvNext) + 1 + k;
        if (i < filePackets && recvBitmap[std::size_t(i)])
            bitmap |= 1u << k;
    }
    std::uint8_t buf[kP2PHeaderSize + 8];
    writeHeader(buf, kFileAck, recvNext, 0, 1, 8);
    putU32(buf + kP2PHeaderSize, recvNext);
    putU32(buf + kP2PHeaderSize + 4, bitmap);
    send_(buf, sizeof(buf));
}

void P2PFileChannel::onData(std::uint32_t n, const std::uint8_t* data, std::size_t len,
                            std::int64_t nowNs) {
    if (!fileActive.load())
        return;
    std::lock_guard<std::mutex> lock(fileMutex);
    if (!fileActive.load() || fileSending || n >= filePackets)
        return;
    // Exactly the packet's share of the file: nothing is written outside it.
    const std::uint64_t offset = std::uint64_t(n) * kPacketBytes;
    if (len != std::min<std::uint64_t>(fileSize - offset, kPacketBytes))
        return;
    if (!recvBitmap[n]) {
        if (fileWrite)
            fileWrite(offset, data, len);
        recvBitmap[n] = true;
        recvBytes += len;
        while (recvNext < filePackets && recvBitmap[recvNext])
            ++recvNext;
    }
    bool ack = recvNext >= filePackets;
    if (!ack)
        ack = ++packetsSinceAck >= kAckEvery;
    if (ack) {
        sendAck(nowNs);
        packetsSinceAck = 0;
        lastAckNs = nowNs;
    }
    if (fileProgress)
        fileProgress(recvBytes);
}

void P2PFileChannel::onAck(const std::uint8_t* payload, std::size_t len) {
    if (!fileActive.load() || len < 8)
        return;
    Progress progress;
    std::uint64_t reached = 0;
    {
        std::lock_guard<std::mutex> lock(fileMutex);
        if (!fileActive.load() || !fileSending)
            return;
        const std::uint32_t next = getU32(payload);
        const std::uint32_t bitmap = getU32(payload + 4);
        if (next > filePackets)
            return;  // acknowledges packets that do not exist
        if (next > fileAckedNext) {
            inFlight.erase(inFlight.begin(), inFlight.lower_bound(next));
            fileAckedNext = next;
            reached = std::min<std::uint64_t>(std::uint64_t(next) * kPacketBytes, fileSize);
            progress = fileProgress;
        }
        for (std::uint32_t k = 0; k < 32; ++k) {
            if (bitmap & (1u << k))
                inFlight.erase(next + 1 + k);
        }
    }
    if (progress)
        progress(reached);
}

void P2PFileChannel::finish(bool ok) {
    if (!fileActive.exchange(false))
        return;
    Progress progress = std::move(fileProgress);
    Done done = std::move(fileDone);
    if (ok && progress)
        progress(fileSize);
    clearLocked();
    if (done)
        done(ok);
}

}  // namespace vexora
