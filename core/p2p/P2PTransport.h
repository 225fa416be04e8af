#pragma once

#include "core/p2p/HostResolver.h"
#include "core/p2p/P2PCandidate.h"
#include "core/p2p/P2PFileChannel.h"
#include "core/p2p/P2PFragmenter.h"
#include "core/p2p/P2PHeader.h"
#include "core/p2p/P2PPacer.h"
#include "core/p2p/P2PProbeBackLimiter.h"
#include "core/p2p/P2PProbeTable.h"
#include "core/p2p/P2PReassembler.h"
#include "core/p2p/P2PState.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <netinet/in.h>

namespace vexora {

// One UDP path between two processes: gathers host and STUN candidates, hands
// them to the owner (who carries them over signalling), probes the peer's
// candidates, adopts the first endpoint that answers a probe of ours, falls back
// to the server's UDP relay and moves from it to a direct endpoint when one
// answers later, and supervises the connected path. Over the active path it
// carries fragmented media, control and aux messages (copies or XOR parity,
// optional pacing), receive reports and, one at a time, a file.
//
// Threads: the owner's thread calls start(), stop(), onSignal() and setRelay();
// the transport's own thread runs the run loop, the STUN query and the datagram
// dispatch, and calls the callbacks (except the few named at each operation).
// Callbacks must not call stop() or destroy the transport; owners queue each
// report to their own thread. Each mutex guards only its own table and no two
// are held together.
//
// Peers are checked: data datagrams count only when they come from the active
// path, from another endpoint of the peer's candidates that answered a probe
// sent to it (a host with several addresses sends from the one its peer
// adopted, which need not be the one adopted here), or from the relay
// endpoint; a path is adopted only when its address answered a probe sent to
// it, and probe ids are secure random. Only traffic from the active path keeps
// it alive, so a path that stops answering fails even while other endpoints
// of the peer still send. A probe from anywhere is answered, but the probes it
// draws back are bounded per sender (P2PProbeBackLimiter), and an unknown
// sender becomes a candidate only once it has answered one.
class P2PTransport {
public:
    using Candidate = P2PCandidate;
    using StunServer = HostResolver::Endpoint;

    P2PTransport();
    ~P2PTransport();
    P2PTransport(const P2PTransport&) = delete;
    P2PTransport& operator=(const P2PTransport&) = delete;

    // Opens the socket and starts the thread. False when not Idle or Stopped,
    // or when the socket cannot be set up (then Failed). `initiator` has no effect.
    bool start(bool initiator);
    // Stops and joins the thread (within about 100 ms, also during a STUN name
    // look-up), closes the socket and resets the link state; nothing while Idle.
    void stop();
    // A peer payload of kind `kind`; queued while Idle, handled at once otherwise.
    void onSignal(const QString& kind, const QJsonObject& payload);
    // The UDP relay of the server; `host` is a dotted quad or a name (resolved
    // here, on the caller's thread).
    void setRelay(const QString& host, quint16 port, const QByteArray& token);
    // The own candidate payload through signalCallback.
    void sendCandidates(bool askResend);

    bool isViaRelay() const;
    bool isLanPath() const;
    QString activePathString() const;
    // Media delivery. The send operations return false unless Connected; a
    // message that cannot go out (no path, no socket, too long) still returns
    // true. They may be called from any thread.
    bool sendMedia(const std::uint8_t* data, std::size_t len);
    bool sendControl(const std::uint8_t* data, std::size_t len);
    bool sendAux(const std::uint8_t* data, std::size_t len);
    // Twice, back to back; false unless the peer announced "key1", the socket
    // exists, the state is Connected and a path is held.
    bool sendKeyframeRequest(std::uint32_t id);
    // For 30 s: three copies (two for big messages) without "fec", parity
    // groups of 6 with it.
    void boostRedundancy();

    // The reliable file channel, one transfer at a time (see P2PFileChannel).
    // False while a transfer runs or for a size of more than 2^32 packets.
    bool sendFile(std::uint64_t size, P2PFileChannel::Read read, P2PFileChannel::Progress progress,
                  P2PFileChannel::Done done);
    bool recvFile(std::uint64_t size, P2PFileChannel::Write write,
                  P2PFileChannel::Progress progress, P2PFileChannel::Done done);
    void cancelFile();

    // The port the socket is bound to; 0 before start().
    std::uint16_t boundPort() const { return localPort; }

    // The five public servers that the STUN query asks by default.
    static std::vector<StunServer> defaultStunServers();

    // Values the owners read (and pacing, later, write) directly.
    std::atomic<P2PState> state{P2PState::Idle};
    std::atomic<int> rttMs{-1};
    std::atomic<int> peerLossPermille{0};
    std::atomic<std::int64_t> lastRxReportMs{0};
    std::atomic<bool> peerFec{false};
    std::atomic<bool> peerOpus{false};
    std::atomic<bool> peerKey1{false};
    std::atomic<int> duplication{2};
    std::atomic<std::int64_t> redundancyUntilMs{0};
    std::atomic<int> parityGroup{16};
    std::atomic<int> pacingBps{0};

