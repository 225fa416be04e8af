/*
 * Runs one P2P link. start() opens the socket, resets the link state and launches runLoop on its
 * own thread. runLoop announces the host candidates, handles signals queued while Idle and queries
 * STUN, announcing the reflexive candidate if one is found; it then repeats turn() until stopFlag_
 * is set or the socket closes. Each turn reads a batch, routes each datagram by type to the path,
 * media or file channel, enforces the connect timeout or supervises a connected path, and runs a
 * path pass on schedule. Every state change goes through setState, and stop() joins the thread
 * before closing the socket and clearing the parts.
 */
#include "core/p2p/P2PTransport.h"

#include "core/SteadyClock.h"
#include "core/p2p/P2PCandidatePayload.h"
#include "core/p2p/P2PHeader.h"
#include "core/p2p/P2PWire.h"
#include "core/p2p/StunClient.h"

namespace vexora {
namespace {

static_assert(P2PSocket::Batch::kBytes == 2048, "datagrams are read into 2048 bytes");
constexpr int kTurnWaitMs = 100;
// Short turns while a file moves, so the window refills and repeats go out promptly.
constexpr int kFileTurnWaitMs = 4;
// A receive report older than this is ignored by the loss check in supervise.
constexpr std::int64_t kFreshReportMs = 1999;

// The probe id of a Probe or ProbeReply: from the payload when it carries one.
std::uint32_t probeIdOf(const P2PHeader& h, const std::uint8_t* payload) {
    return h.payloadLength >= 4 ? getU32(payload) : h.id;
}

}  // namespace

// The hooks let the path log, read and set the transport's state, and send the own candidates. The
// batch's read buffers alone take 64 × 64 KiB = 4 MiB.
P2PTransport::P2PTransport()
    : path_(socket_, P2PTransportPath::Hooks{
                         [this](const QString& line) { log(line); },
                         [this] { return state_.load(); }, [this](P2PState s) { setState(s); },
                         [this](bool askResend) { sendCandidates(askResend); }}),
      media_(socket_, path_),
      // Left uninitialised: only the pages that reads reach are ever touched.
      receiveBatch_(new P2PSocket::Batch) {
    file_.setLog([this](const std::string& line) { log(QString::fromStdString(line)); });
}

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

// Refuses while Started, Probing, Connected or Failed, so a running loop is never started a second
// time.
bool P2PTransport::start(bool /*initiator*/) {
    const P2PState s = state_.load();
    if (s != P2PState::Idle && s != P2PState::Stopped)
        return false;
    // Cleared before the thread exists, so an earlier stop() cannot end the new loop at once.
    stopFlag_ = false;
    switch (socket_.open()) {
        case P2PSocket::OpenResult::SocketFailed:
            log(QStringLiteral("[P2P] socket() failed"));
            setState(P2PState::Failed);
            return false;
        case P2PSocket::OpenResult::BindFailed:
            log(QStringLiteral("[P2P] bind() failed"));
            setState(P2PState::Failed);
            return false;
        case P2PSocket::OpenResult::Ok:
            break;
    }
    log(QStringLiteral("[P2P] UDP bound on port %1").arg(socket_.port()));
    // A restarted transport announces freshly gathered candidates and looks for a new path.
    localCandidates_.clear();
    reflexiveCandidate_ = Candidate();
    candidatesSent_ = false;
    path_.reset();
    lossHighSinceMs_ = 0;
    // The connect timeout and the pass schedule both count from this moment.
    probeStartNs_ = steadyNs();
    setState(P2PState::Started);
    thread_ = std::thread(&P2PTransport::runLoop, this);
    return true;
}

void P2PTransport::stop() {
    if (state_.load() == P2PState::Idle)
        return;
    stopFlag_ = true;
    // Joined before the socket closes because the loop and the STUN query use its descriptor; the
    // loop checks stopFlag_ between turns.
    if (thread_.joinable())
        thread_.join();
    socket_.close();
    file_.cancel();
    path_.clear();
    media_.clear();
    setState(P2PState::Stopped);
}

void P2PTransport::runLoop() {
    localCandidates_ = Candidate::gatherHost(socket_.port());
    log(QStringLiteral("[P2P] %1 local candidate(s)").arg(localCandidates_.size()));
    // The host candidates go out at once: a slow STUN server, or a name server
    // that drops the look-up of its name, must not hold up a path that the
    // host addresses may give. The reflexive candidate follows when it comes.
    sendCandidates(false);
    setState(P2PState::Probing);
    // Payloads that arrived while Idle are taken in one swap under pendingMutex_ and handled here,
    // after the host candidates have gone out.
    QList<QJsonObject> pending;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        pending.swap(pendingSignals_);
    }
    for (const QJsonObject& payload : pending)
        handlePeerPayload(payload);
    // Datagrams the query reads while it waits for STUN answers are passed to dispatch, so probes
    // from the peer are not missed.
    const auto reflexive =
        StunClient::query(socket_.fd(), stunServers_, stopFlag_,
                          [this](const std::uint8_t* data, std::size_t length,
                                 const sockaddr_in& from) { dispatch(data, length, from); });
    // A stop during the query ends the thread before the loop starts.
    if (stopFlag_.load())
        return;
    if (reflexive) {
        {
            std::lock_guard<std::mutex> lock(ownCandidatesMutex_);
            reflexiveCandidate_ = *reflexive;
        }
        log(QStringLiteral("[P2P] STUN reflexive %1:%2").arg(reflexive->ip).arg(reflexive->port));
        sendCandidates(false);
    } else {
        log(QStringLiteral("[P2P] STUN unreachable, host-only candidates"));
    }
    // The query above read single datagrams; from here on only receiveMany reads.
    socket_.coalesceReads();
    // Report and pass timing start here, after the STUN query, together with lastPassMs.
    std::int64_t lastPassMs = steadyMs();
    media_.restartReportClock(lastPassMs);
    path_.restartPasses();
    while (!stopFlag_.load() && socket_.isOpen())
        turn(lastPassMs);
}

