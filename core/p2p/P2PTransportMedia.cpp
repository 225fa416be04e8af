/*
 * Sends this side's messages as fragments under a per-message plan and hands reassembled or lost
 * incoming messages to the callbacks. It also trades receive reports with the peer and sends or
 * passes on keyframe requests. For Media messages planFor picks parity for a peer that announced
 * "fec" and whole copies for any other peer. boostRedundancy raises both for kBoostMs, and the
 * first Media send after that time puts them back. reportIfDue drives sendRxReport from the
 * reassembler's counters, and onRxReport stores the loss the peer reported.
 */
#include "core/p2p/P2PTransportMedia.h"

#include "core/SteadyClock.h"
#include "core/p2p/P2PWire.h"

#include <algorithm>

namespace vexora {
namespace {

// The smaller parity group and the third copy are stored by boostRedundancy; the usual values are
// restored by planFor once the boost has ended.
constexpr int kUsualParityGroup = 16;
constexpr int kBoostParityGroup = 6;
constexpr int kUsualCopies = 2;
constexpr int kBoostCopies = 3;
// Up to this many fragments a "fec" peer gets one copy and its parity.
constexpr std::size_t kSingleCopyFragments = 16;
// Strict comparisons: a report is due from 500 ms on, and none goes out 199 ms or less after the
// previous one.
constexpr std::int64_t kReportEveryMs = 499;
constexpr std::int64_t kReportMinGapMs = 199;

}  // namespace

P2PTransportMedia::P2PTransportMedia(const P2PSocket& socket, const P2PTransportPath& path)
    : socket_(socket), path_(path) {}

// A plain substring test, so "fec" anywhere in the text counts; the flags are only ever set, and
// clear() leaves them as they are.
void P2PTransportMedia::notePeerFeatures(const QString& feat) {
    if (feat.contains(QLatin1String("fec")))
        peerFec_ = true;
    if (feat.contains(QLatin1String("opus")))
        peerOpus_ = true;
    if (feat.contains(QLatin1String("key1")))
        peerKey1_ = true;
}

void P2PTransportMedia::send(std::uint8_t type, const std::uint8_t* data, std::size_t len) {
    // The id is consumed before the checks below, so a dropped message still leaves a gap in the
    // ids.
    const std::uint32_t id = frameSeq_.fetch_add(1);
    // The path is copied once, so every fragment of this message goes to the same endpoint even if
    // the path changes meanwhile.
    const P2PCandidate path = path_.activePath();
    const std::size_t count = P2PFragmenter::fragmentCount(len);
    if (!path.valid || !socket_.isOpen() || count > P2PFragmenter::kMaxFragments)
        return;
    P2PFragmenter::send(type, id, data, len, planFor(type, count), pacer_,
                        [&](const std::uint8_t* d, std::size_t n) { socket_.sendTo(d, n, path); });
}

// Control and Aux messages return with only `big` set: no copies, no parity and no pacing. For a
// "fec" peer, 16 fragments get one copy plus parity and 17 get two copies.
P2PFragmenter::Plan P2PTransportMedia::planFor(std::uint8_t type, std::size_t count) {
    P2PFragmenter::Plan plan;
    plan.big = count > std::size_t(P2PFragmenter::kBigMessage);
    if (type != std::uint8_t(P2PPacketType::Media))
        return plan;
    const std::int64_t now = steadyMs();
    const bool boosted = redundancyUntilMs_.load() > now;
    // The restore is lazy: it happens on the first Media send after redundancyUntilMs_ has passed.
    if (!boosted && parityGroup_.load() != kUsualParityGroup)
        parityGroup_ = kUsualParityGroup;
    if (peerFec_.load()) {
        plan.copies = count > kSingleCopyFragments ? 2 : 1;
        plan.parity = true;
        plan.parityGroup = parityGroup_.load();
    } else {
        plan.copies = duplication_.load();
        // While boosted, a big message to a peer without "fec" is held to two copies instead of
        // three.
        if (boosted && plan.copies > kUsualCopies && plan.big)
            plan.copies = kUsualCopies;
        if (!boosted && duplication_.load() > kUsualCopies) {
            duplication_ = kUsualCopies;
            plan.copies = kUsualCopies;
        }
    }
    plan.pacingBps = pacingBps_.load();
    plan.paced = plan.pacingBps > 0;
    // A paced message is never treated as big.
    plan.big = plan.big && !plan.paced;
    return plan;
}

bool P2PTransportMedia::sendKeyframeRequest(std::uint32_t id) {
    const P2PCandidate path = path_.activePath();
    if (!path.valid)
        return false;
    std::uint8_t buf[kP2PHeaderSize];
    // Header only, with no payload; the id is the caller's, not one from frameSeq_.
    writeHeader(buf, std::uint8_t(P2PPacketType::KeyframeRequest), id, 0, 1, 0);
    socket_.sendTo(buf, sizeof(buf), path);
    socket_.sendTo(buf, sizeof(buf), path);
    return true;
}

void P2PTransportMedia::boostRedundancy() {
    duplication_ = kBoostCopies;
    parityGroup_ = kBoostParityGroup;
    redundancyUntilMs_ = steadyMs() + kBoostMs;
}

void P2PTransportMedia::onDatagram(const P2PHeader& h, const std::uint8_t* payload) {
    // The reassembler is given the time in nanoseconds.
    const P2PReassembler::Outcome out = assembly_.onDatagram(h, payload, steadyNs());
    if (out.complete && frameCallback_) {
        frameCallback_(out.type, reinterpret_cast<const std::uint8_t*>(out.message.constData()),
                       std::size_t(out.message.size()));
    }
    // Called even when the same datagram also completed a message.
    if (out.lostAny && frameLostCallback_)
        frameLostCallback_(out.videoLost);
}

void P2PTransportMedia::onKeyframeRequest(std::uint32_t id) {
    if (keyframeRequestCallback_)
        keyframeRequestCallback_(id);
}

void P2PTransportMedia::reportIfDue(std::int64_t nowMs) {
    // A peer without "fec" is never sent reports.
    if (peerFec_.load() && nowMs - lastRxReportSentMs_ > kReportEveryMs)
        sendRxReport(nowMs);
}

void P2PTransportMedia::sendRxReport(std::int64_t nowMs) {
    const P2PCandidate path = path_.activePath();
    // The minimum gap also holds for calls that do not come through reportIfDue.
    if (!path.valid || !socket_.isOpen() || nowMs - lastRxReportSentMs_ <= kReportMinGapMs)
        return;
    // Time since the last report, or since restartReportClock; clamped to 32 bits.
    const std::int64_t interval = std::min<std::int64_t>(nowMs - lastRxReportSentMs_, 0xFFFFFFFF);
    const P2PReassembler::Counters c = assembly_.takeCounters();
    // Loss in permille, for example 3 lost of 200 expected gives 3*1000/200 = 15; clamped to 1000,
    // and 0 when nothing was expected.
    const std::uint32_t loss = c.expected == 0
                                   ? 0
                                   : std::uint32_t(std::min<std::uint64_t>(
                                         std::uint64_t(c.lost) * 1000 / c.expected, 1000));
    // The 10-byte payload is the interval (u32), the bytes received (u32, clamped) and the loss
    // (u16).
    std::uint8_t buf[kP2PHeaderSize + 10];
    writeHeader(buf, std::uint8_t(P2PPacketType::RxReport), 0, 0, 1, 10);
    putU32(buf + kP2PHeaderSize, std::uint32_t(interval));
    putU32(buf + kP2PHeaderSize + 4, std::uint32_t(std::min<std::uint64_t>(c.bytes, 0xFFFFFFFF)));
    putU16(buf + kP2PHeaderSize + 8, std::uint16_t(loss));
    socket_.sendTo(buf, sizeof(buf), path);
    lastRxReportSentMs_ = nowMs;
}

void P2PTransportMedia::onRxReport(const P2PHeader& h, const std::uint8_t* payload) {
    // A report shorter than 10 bytes, or one whose interval is 0, is ignored.
    if (h.payloadLength < 10 || getU32(payload) == 0)
        return;
    peerLossPermille_ = getU16(payload + 8);
    lastRxReportMs_ = steadyMs();
}

// Peer features, boost state, pacing and lastRxReportSentMs_ survive this.
void P2PTransportMedia::clear() {
    assembly_.clear();
    peerLossPermille_ = 0;
    lastRxReportMs_ = 0;
}

}  // namespace vexora
