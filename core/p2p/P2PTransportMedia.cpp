// Media delivery and the file operations of P2PTransport: the send operations,
// the plan of copies, parity and pacing for each message, receive reports, the
// hand-over of received fragments to the reassembler, and the file channel's
// entry points.
#include "core/p2p/P2PTransport.h"

#include "core/SteadyClock.h"
#include "core/p2p/P2PWire.h"

#include <algorithm>

namespace vexora {

bool P2PTransport::sendMedia(const std::uint8_t* data, std::size_t len) {
    return sendMessage(std::uint8_t(P2PPacketType::Media), data, len);
}

bool P2PTransport::sendControl(const std::uint8_t* data, std::size_t len) {
    return sendMessage(std::uint8_t(P2PPacketType::Control), data, len);
}

bool P2PTransport::sendAux(const std::uint8_t* data, std::size_t len) {
    return sendMessage(std::uint8_t(P2PPacketType::Aux), data, len);
}

bool P2PTransport::sendMessage(std::uint8_t type, const std::uint8_t* data, std::size_t len) {
    if (state.load() != P2PState::Connected)
        return false;
    const std::uint32_t id = frameSeq.fetch_add(1);
    const Candidate path = pathCopy();
    const std::size_t count = P2PFragmenter::fragmentCount(len);
    if (!path.valid || socketFd.load() < 0 || count > P2PFragmenter::kMaxFragments)
        return true;
    P2PFragmenter::send(type, id, data, len, planFor(type, count), pacer,
                        [&](const std::uint8_t* d, std::size_t n) { sendTo(d, n, path); });
    return true;
}

P2PFragmenter::Plan P2PTransport::planFor(std::uint8_t type, std::size_t count) {
    P2PFragmenter::Plan plan;
    plan.big = count > std::size_t(P2PFragmenter::kBigMessage);
    if (type != std::uint8_t(P2PPacketType::Media))
        return plan;
    const std::int64_t now = steadyMs();
    const bool boosted = redundancyUntilMs.load() > now;
    if (!boosted && parityGroup.load() != 16)
        parityGroup = 16;
    if (peerFec.load()) {
        plan.copies = count > 16 ? 2 : 1;
        plan.parity = true;
        plan.parityGroup = parityGroup.load();
    } else {
        plan.copies = duplication.load();
        if (boosted && plan.copies > 2 && plan.big)
            plan.copies = 2;
        if (!boosted && duplication.load() > 2) {
            duplication = 2;
            plan.copies = 2;
        }
    }
    plan.pacingBps = pacingBps.load();
    plan.paced = plan.pacingBps > 0;
    plan.big = plan.big && !plan.paced;
    return plan;
}

bool P2PTransport::sendKeyframeRequest(std::uint32_t id) {
    if (!peerKey1.load() || socketFd.load() < 0 || state.load() != P2PState::Connected)
        return false;
    const Candidate path = pathCopy();
    if (!path.valid)
        return false;
    std::uint8_t buf[kP2PHeaderSize];
    writeHeader(buf, std::uint8_t(P2PPacketType::KeyframeRequest), id, 0, 1, 0);
    sendTo(buf, sizeof(buf), path);
    sendTo(buf, sizeof(buf), path);
    return true;
}

void P2PTransport::boostRedundancy() {
    duplication = 3;
    parityGroup = 6;
    redundancyUntilMs = steadyMs() + kBoostMs;
}

void P2PTransport::onMediaDatagram(const P2PHeader& h, const std::uint8_t* payload) {
    const P2PReassembler::Outcome out = assembly.onDatagram(h, payload, steadyNs());
    if (out.complete && frameCallback) {
        frameCallback(out.type, reinterpret_cast<const std::uint8_t*>(out.message.constData()),
                      std::size_t(out.message.size()));
    }
    if (out.lostAny && frameLostCallback)
        frameLostCallback(out.videoLost);
}

void P2PTransport::sendRxReport() {
    const Candidate path = pathCopy();
    const std::int64_t now = steadyMs();
    if (!path.valid || socketFd.load() < 0 || now - lastRxReportSentMs <= 199)
        return;
    const std::int64_t interval = std::min<std::int64_t>(now - lastRxReportSentMs, 0xFFFFFFFF);
    const P2PReassembler::Counters c = assembly.takeCounters();
    const std::uint32_t loss = c.expected == 0
                                   ? 0
                                   : std::uint32_t(std::min<std::uint64_t>(
                                         std::uint64_t(c.lost) * 1000 / c.expected, 1000));
    std::uint8_t buf[kP2PHeaderSize + 10];
    writeHeader(buf, std::uint8_t(P2PPacketType::RxReport), 0, 0, 1, 10);
    putU32(buf + kP2PHeaderSize, std::uint32_t(interval));
    putU32(buf + kP2PHeaderSize + 4, std::uint32_t(std::min<std::uint64_t>(c.bytes, 0xFFFFFFFF)));
    putU16(buf + kP2PHeaderSize + 8, std::uint16_t(loss));
    sendTo(buf, sizeof(buf), path);
    lastRxReportSentMs = now;
}

void P2PTransport::onRxReport(const P2PHeader& h, const std::uint8_t* payload) {
    if (h.payloadLength < 10 || getU32(payload) == 0)
        return;
    peerLossPermille = getU16(payload + 8);
    lastRxReportMs = steadyMs();
}

bool P2PTransport::sendFile(std::uint64_t size, P2PFileChannel::Read read,
                            P2PFileChannel::Progress progress, P2PFileChannel::Done done) {
    if (!file.sendFile(size, std::move(read), std::move(progress), std::move(done)))
        return false;
    log(QStringLiteral("[P2P] file send %1 pkts (%2 B)")
            .arg(P2PFileChannel::packetCount(size))
            .arg(size));
    return true;
}

bool P2PTransport::recvFile(std::uint64_t size, P2PFileChannel::Write write,
                            P2PFileChannel::Progress progress, P2PFileChannel::Done done) {
    if (!file.recvFile(size, std::move(write), std::move(progress), std::move(done), steadyNs()))
        return false;
    log(QStringLiteral("[P2P] file recv %1 pkts (%2 B)")
            .arg(P2PFileChannel::packetCount(size))
            .arg(size));
    return true;
}

void P2PTransport::cancelFile() {
    file.cancel();
}

}  // namespace vexora
