// The reliable file channel fed datagram sequences from its peer. The first
// record sets up the transfer: direction (bit 0 of byte 0: sending), the file
// size (bytes 1..4, big-endian), the round-trip time (byte 5) and the packet
// whose read comes up short (bytes 6..7; none when beyond the file). Every
// further record is one byte of milliseconds since the previous one, then a
// datagram; the channel is pumped after each, as the transport's loop does.
#include "core/p2p/P2PFileChannel.h"
#include "core/p2p/P2PHeader.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzRecords.h"

#include <algorithm>
#include <cstring>
#include <set>

using namespace vexora;

namespace {

struct Setup {
    bool sending = false;
    std::uint64_t size = 0;
    int rttMs = 0;
    std::uint32_t shortPacket = 0xFFFFFFFF;
};

Setup readSetup(const std::uint8_t* r, std::size_t n) {
    std::uint8_t b[8] = {};
    std::memcpy(b, r, std::min<std::size_t>(n, sizeof(b)));
    Setup s;
    s.sending = b[0] & 1;
    s.size = getU32(b + 1);
    s.rttMs = b[5];
    s.shortPacket = getU16(b + 6);
    return s;
}

// What the channel reports back, checked as it happens.
struct Observer {
    Setup setup;
    std::set<std::uint64_t> written;
    std::uint64_t lastProgress = 0;
    int doneCalls = 0;

    void onWrite(std::uint64_t offset, std::size_t len) {
        fuzz::check(offset % P2PFileChannel::kPacketBytes == 0 &&
                        len <= P2PFileChannel::kPacketBytes && offset <= setup.size &&
                        len <= setup.size - offset,
                    "writes are whole packets inside the file");
        fuzz::check(written.insert(offset).second, "each packet is written once");
    }
    void onProgress(std::uint64_t bytes) {
        fuzz::check(bytes >= lastProgress && bytes <= setup.size,
                    "progress grows and stays within the file");
        lastProgress = bytes;
    }
    void onSend(const std::uint8_t* d, std::size_t n) {
        P2PHeader h;
        fuzz::check(parseHeader(d, n, &h) && h.payloadLength <= P2PFileChannel::kPacketBytes &&
                        h.type == std::uint8_t(setup.sending ? P2PPacketType::FileData
                                                             : P2PPacketType::FileAck),
                    "the channel sends well-formed packets of its direction");
    }
};

void start(P2PFileChannel& channel, Observer& obs) {
    const Setup& s = obs.setup;
    auto progress = [&obs](std::uint64_t b) { obs.onProgress(b); };
    auto done = [&obs](bool) { ++obs.doneCalls; };
    if (s.sending) {
        channel.sendFile(
            s.size,
            [&obs](std::uint64_t offset, std::uint8_t* buf, std::size_t len) -> std::size_t {
                std::memset(buf, int(offset / P2PFileChannel::kPacketBytes), len);
                return offset / P2PFileChannel::kPacketBytes == obs.setup.shortPacket ? len / 2
                                                                                      : len;
            },
            progress, done);
    } else {
        channel.recvFile(
            s.size,
            [&obs](std::uint64_t offset, const std::uint8_t*, std::size_t len) {
                obs.onWrite(offset, len);
            },
            progress, done, 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzRecords records(data, size);
    const std::uint8_t* record = nullptr;
    std::size_t length = 0;
    if (!records.next(&record, &length))
        return 0;
    Observer obs;
    obs.setup = readSetup(record, length);
    P2PFileChannel channel([&obs](const std::uint8_t* d, std::size_t n) {
        obs.onSend(d, n);
        return true;
    });
    start(channel, obs);
    std::int64_t nowNs = 0;
    while (records.next(&record, &length)) {
        if (length == 0)
            continue;
        nowNs += std::int64_t(record[0]) * 1'000'000;
        P2PHeader h;
        if (parseHeader(record + 1, length - 1, &h)) {
            const std::uint8_t* payload = record + 1 + 16;
            if (h.type == std::uint8_t(P2PPacketType::FileData))
                channel.onData(h.id, payload, h.payloadLength, nowNs);
            else if (h.type == std::uint8_t(P2PPacketType::FileAck))
                channel.onAck(payload, h.payloadLength);
        }
        channel.pump(obs.setup.rttMs, nowNs);
        fuzz::check(obs.doneCalls == 0 || (obs.doneCalls == 1 && !channel.active()),
                    "a transfer ends once, and then is over");
    }
    return 0;
}
