/*
 * Cuts a message into fragments of at most kFragmentBytes, writes each behind its header in a
 * stack buffer and hands it to `out`, repeating the whole run plan.copies times. The shared
 * P2PPacer spaces the datagrams when asked. After the copies, sendParity sends one XOR datagram
 * for each run of consecutive fragments, indexed by the run's first fragment. Nothing is kept
 * between calls.
 */
#include "core/p2p/P2PFragmenter.h"

#include "core/p2p/P2PHeader.h"
#include "core/p2p/P2PWire.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace vexora {
namespace {

constexpr std::uint8_t kParityType = 6;

}  // namespace

std::size_t P2PFragmenter::fragmentCount(std::size_t length) {
    // Rounds up: 2300 bytes give (2300 + 1099) / 1100 = 3 fragments, the last of 100 bytes.
    return length == 0 ? 1 : (length + kFragmentBytes - 1) / kFragmentBytes;
}

bool P2PFragmenter::send(std::uint8_t type, std::uint32_t id, const std::uint8_t* data,
                         std::size_t length, const Plan& plan, P2PPacer& pacer, const Send& out) {
    const std::size_t count = fragmentCount(length);
    // Index and count travel as 16-bit fields, so a longer message is refused before anything goes
    // out.
    if (count > kMaxFragments)
        return false;
    std::uint8_t buf[kP2PHeaderSize + kFragmentBytes];
    long sent = 0;
    for (int copy = 0; copy < plan.copies; ++copy) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t from = i * kFragmentBytes;
            // Both ends are clamped to the length: for 2300 bytes, fragment 2 is 2300 - 2200 = 100
            // bytes, and an empty message gives one fragment of 0 bytes.
            const std::size_t n = std::min(length, from + kFragmentBytes) - std::min(length, from);
            writeHeader(buf, type, id, std::uint16_t(i), std::uint16_t(count), std::uint16_t(n));
            if (n > 0)
                std::memcpy(buf + kP2PHeaderSize, data + from, n);
            if (plan.paced)
                pacer.pace(kP2PHeaderSize + n, count >= 3, plan.pacingBps);
            out(buf, kP2PHeaderSize + n);
            // `sent` runs across copies, and only plan.big is checked here.
            if (plan.big && ++sent % kBurstPause == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (plan.parity)
        sendParity(id, data, length, count, plan, pacer, out);
    return true;
}

void P2PFragmenter::sendParity(std::uint32_t id, const std::uint8_t* data, std::size_t length,
                               std::size_t count, const Plan& plan, P2PPacer& pacer,
                               const Send& out) {
    const std::size_t g = std::size_t(std::max(plan.parityGroup, 2));
    // 2300 bytes in 3 fragments give 100. An empty message gives 0, and its only group is skipped
    // because p is 0.
    const std::size_t lastLength = length - std::min(length, (count - 1) * kFragmentBytes);
    std::uint8_t buf[kP2PHeaderSize + 4 + kFragmentBytes];
    for (std::size_t s = 0; s < count; s += g) {
        const std::size_t e = std::min(s + g, count);
        std::size_t p = 0;
        for (std::size_t i = s; i < e; ++i)
            p = std::max(p, std::min(length, (i + 1) * kFragmentBytes) -
                                std::min(length, i * kFragmentBytes));
        if (p == 0)
            continue;
        std::uint8_t* parity = buf + kP2PHeaderSize + 4;
        std::memset(parity, 0, p);
        for (std::size_t i = s; i < e; ++i) {
            const std::size_t from = std::min(length, i * kFragmentBytes);
            const std::size_t n = std::min(length, from + kFragmentBytes) - from;
            // A shorter fragment XORs only its own bytes, as if it were padded with zeros to p.
            for (std::size_t k = 0; k < n; ++k)
                parity[k] ^= data[from + k];
        }
        writeHeader(buf, kParityType, id, std::uint16_t(s), std::uint16_t(count),
                    std::uint16_t(p + 4));
        putU16(buf + kP2PHeaderSize, std::uint16_t(e - s));
        putU16(buf + kP2PHeaderSize + 2, std::uint16_t(lastLength));
        // Parity is paced whenever a rate is set, even when plan.paced is off, and it may always
        // sleep.
        if (plan.pacingBps > 0)
            pacer.pace(20 + p, true, plan.pacingBps);
        out(buf, kP2PHeaderSize + 4 + p);
    }
}

}  // namespace vexora
