// The life of a P2PTransport: start and stop, the run loop with its probing
// and connected passes, supervision of the connected path, and the peer's
// candidate payloads. Datagram handling and the path live in
// P2PTransportPath.cpp, media and files in P2PTransportMedia.cpp.
#include "core/p2p/P2PTransport.h"

#include "core/SteadyClock.h"
#include "core/p2p/P2PCandidatePayload.h"
#include "core/p2p/StunClient.h"

#include <algorithm>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexora {
namespace {

constexpr int kSocketBufferBytes = 1048576;
constexpr int kReceiveBufferBytes = 2048;
constexpr int kTurnWaitMs = 100;
// Short turns while a file moves, so the window refills and repeats go out promptly.
constexpr int kFileTurnWaitMs = 4;

}  // namespace

P2PTransport::P2PTransport() = default;

P2PTransport::~P2PTransport() {
    stop();
}

std::vector<P2PTransport::StunServer> P2PTransport::defaultStunServers() {
    return {{QStringLiteral("stun.cloudflare.com"), 3478},
            {QStringLiteral("stun.nextcloud.com"), 3478},
            {QStringLiteral("stun.sipgate.net"), 3478},
            {QStringLiteral("stun.l.google.com"), 19302},
            {QStringLiteral("stun1.l.google.com"), 19302}};
}

bool P2PTransport::start(bool /*initiator*/) {
    const P2PState s = state.load();
    if (s != P2PState::Idle && s != P2PState::Stopped)
        return false;
    stopFlag = false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log(QStringLiteral("[P2P] socket() failed"));
        setState(P2PState::Failed);
        return false;
    }
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof(kSocketBufferBytes));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof(kSocketBufferBytes));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof(any);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len) != 0) {
        log(QStringLiteral("[P2P] bind() failed"));
        ::close(fd);
        socketFd = -1;
        setState(P2PState::Failed);
        return false;
    }
    localPort = ntohs(any.sin_port);
    socketFd = fd;
    log(QStringLiteral("[P2P] UDP bound on port %1").arg(localPort));
    // A restarted transport announces freshly gathered candidates and looks for a new path.
    localCandidates.clear();
    reflexiveCandidate = Candidate();
    candidatesSent = false;
    {
        std::lock_guard<std::mutex> lock(pathMutex);
        activePath = Candidate();
        verifiedPeers.clear();
    }
    upgradeAttempts = 0;
    lossHighSinceMs = 0;
    probeStartNs = steadyNs();
    setState(P2PState::Started);
    thread = std::thread(&P2PTransport::runLoop, this);
    return true;
}

void P2PTransport::stop() {
    if (state.load() == P2PState::Idle)
        return;
    stopFlag = true;
    if (thread.joinable())
        thread.join();
    const int fd = socketFd.exchange(-1);
    if (fd >= 0)
        ::close(fd);
    file.cancel();
    {
        std::lock_guard<std::mutex> lock(candidatesMutex);
        remoteCandidates.clear();
    }
    probes.clear();
    probeBacks.clear();
    assembly.clear();
    rttMs = -1;
    peerLossPermille = 0;
    lastRxReportMs = 0;
    lastRecvMs = 0;
    setState(P2PState::Stopped);
}

void P2PTransport::runLoop() {
    localCandidates = Candidate::gatherHost(localPort);
    log(QStringLiteral("[P2P] %1 local candidate(s)").arg(localCandidates.size()));
    const auto reflexive =
        StunClient::query(socketFd, stunServers, stopFlag,
                          [this](const std::uint8_t* data, std::size_t length,
                                 const sockaddr_in& from) { dispatch(data, length, from); });
    if (stopFlag.load())
        return;
    if (reflexive) {
        reflexiveCandidate = *reflexive;
        log(QStringLiteral("[P2P] STUN reflexive %1:%2").arg(reflexive->ip).arg(reflexive->port));
    } else {
        log(QStringLiteral("[P2P] STUN unreachable, host-only candidates"));
    }
    sendCandidates(false);
    setState(P2PState::Probing);
    QList<QJsonObject> pending;
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        pending.swap(pendingSignals);
    }
    for (const QJsonObject& payload : pending)
        handlePeerPayload(payload);
    std::int64_t lastPassMs = steadyMs();
    lastRxReportSentMs = lastPassMs;
    lastRelayHelloMs = 0;
    while (!stopFlag.load() && socketFd.load() >= 0)
        turn(lastPassMs);
}

