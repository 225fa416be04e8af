// The path of a P2PTransport: the datagram dispatch, probes and their
// answers, adoption of a path and the move from the relay to a direct one, the
// relay hello, the check of senders, and the raw send.
#include "core/p2p/P2PTransport.h"

#include "core/SteadyClock.h"
#include "core/p2p/P2PWire.h"

#include <algorithm>
#include <cstring>

#include <sys/socket.h>

namespace vexora {
namespace {

constexpr int kProbeBytes = 20;

// The probe id of a Probe or ProbeReply: from the payload when it carries one.
std::uint32_t probeIdOf(const P2PHeader& h, const std::uint8_t* payload) {
    return h.payloadLength >= 4 ? getU32(payload) : h.id;
}

}  // namespace

void P2PTransport::dispatch(const std::uint8_t* data, std::size_t length, const sockaddr_in& from) {
    P2PHeader h;
    if (!parseHeader(data, length, &h))
        return;
    const Candidate sender = Candidate::fromSockaddr(from);
    const std::uint8_t* payload = data + kP2PHeaderSize;
    const auto type = P2PPacketType(h.type);
    if (type == P2PPacketType::Probe) {
        onInboundProbe(probeIdOf(h, payload), sender);
        return;
    }
    if (type == P2PPacketType::ProbeReply) {
        onProbeReply(probeIdOf(h, payload), sender);
        return;
    }
    if (type == P2PPacketType::RelayHello || h.type == 10 || h.type >= 12)
        return;
    // Data from anywhere but the peer's verified endpoints (or the relay) could
    // be forged by a third party. The peer's own candidate is probed, so that
    // what it sends counts once it has answered.
    if (!acceptsDataFrom(sender)) {
        if (isRemoteCandidate(sender) && probeBacks.allow(sender, steadyMs()))
            sendProbe(sender);
        return;
    }
    if (sender == pathCopy())
        lastRecvMs = steadyMs();
    switch (type) {
        case P2PPacketType::Media:
        case P2PPacketType::Control:
        case P2PPacketType::Parity:
        case P2PPacketType::Aux:
            onMediaDatagram(h, payload);
            break;
        case P2PPacketType::RxReport:
            onRxReport(h, payload);
            break;
        case P2PPacketType::KeyframeRequest:
            if (keyframeRequestCallback)
                keyframeRequestCallback(h.id);
            break;
        case P2PPacketType::FileData:
            file.onData(h.id, payload, h.payloadLength, steadyNs());
            break;
        case P2PPacketType::FileAck:
            file.onAck(payload, h.payloadLength);
            break;
        default:
            break;
    }
}

void P2PTransport::onInboundProbe(std::uint32_t probeId, const Candidate& sender) {
    sendProbePacket(P2PPacketType::ProbeReply, probeId, sender);
    const bool fromPath = sender == pathCopy();
    if (fromPath)
        lastRecvMs = steadyMs();
    // An unknown sender becomes a (peer-reflexive) candidate only once it has
    // answered a probe of ours.
    const bool announced = isRemoteCandidate(sender);
    // A probe from the peer does not adopt its address: only an answer to our own
    // probe does, so probe back at once rather than at the next pass. While
    // connected, another address of the peer is probed back until it answered,
    // so that what the peer sends from there is accepted.
    const Candidate relay = relayCopy();
    const bool fromRelay = relayEnabled.load() && relay.valid && relay == sender;
    const bool wanted = state.load() != P2PState::Connected || (isViaRelay() && !fromRelay) ||
                        (announced && !fromPath && !fromRelay && !isVerified(sender));
    if (wanted && probeBacks.allow(sender, steadyMs()))
        sendProbe(sender);
}

void P2PTransport::onProbeReply(std::uint32_t probeId, const Candidate& sender) {
    const auto record = probes.take(probeId, sender);
    if (!record)
        return;
    const std::int64_t nowNs = steadyNs();
    const int rtt = int((nowNs - record->sentNs) / 1000000);
    const Candidate& target = record->target;
    const bool relayOn = relayEnabled.load();
    const Candidate relay = relayCopy();
    const bool targetIsRelay = relayOn && relay.valid && relay == target;
    // A path that went silent is given up for the first endpoint that answers
    // instead; while the held path still answers it stays, so two endpoints
    // that both answer never take turns.
    const bool pathSilent =
        state.load() != P2PState::Connected && nowNs / 1000000 - lastRecvMs.load() > kSilenceMs;
    bool upgrade = false;
    bool onPath = false;
    {
        std::lock_guard<std::mutex> lock(pathMutex);
        if (!activePath.valid || activePath == target) {
            activePath = target;
        } else if (relayOn && relay.valid && activePath == relay && !targetIsRelay) {
            activePath = target;
            upgrade = true;
        } else if (pathSilent) {
            activePath = target;
        }
        onPath = activePath == target;
    }
    if (!targetIsRelay && (onPath || isRemoteCandidate(target)))
        noteVerified(target, onPath);
    if (onPath) {
        rttMs = rtt;
        lastRecvMs = nowNs / 1000000;
    }
    if (upgrade) {
        log(QStringLiteral("[P2P] 中转 → 直连升级 via %1:%2 RTT %3ms")
                .arg(target.ip)
                .arg(target.port)
                .arg(rtt));
    }
    if (state.load() != P2PState::Connected) {
        upgradeAttempts = 0;
        setState(P2PState::Connected);
        log(QStringLiteral("[P2P] connected via %1:%2 RTT %3ms")
                .arg(target.ip)
                .arg(target.port)
                .arg(rtt));
    }
}

bool P2PTransport::acceptsDataFrom(const Candidate& sender) const {
    {
        std::lock_guard<std::mutex> lock(pathMutex);
        if (activePath.valid && activePath == sender)
            return true;
        if (std::find(verifiedPeers.begin(), verifiedPeers.end(), sender) != verifiedPeers.end())
            return true;
    }
    if (!relayEnabled.load())
        return false;
    const Candidate relay = relayCopy();
    return relay.valid && relay == sender;
}

bool P2PTransport::isVerified(const Candidate& sender) const {
    std::lock_guard<std::mutex> lock(pathMutex);
    return std::find(verifiedPeers.begin(), verifiedPeers.end(), sender) != verifiedPeers.end();
}

bool P2PTransport::isRemoteCandidate(const Candidate& c) const {
    std::lock_guard<std::mutex> lock(candidatesMutex);
    return std::find(remoteCandidates.begin(), remoteCandidates.end(), c) != remoteCandidates.end();
}

void P2PTransport::noteVerified(const Candidate& target, bool isPath) {
    if (isPath) {
        std::lock_guard<std::mutex> lock(candidatesMutex);
        if (std::find(remoteCandidates.begin(), remoteCandidates.end(), target) ==
            remoteCandidates.end())
            remoteCandidates.push_back(target);  // peer-reflexive
    }
    std::lock_guard<std::mutex> lock(pathMutex);
    if (std::find(verifiedPeers.begin(), verifiedPeers.end(), target) != verifiedPeers.end())
        return;
    if (verifiedPeers.size() >= kMaxVerifiedPeers)
        verifiedPeers.erase(verifiedPeers.begin());
    verifiedPeers.push_back(target);
}

void P2PTransport::sendProbe(const Candidate& target) {
    if (socketFd.load() < 0)
        return;
    sendProbePacket(P2PPacketType::Probe, probes.add(target, steadyNs()), target);
}

void P2PTransport::sendProbePacket(P2PPacketType type, std::uint32_t id, const Candidate& to) {
    std::uint8_t buf[kProbeBytes];
    writeHeader(buf, std::uint8_t(type), id, 0, 1, 4);
    putU32(buf + kP2PHeaderSize, id);
    sendTo(buf, sizeof(buf), to);
}

void P2PTransport::sendRelayHello() {
    if (!relayEnabled.load())
        return;
    Candidate relay;
    QByteArray token;
    {
        std::lock_guard<std::mutex> lock(relayMutex);
        relay = relayCandidate;
        token = relayToken;
    }
    if (!relay.valid || token.isEmpty())
        return;
    const int length = std::min<int>(int(token.size()), kRelayTokenMaxBytes);
    std::uint8_t buf[kP2PHeaderSize + kRelayTokenMaxBytes];
    writeHeader(buf, std::uint8_t(P2PPacketType::RelayHello), 0, 0, 1, std::uint16_t(length));
    std::memcpy(buf + kP2PHeaderSize, token.constData(), std::size_t(length));
    sendTo(buf, std::size_t(kP2PHeaderSize + length), relay);
}

void P2PTransport::sendTo(const std::uint8_t* data, std::size_t length, const Candidate& to) {
    const int fd = socketFd.load();
    if (fd < 0 || !to.valid)
        return;
    // A failed send is lost like a lost datagram.
    ::sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to.addr),
             sizeof(to.addr));
}

P2PCandidate P2PTransport::pathCopy() const {
    std::lock_guard<std::mutex> lock(pathMutex);
    return activePath;
}

P2PCandidate P2PTransport::relayCopy() const {
    std::lock_guard<std::mutex> lock(relayMutex);
    return relayCandidate;
}

bool P2PTransport::isViaRelay() const {
    if (!relayEnabled.load())
        return false;
    const Candidate path = pathCopy();
    const Candidate relay = relayCopy();
    return path.valid && relay.valid && path == relay;
}

bool P2PTransport::isLanPath() const {
    if (isViaRelay())
        return false;
    const Candidate path = pathCopy();
    return path.valid && path.isPrivate();
}

QString P2PTransport::activePathString() const {
    const Candidate path = pathCopy();
    return path.valid ? path.toString() : QString();
}

}  // namespace vexora
