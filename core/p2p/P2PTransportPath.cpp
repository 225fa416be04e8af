/*
 * Keeps the peer's candidates, probes them, picks the active path from the answers, decides whose
 * data count, and keeps the relay going. On the transport's thread each pass first runs
 * takeRelayLookup and then probes candidates, the path and the relay. Every probe of ours goes
 * through sendProbe, which draws on the shared budget and records the probe in the table.
 * onProbeReply matches an answer against that table, may adopt or replace the path, and marks
 * endpoints as verified. onInboundProbe and acceptsData probe senders back under the per-sender
 * limiter, and the connection state is read and set only through the hooks.
 */
#include "core/p2p/P2PTransportPath.h"

#include "core/SteadyClock.h"
#include "core/p2p/P2PHeader.h"
#include "core/p2p/P2PWire.h"

#include <algorithm>
#include <cstring>

namespace vexora {
namespace {

// A probe or its reply is the header plus its 4-byte id.
constexpr int kProbeBytes = 20;
// While on the relay, a hello goes out at most every 2 s.
constexpr std::int64_t kRelayHelloGapMs = 1999;
// The first 30 upgrade rounds are 1 s apart, and later ones 5 s apart.
constexpr int kFastUpgradeAttempts = 30;

bool contains(const std::vector<P2PCandidate>& list, const P2PCandidate& c) {
    return std::find(list.begin(), list.end(), c) != list.end();
}

}  // namespace

P2PTransportPath::P2PTransportPath(const P2PSocket& socket, Hooks hooks)
    : socket_(socket), hooks_(std::move(hooks)) {}

void P2PTransportPath::setRelay(const QString& host, quint16 port, const QByteArray& token) {
    const P2PCandidate relay = P2PCandidate::fromDotted(host, port);
    // A dotted quad is adopted at once and drops any pending look-up, so a late answer to that
    // look-up cannot override it.
    if (relay.valid) {
        {
            std::lock_guard<std::mutex> lock(relayMutex_);
            relayLookup_.reset();
        }
        adoptRelay(relay, token);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(relayMutex_);
        // Replaces any earlier look-up, whose answer is then never read.
        relayLookup_ = RelayLookup{HostLookup::start(host, port), host, token, steadyMs()};
    }
    log(QStringLiteral("[P2P] relay host %1: looking it up, the link starts without it").arg(host));
}

void P2PTransportPath::takeRelayLookup() {
    std::optional<RelayLookup> done;
    {
        std::lock_guard<std::mutex> lock(relayMutex_);
        if (!relayLookup_)
            return;
        // An expired look-up is taken even if unfinished, and its address may then be empty.
        const bool expired = steadyMs() - relayLookup_->startedMs >= kRelayLookupLimitMs;
        if (!relayLookup_->lookup->finished() && !expired)
            return;
        // Moved out under the lock and used after it, because adoptRelay takes relayMutex_ again
        // and std::mutex is not recursive.
        done.swap(relayLookup_);
    }
    const auto address = done->lookup->address();
    if (!address) {
        log(done->lookup->finished()
                ? QStringLiteral("[P2P] relay host unresolved: %1").arg(done->host)
                : QStringLiteral("[P2P] relay host unresolved: %1 (no answer in %2 s)")
                      .arg(done->host)
                      .arg(kRelayLookupLimitMs / 1000));
        return;
    }
    adoptRelay(P2PCandidate::fromSockaddr(*address), done->token);
}

void P2PTransportPath::adoptRelay(const P2PCandidate& relay, const QByteArray& token) {
    {
        std::lock_guard<std::mutex> lock(relayMutex_);
        relayCandidate_ = relay;
        relayToken_ = token;
    }
    // Set after the endpoint and token are stored, so anything that has seen it enabled copies a
    // stored relay.
    relayEnabled_ = true;
    log(QStringLiteral("[P2P] relay set %1:%2 (token %3B)")
            .arg(relay.ip)
            .arg(relay.port)
            .arg(token.size()));
}

void P2PTransportPath::reset() {
    {
        std::lock_guard<std::mutex> lock(pathMutex_);
        activePath_ = P2PCandidate();
        verifiedPeers_.clear();
    }
    // reset() leaves the candidates and the relay; clear() leaves the path and the verified
    // endpoints.
    upgradeAttempts_ = 0;
}

void P2PTransportPath::clear() {
    {
        std::lock_guard<std::mutex> lock(candidatesMutex_);
        remoteCandidates_.clear();
    }
    probes_.clear();
    probeBacks_.clear();
    probeBudget_.reset();
    rttMs_ = -1;
    lastRecvMs_ = 0;
}

void P2PTransportPath::addRemoteCandidates(const std::vector<P2PCandidate>& candidates) {
    std::lock_guard<std::mutex> lock(candidatesMutex_);
    for (const P2PCandidate& c : candidates) {
        // Duplicates take no slot; once 32 are held, the rest of this batch and later ones are
        // ignored.
        if (remoteCandidates_.size() >= kMaxRemoteCandidates)
            break;
        // A linear look-up, bounded by the table's size.
        if (!contains(remoteCandidates_, c))
            remoteCandidates_.push_back(c);
    }
}

void P2PTransportPath::onInboundProbe(std::uint32_t probeId, const P2PCandidate& sender) {
    // Every probe is answered with its own id, even one from an unknown sender.
    sendProbePacket(std::uint8_t(P2PPacketType::ProbeReply), probeId, sender);
    const bool fromPath = sender == activePath();
    if (fromPath)
        lastRecvMs_ = steadyMs();
    // A probe does not adopt its sender: only an answer to a probe of ours
    // does, so probe back at once rather than at the next pass. While
    // connected, another candidate of the peer is probed back until it has
    // answered, so that what the peer sends from there counts.
    const P2PCandidate relay = relayCopy();
    const bool fromRelay = relayEnabled_.load() && relay.valid && relay == sender;
    // Probe back while not connected, while on the relay unless the probe came from the relay, or
    // when the probe came from an unverified candidate that is not the path.
    const bool wanted =
        hooks_.state() != P2PState::Connected || (isViaRelay() && !fromRelay) ||
        (!fromPath && !fromRelay && isRemoteCandidate(sender) && !isVerified(sender));
    if (wanted && probeBacks_.allow(sender, steadyMs()))
        sendProbe(sender);
}

void P2PTransportPath::onProbeReply(std::uint32_t probeId, const P2PCandidate& sender) {
    // A reply for which the table yields no record for this id and sender is dropped.
    const auto record = probes_.take(probeId, sender);
    if (!record)
        return;
    const std::int64_t nowNs = steadyNs();
    // Truncated to whole milliseconds, so 45.9 ms counts as 45.
    const int rtt = int((nowNs - record->sentNs) / 1000000);
    const P2PCandidate& target = record->target;
    const bool relayOn = relayEnabled_.load();
    const P2PCandidate relay = relayCopy();
    const bool targetIsRelay = relayOn && relay.valid && relay == target;
    // A path that went silent is given up for the first endpoint that answers
    // instead; while the held path still answers it stays, so two endpoints
    // that both answer never take turns.
    const bool pathSilent =
        hooks_.state() != P2PState::Connected && nowNs / 1000000 - lastRecvMs_.load() > kSilenceMs;
    bool upgrade = false;
    bool onPath = false;
    {
        std::lock_guard<std::mutex> lock(pathMutex_);
        // Cases in order: no path yet or the same endpoint, a move from the relay to a direct
        // endpoint, then a silent path. In every other case the held path stays.
        if (!activePath_.valid || activePath_ == target) {
            activePath_ = target;
        } else if (relayOn && relay.valid && activePath_ == relay && !targetIsRelay) {
            activePath_ = target;
            upgrade = true;
        } else if (pathSilent) {
            activePath_ = target;
        }
        onPath = activePath_ == target;
    }
    // The relay is never verified; an endpoint that is not the path is verified only if it is
    // among the peer's candidates.
    if (!targetIsRelay && (onPath || isRemoteCandidate(target)))
        noteVerified(target, onPath);
    if (onPath) {
        rttMs_ = rtt;
        lastRecvMs_ = nowNs / 1000000;
    }
    if (upgrade) {
        log(QStringLiteral("[P2P] 中转 → 直连升级 via %1:%2 RTT %3ms")
                .arg(target.ip)
                .arg(target.port)
                .arg(rtt));
    }
    // The first adopted answer sets Connected and restarts the upgrade count.
    if (hooks_.state() != P2PState::Connected) {
        upgradeAttempts_ = 0;
        hooks_.setState(P2PState::Connected);
        log(QStringLiteral("[P2P] connected via %1:%2 RTT %3ms")
                .arg(target.ip)
                .arg(target.port)
                .arg(rtt));
    }
}

bool P2PTransportPath::acceptsData(const P2PCandidate& sender) {
    bool accepted = false;
    {
        std::lock_guard<std::mutex> lock(pathMutex_);
        if (activePath_.valid && activePath_ == sender) {
            // Only data from the path refreshes liveness; data from verified endpoints and the
            // relay count but do not.
            lastRecvMs_ = steadyMs();
            return true;
        }
        accepted = contains(verifiedPeers_, sender);
    }
    if (!accepted && relayEnabled_.load()) {
        const P2PCandidate relay = relayCopy();
        accepted = relay.valid && relay == sender;
    }
    // Anything else could be forged by a third party; the peer's own
    // candidate is probed so that it counts once it has answered.
    if (!accepted && isRemoteCandidate(sender) && probeBacks_.allow(sender, steadyMs()))
        sendProbe(sender);
    return accepted;
}

void P2PTransportPath::probingPass(std::int64_t elapsedMs) {
    takeRelayLookup();
    for (const P2PCandidate& c : remoteCopy())
        sendProbe(c);
    const P2PCandidate path = activePath();
    if (path.valid)
        sendProbe(path);
    // From one second on, every pass sends a hello and probes the relay, with no gap of its own.
    if (elapsedMs >= 1000 && relayEnabled_.load()) {
        sendRelayHello();
        const P2PCandidate relay = relayCopy();
        if (relay.valid)
            sendProbe(relay);
        lastRelayHelloMs_ = steadyMs();
    }
}

void P2PTransportPath::connectedPass() {
    takeRelayLookup();
    const P2PCandidate path = activePath();
    if (path.valid)
        sendProbe(path);
    const std::int64_t now = steadyMs();
    const bool viaRelay = isViaRelay();
    if (viaRelay && now - lastRelayHelloMs_ > kRelayHelloGapMs) {
        sendRelayHello();
        lastRelayHelloMs_ = now;
    }
    if (!viaRelay)
        return;
    // On the relay: keep trying the peer's direct candidates.
    const std::int64_t interval = upgradeAttempts_ < kFastUpgradeAttempts ? 1000 : 5000;
    if (now - lastUpgradeMs_ < interval)
        return;
    ++upgradeAttempts_;
    lastUpgradeMs_ = now;
    const P2PCandidate relay = relayCopy();
    int probed = 0;
    for (const P2PCandidate& c : remoteCopy()) {
        if (c != relay) {
            sendProbe(c);
            ++probed;
        }
    }
    // With no direct candidate to try, the peer is asked to resend its candidates at attempt 2 and
    // at every 20th attempt (20, 40, …).
    if (probed == 0 && (upgradeAttempts_ == 2 || upgradeAttempts_ % 20 == 0)) {
        log(QStringLiteral("[P2P] 中转中且无对端直连候选 → 请对端重发候选"));
        hooks_.sendCandidates(true);
    }
}

void P2PTransportPath::sendProbe(const P2PCandidate& target) {
    const std::int64_t nowNs = steadyNs();
    // Nothing is recorded when the socket is closed or the shared budget is spent.
    if (!socket_.isOpen() || !probeBudget_.take(nowNs))
        return;
    sendProbePacket(std::uint8_t(P2PPacketType::Probe), probes_.add(target, nowNs), target);
}

void P2PTransportPath::sendProbePacket(std::uint8_t type, std::uint32_t id,
                                       const P2PCandidate& to) {
    std::uint8_t buf[kProbeBytes];
    writeHeader(buf, type, id, 0, 1, 4);
    putU32(buf + kP2PHeaderSize, id);
    socket_.sendTo(buf, sizeof(buf), to);
}

void P2PTransportPath::sendRelayHello() {
    if (!relayEnabled_.load())
        return;
    P2PCandidate relay;
    QByteArray token;
    {
        std::lock_guard<std::mutex> lock(relayMutex_);
        relay = relayCandidate_;
        token = relayToken_;
    }
    // No hello goes out without a token.
    if (!relay.valid || token.isEmpty())
        return;
    // A longer token is cut to kRelayTokenMaxBytes.
    const int length = std::min<int>(int(token.size()), kRelayTokenMaxBytes);
    std::uint8_t buf[kP2PHeaderSize + kRelayTokenMaxBytes];
    writeHeader(buf, std::uint8_t(P2PPacketType::RelayHello), 0, 0, 1, std::uint16_t(length));
    std::memcpy(buf + kP2PHeaderSize, token.constData(), std::size_t(length));
    socket_.sendTo(buf, std::size_t(kP2PHeaderSize + length), relay);
}

P2PCandidate P2PTransportPath::activePath() const {
    std::lock_guard<std::mutex> lock(pathMutex_);
    return activePath_;
}

P2PCandidate P2PTransportPath::relayCopy() const {
    std::lock_guard<std::mutex> lock(relayMutex_);
    return relayCandidate_;
}

std::vector<P2PCandidate> P2PTransportPath::remoteCopy() const {
    std::lock_guard<std::mutex> lock(candidatesMutex_);
    return remoteCandidates_;
}

bool P2PTransportPath::isRemoteCandidate(const P2PCandidate& c) const {
    std::lock_guard<std::mutex> lock(candidatesMutex_);
    return contains(remoteCandidates_, c);
}

bool P2PTransportPath::isVerified(const P2PCandidate& c) const {
    std::lock_guard<std::mutex> lock(pathMutex_);
    return contains(verifiedPeers_, c);
}

void P2PTransportPath::noteVerified(const P2PCandidate& target, bool isPath) {
    // The path's endpoint becomes a peer-reflexive candidate; when the table is full, the oldest
    // announced candidate is evicted to make room.
    if (isPath) {
        std::lock_guard<std::mutex> lock(candidatesMutex_);
        if (!contains(remoteCandidates_, target)) {
            // The path itself always has a place: the oldest announced one yields.
            if (remoteCandidates_.size() >= kMaxRemoteCandidates)
                remoteCandidates_.erase(remoteCandidates_.begin());
            remoteCandidates_.push_back(target);  // peer-reflexive
        }
    }
    std::lock_guard<std::mutex> lock(pathMutex_);
    if (contains(verifiedPeers_, target))
        return;
    // At most 8 verified endpoints; the oldest is dropped first.
    if (verifiedPeers_.size() >= kMaxVerifiedPeers)
        verifiedPeers_.erase(verifiedPeers_.begin());
    verifiedPeers_.push_back(target);
}

bool P2PTransportPath::isViaRelay() const {
    if (!relayEnabled_.load())
        return false;
    const P2PCandidate path = activePath();
    const P2PCandidate relay = relayCopy();
    return path.valid && relay.valid && path == relay;
}

// Private address of a direct path; a relay path never counts, even on a private address.
bool P2PTransportPath::isLanPath() const {
    if (isViaRelay())
        return false;
    const P2PCandidate path = activePath();
    return path.valid && path.isPrivate();
}

QString P2PTransportPath::activePathString() const {
    const P2PCandidate path = activePath();
    return path.valid ? path.toString() : QString();
}

void P2PTransportPath::log(const QString& line) const {
    if (hooks_.log)
        hooks_.log(line);
}

}  // namespace vexora