void P2PTransport::turn(std::int64_t& lastPassMs) {
    const int fd = socketFd.load();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, file.active() ? kFileTurnWaitMs : kTurnWaitMs) > 0 && (p.revents & POLLIN)) {
        std::uint8_t buf[kReceiveBufferBytes];
        sockaddr_in from{};
        socklen_t fromLen = sizeof(from);
        const ssize_t n = ::recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n > 0 && from.sin_family == AF_INET)
            dispatch(buf, std::size_t(n), from);
    }
    const std::int64_t nowNs = steadyNs();
    const std::int64_t nowMs = nowNs / 1000000;
    std::int64_t elapsedMs = 0;
    if (state.load() != P2PState::Connected) {
        if (nowNs - probeStartNs.load() > std::int64_t(kConnectTimeoutMs) * 1000000) {
            log(QStringLiteral("[P2P] timed out, will keep listening passively"));
            setState(P2PState::Failed);
            probeStartNs = nowNs;
        } else {
            elapsedMs = (nowNs - probeStartNs.load()) / 1000000;
        }
    } else {
        supervise(nowMs);
        elapsedMs = (nowNs - probeStartNs.load()) / 1000000;
    }
    const std::int64_t interval = elapsedMs < 2000 ? 100 : 300;
    if (nowMs - lastPassMs >= interval) {
        if (state.load() == P2PState::Connected)
            connectedPass();
        else
            probingPass(elapsedMs);
        lastPassMs = nowMs;
    }
    if (state.load() == P2PState::Connected && peerFec.load() && nowMs - lastRxReportSentMs > 499)
        sendRxReport();
    if (state.load() == P2PState::Connected)
        file.pump(rttMs.load(), steadyNs());
}

void P2PTransport::supervise(std::int64_t nowMs) {
    const std::int64_t lastRecv = lastRecvMs.load();
    if (lastRecv > 0 && nowMs - lastRecv > kSilenceMs) {
        log(QStringLiteral("[P2P] path silent >2.5s, marking failed (blackhole)"));
        setState(P2PState::Failed);
        lossHighSinceMs = 0;
        return;
    }
    const std::int64_t report = lastRxReportMs.load();
    if (report > 0 && nowMs - report <= 1999 && peerLossPermille.load() >= kLossLimitPermille) {
        if (lossHighSinceMs == 0) {
            lossHighSinceMs = nowMs;
        } else if (nowMs - lossHighSinceMs > kLossStretchMs) {
            log(QStringLiteral("[P2P] RxReport 显示视频持续~100%丢包,判投递黑洞,回退 WS"));
            setState(P2PState::Failed);
            lossHighSinceMs = 0;
        }
        return;
    }
    lossHighSinceMs = 0;
}

void P2PTransport::probingPass(std::int64_t elapsedMs) {
    std::vector<Candidate> remote;
    {
        std::lock_guard<std::mutex> lock(candidatesMutex);
        remote = remoteCandidates;
    }
    for (const Candidate& c : remote)
        sendProbe(c);
    const Candidate path = pathCopy();
    if (path.valid)
        sendProbe(path);
    if (elapsedMs >= 1000 && relayEnabled.load()) {
        sendRelayHello();
        const Candidate relay = relayCopy();
        if (relay.valid)
            sendProbe(relay);
        lastRelayHelloMs = steadyMs();
    }
}