void P2PTransport::turn(std::int64_t& lastPassMs) {
    // Everything queued is read at once, so a stream of file packets costs one
    // system call per batch instead of a poll and a read per datagram.
    P2PSocket::Batch& batch = *receiveBatch_;
    const std::size_t n =
        socket_.receiveMany(batch, file_.active() ? kFileTurnWaitMs : kTurnWaitMs);
    file_.holdAcks();
    for (std::size_t i = 0; i < n; ++i)
        dispatch(batch.data[i], batch.length[i], batch.from[i]);
    file_.sendHeldAcks();
    const std::int64_t nowNs = steadyNs();
    const std::int64_t nowMs = nowNs / 1000000;
    std::int64_t elapsedMs = 0;
    // If more than kConnectTimeoutMs have passed since probeStartNs_ without Connected, the state
    // becomes Failed and the window restarts. Probing goes on, and Failed repeats every 30 s until
    // a probe is answered.
    if (state_.load() != P2PState::Connected) {
        if (nowNs - probeStartNs_.load() > std::int64_t(kConnectTimeoutMs) * 1000000) {
            log(QStringLiteral("[P2P] timed out, will keep listening passively"));
            setState(P2PState::Failed);
            probeStartNs_ = nowNs;
        } else {
            elapsedMs = (nowNs - probeStartNs_.load()) / 1000000;
        }
    } else {
        supervise(nowMs);
        elapsedMs = (nowNs - probeStartNs_.load()) / 1000000;
    }
    // Passes run every 100 ms in the first 2 s of the window and every 300 ms after that. At 1.5 s
    // the interval is 100 and at 5 s it is 300; the turn that times out uses 100.
    const std::int64_t interval = elapsedMs < 2000 ? 100 : 300;
    if (nowMs - lastPassMs >= interval) {
        if (state_.load() == P2PState::Connected)
            path_.connectedPass();
        else
            path_.probingPass(elapsedMs);
        lastPassMs = nowMs;
    }
    // Receive reports and file packets go out only over a connected path.
    if (state_.load() == P2PState::Connected) {
        media_.reportIfDue(nowMs);
        file_.pump(path_.rttMs(), steadyNs());
    }
}

void P2PTransport::supervise(std::int64_t nowMs) {
    const std::int64_t lastRecv = path_.lastRecvMs();
    // A lastRecv of 0 means nothing has arrived yet, so the silence check waits for a first
    // datagram; silence longer than kSilenceMs fails the path.
    if (lastRecv > 0 && nowMs - lastRecv > kSilenceMs) {
        log(QStringLiteral("[P2P] path silent >2.5s, marking failed (blackhole)"));
        setState(P2PState::Failed);
        lossHighSinceMs_ = 0;
        return;
    }
    const std::int64_t report = media_.lastRxReportMs();
    // High loss counts only from a report no older than kFreshReportMs that shows at least
    // kLossLimitPermille. It must last more than kLossStretchMs from the first such turn: first
    // seen at 10.0 s and still high at 13.1 s gives Failed.
    if (report > 0 && nowMs - report <= kFreshReportMs &&
        media_.peerLossPermille() >= kLossLimitPermille) {
        if (lossHighSinceMs_ == 0) {
            lossHighSinceMs_ = nowMs;
        } else if (nowMs - lossHighSinceMs_ > kLossStretchMs) {
            log(QStringLiteral("[P2P] RxReport 显示视频持续~100%丢包,判投递黑洞,回退 WS"));
            setState(P2PState::Failed);
            lossHighSinceMs_ = 0;
        }
        return;
    }
    // A stale report or a lower loss ends the stretch, so it must start over.
    lossHighSinceMs_ = 0;
}