    // Set by the owner before start() and left alone afterwards.
    QString channelKind = QStringLiteral("ice");
    // Servers of the STUN query; empty: no query, host candidates only.
    std::vector<StunServer> stunServers = defaultStunServers();
    std::function<void(const QString& kind, const QJsonObject& payload)> signalCallback;
    std::function<void(const QString& line)> logCallback;
    std::function<void(P2PState state)> stateCallback;
    // A complete message of type 2, 3 or 9; `data` is valid only during the call.
    std::function<void(std::uint8_t type, const std::uint8_t* data, std::size_t len)> frameCallback;
    // Incomplete messages were dropped; true when one of them was (or may have
    // been) an H.264 media frame.
    std::function<void(bool videoLost)> frameLostCallback;
    std::function<void(std::uint32_t id)> keyframeRequestCallback;

    static constexpr int kConnectTimeoutMs = 30000;
    static constexpr int kSilenceMs = 2500;
    static constexpr int kLossLimitPermille = 900;
    static constexpr int kLossStretchMs = 3000;
    static constexpr int kResendMinGapMs = 3000;
    static constexpr int kBoostMs = 30000;

private:
    void runLoop();
    void turn(std::int64_t& lastPassMs);
    void supervise(std::int64_t nowMs);
    void probingPass(std::int64_t elapsedMs);
    void connectedPass();
    void handlePeerPayload(const QJsonObject& payload);

    void dispatch(const std::uint8_t* data, std::size_t length, const sockaddr_in& from);
    void onInboundProbe(std::uint32_t probeId, const Candidate& sender);
    void onProbeReply(std::uint32_t probeId, const Candidate& sender);
    void onRxReport(const P2PHeader& h, const std::uint8_t* payload);
    bool acceptsDataFrom(const Candidate& sender) const;
    bool isVerified(const Candidate& sender) const;
    bool isRemoteCandidate(const Candidate& c) const;
    // `target` answered a probe sent to it; the path joins the peer's candidates.
    void noteVerified(const Candidate& target, bool isPath);

    bool sendMessage(std::uint8_t type, const std::uint8_t* data, std::size_t len);
    P2PFragmenter::Plan planFor(std::uint8_t type, std::size_t count);
    void onMediaDatagram(const P2PHeader& h, const std::uint8_t* payload);
    void sendRxReport();

    void sendProbe(const Candidate& target);
    void sendProbePacket(P2PPacketType type, std::uint32_t id, const Candidate& to);
    void sendRelayHello();
    void sendTo(const std::uint8_t* data, std::size_t length, const Candidate& to);
    Candidate pathCopy() const;
    Candidate relayCopy() const;
    void setState(P2PState s);
    void log(const QString& line) const;

    std::atomic<bool> stopFlag{false};
    std::atomic<int> socketFd{-1};
    std::uint16_t localPort = 0;
    std::thread thread;

    // Written by the transport's thread before the first payload goes out.
    std::vector<Candidate> localCandidates;
    Candidate reflexiveCandidate;

    mutable std::mutex candidatesMutex;
    std::vector<Candidate> remoteCandidates;

    mutable std::mutex pathMutex;
    Candidate activePath;
    // Endpoints of the peer that answered a probe sent to them, the oldest
    // dropped first; guarded by pathMutex.
    std::vector<Candidate> verifiedPeers;
    static constexpr std::size_t kMaxVerifiedPeers = 8;

    std::atomic<bool> candidatesSent{false};
    std::atomic<std::int64_t> lastResendMs{0};
    std::atomic<std::int64_t> lastRecvMs{0};

    // Only the transport's thread.
    std::int64_t lastUpgradeMs = 0;
    int upgradeAttempts = 0;
    std::int64_t lossHighSinceMs = 0;
    std::int64_t lastRelayHelloMs = 0;

    std::atomic<bool> relayEnabled{false};
    mutable std::mutex relayMutex;
    Candidate relayCandidate;
    QByteArray relayToken;

    P2PProbeTable probes;
    P2PProbeBackLimiter probeBacks;

    std::atomic<std::uint32_t> frameSeq{1};
    P2PReassembler assembly;              // with its own assemblyMutex
    P2PPacer pacer;                       // with its own pacingMutex
    std::int64_t lastRxReportSentMs = 0;  // only the transport's thread

    // Sends to the active path; the channel calls it holding its fileMutex.
    P2PFileChannel file{[this](const std::uint8_t* d, std::size_t n) {
        const Candidate path = pathCopy();
        if (path.valid)
            sendTo(d, n, path);
        return path.valid;
    }};

    std::mutex pendingMutex;
    QList<QJsonObject> pendingSignals;

    // Written by start() before the thread exists and on the thread afterwards.
    std::atomic<std::int64_t> probeStartNs{0};
};

}  // namespace vexora