void P2PTransport::connectedPass() {
    const Candidate path = pathCopy();
    if (path.valid)
        sendProbe(path);
    const std::int64_t now = steadyMs();
    const bool viaRelay = isViaRelay();
    if (viaRelay && now - lastRelayHelloMs > 1999) {
        sendRelayHello();
        lastRelayHelloMs = now;
    }
    if (!viaRelay)
        return;
    const std::int64_t interval = upgradeAttempts < 30 ? 1000 : 5000;
    if (now - lastUpgradeMs < interval)
        return;
    ++upgradeAttempts;
    lastUpgradeMs = now;
    const Candidate relay = relayCopy();
    std::vector<Candidate> remote;
    {
        std::lock_guard<std::mutex> lock(candidatesMutex);
        remote = remoteCandidates;
    }
    int probed = 0;
    for (const Candidate& c : remote) {
        if (c != relay) {
            sendProbe(c);
            ++probed;
        }
    }
    if (probed == 0 && (upgradeAttempts == 2 || upgradeAttempts % 20 == 0)) {
        log(QStringLiteral("[P2P] 中转中且无对端直连候选 → 请对端重发候选"));
        sendCandidates(true);
    }
}

void P2PTransport::onSignal(const QString& kind, const QJsonObject& payload) {
    if (kind != channelKind)
        return;
    if (state.load() == P2PState::Idle) {
        std::lock_guard<std::mutex> lock(pendingMutex);
        pendingSignals.append(payload);
        return;
    }
    handlePeerPayload(payload);
}

void P2PTransport::handlePeerPayload(const QJsonObject& payload) {
    const P2PCandidatePayload::Parsed p = P2PCandidatePayload::parse(payload);
    if (p.feat.contains(QLatin1String("fec")))
        peerFec = true;
    if (p.feat.contains(QLatin1String("opus")))
        peerOpus = true;
    if (p.feat.contains(QLatin1String("key1")))
        peerKey1 = true;
    if (p.resend && candidatesSent.load()) {
        const std::int64_t now = steadyMs();
        if (now - lastResendMs.load() >= kResendMinGapMs) {
            lastResendMs = now;
            log(QStringLiteral("[P2P] 对端请求重发候选 → 已回发"));
            sendCandidates(false);
        }
    }
    if (!p.hasCandidates)
        return;
    std::lock_guard<std::mutex> lock(candidatesMutex);
    for (const Candidate& c : p.candidates) {
        if (std::find(remoteCandidates.begin(), remoteCandidates.end(), c) ==
            remoteCandidates.end())
            remoteCandidates.push_back(c);
    }
}

void P2PTransport::sendCandidates(bool askResend) {
    if (!signalCallback)
        return;
    signalCallback(channelKind,
                   P2PCandidatePayload::build(localCandidates, reflexiveCandidate, askResend));
    candidatesSent = true;
}

void P2PTransport::setRelay(const QString& host, quint16 port, const QByteArray& token) {
    Candidate relay = Candidate::fromDotted(host, port);
    if (!relay.valid) {
        const auto resolved = HostResolver::resolve(host, port);
        if (!resolved) {
            log(QStringLiteral("[P2P] relay host unresolved: %1").arg(host));
            return;
        }
        relay = Candidate::fromSockaddr(*resolved);
    }
    {
        std::lock_guard<std::mutex> lock(relayMutex);
        relayCandidate = relay;
        relayToken = token;
    }
    relayEnabled = true;
    log(QStringLiteral("[P2P] relay set %1:%2 (token %3B)")
            .arg(relay.ip)
            .arg(relay.port)
            .arg(token.size()));
}

void P2PTransport::setState(P2PState s) {
    state = s;
    if (stateCallback)
        stateCallback(s);
}

void P2PTransport::log(const QString& line) const {
    if (logCallback)
        logCallback(line);
}

}  // namespace vexora