void P2PTransport::dispatch(const std::uint8_t* data, std::size_t length, const sockaddr_in& from) {
    P2PHeader h;
    if (!parseHeader(data, length, &h))
        return;
    const Candidate sender = Candidate::fromSockaddr(from);
    const std::uint8_t* payload = data + kP2PHeaderSize;
    const auto type = P2PPacketType(h.type);
    // Probes and replies are taken from any sender before the acceptsData check, since answering
    // them is how a path gets found.
    if (type == P2PPacketType::Probe) {
        path_.onInboundProbe(probeIdOf(h, payload), sender);
        return;
    }
    if (type == P2PPacketType::ProbeReply) {
        path_.onProbeReply(probeIdOf(h, payload), sender);
        return;
    }
    // Relay hellos, type 10 and types 12 and up are dropped here, whatever the sender.
    if (type == P2PPacketType::RelayHello || h.type == 10 || h.type >= 12)
        return;
    // Every other type counts only from a sender that the path accepts.
    if (!path_.acceptsData(sender))
        return;
    switch (type) {
        case P2PPacketType::Media:
        case P2PPacketType::Control:
        case P2PPacketType::Parity:
        case P2PPacketType::Aux:
            media_.onDatagram(h, payload);
            break;
        case P2PPacketType::RxReport:
            media_.onRxReport(h, payload);
            break;
        case P2PPacketType::KeyframeRequest:
            media_.onKeyframeRequest(h.id);
            break;
        case P2PPacketType::FileData:
            file_.onData(h.id, payload, h.payloadLength, steadyNs());
            break;
        case P2PPacketType::FileAck:
            file_.onAck(payload, h.payloadLength);
            break;
        default:
            break;
    }
}

void P2PTransport::onSignal(const QString& kind, const QJsonObject& payload) {
    if (kind != channelKind_)
        return;
    // While Idle no thread runs yet, so payloads wait for runLoop; once started, they are handled
    // on the caller's thread.
    if (state_.load() == P2PState::Idle) {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        pendingSignals_.append(payload);
        return;
    }
    handlePeerPayload(payload);
}

void P2PTransport::handlePeerPayload(const QJsonObject& payload) {
    const P2PCandidatePayload::Parsed p = P2PCandidatePayload::parse(payload);
    media_.notePeerFeatures(p.feat);
    // A resend request is answered only after the first own payload has gone out, and at most once
    // per kResendMinGapMs. After a reply at t, a request at t+2 s is ignored and one at t+3.5 s is
    // answered.
    if (p.resend && candidatesSent_.load()) {
        const std::int64_t now = steadyMs();
        if (now - lastResendMs_.load() >= kResendMinGapMs) {
            lastResendMs_ = now;
            log(QStringLiteral("[P2P] 对端请求重发候选 → 已回发"));
            sendCandidates(false);
        }
    }
    if (p.hasCandidates)
        path_.addRemoteCandidates(p.candidates);
}

void P2PTransport::sendCandidates(bool askResend) {
    // Without a signal callback nothing goes out and candidatesSent_ stays false, so resend
    // requests go unanswered.
    if (!signalCallback_)
        return;
    QJsonObject payload;
    {
        std::lock_guard<std::mutex> lock(ownCandidatesMutex_);
        // Built under the lock because runLoop may write reflexiveCandidate_ at the same time.
        payload = P2PCandidatePayload::build(localCandidates_, reflexiveCandidate_, askResend);
    }
    signalCallback_(channelKind_, payload);
    candidatesSent_ = true;
}

void P2PTransport::setRelay(const QString& host, quint16 port, const QByteArray& token) {
    path_.setRelay(host, port, token);
}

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
    if (state_.load() != P2PState::Connected)
        return false;
    media_.send(type, data, len);
    return true;
}

bool P2PTransport::sendKeyframeRequest(std::uint32_t id) {
    if (!media_.peerKey1() || !socket_.isOpen() || state_.load() != P2PState::Connected)
        return false;
    return media_.sendKeyframeRequest(id);
}

bool P2PTransport::sendFile(std::uint64_t size, P2PFileChannel::Read read,
                            P2PFileChannel::Progress progress, P2PFileChannel::Done done) {
    if (!file_.sendFile(size, std::move(read), std::move(progress), std::move(done)))
        return false;
    log(QStringLiteral("[P2P] file send %1 pkts (%2 B)")
            .arg(P2PFileChannel::packetCount(size))
            .arg(size));
    return true;
}

bool P2PTransport::recvFile(std::uint64_t size, P2PFileChannel::Write write,
                            P2PFileChannel::Progress progress, P2PFileChannel::Done done) {
    if (!file_.recvFile(size, std::move(write), std::move(progress), std::move(done), steadyNs()))
        return false;
    log(QStringLiteral("[P2P] file recv %1 pkts (%2 B)")
            .arg(P2PFileChannel::packetCount(size))
            .arg(size));
    return true;
}

void P2PTransport::setState(P2PState s) {
    // Every call stores the state and reports it, repeated values included, on whichever thread
    // calls; start() and stop() run on the owner's thread.
    state_ = s;
    if (stateCallback_)
        stateCallback_(s);
}

void P2PTransport::log(const QString& line) const {
    if (logCallback_)
        logCallback_(line);
}

}  // namespace vexora
