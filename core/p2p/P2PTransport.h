#pragma once

#include "core/p2p/HostResolver.h"
#include "core/p2p/P2PCandidate.h"
#include "core/p2p/P2PFileChannel.h"
#include "core/p2p/P2PSocket.h"
#include "core/p2p/P2PState.h"
#include "core/p2p/P2PTransportMedia.h"
#include "core/p2p/P2PTransportPath.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <netinet/in.h>

namespace vexora {

// One UDP path between two processes: gathers host and STUN candidates, hands
// them to the owner (who carries them over signalling), probes the peer's
// candidates, adopts an endpoint that answers a probe of ours, falls back to
// the server's UDP relay and moves from it to a direct endpoint when one
// answers later, and supervises the connected path. Over the active path it
// carries fragmented media, control and aux messages, receive reports and, one
// at a time, a file. Path selection lives in P2PTransportPath, media delivery
// in P2PTransportMedia, the file channel in P2PFileChannel.
//
// Threads: the owner's thread calls start(), stop(), onSignal() and setRelay();
// the transport's own thread runs the run loop, the STUN query and the datagram
// dispatch, and calls the callbacks (except the few named at each operation).
// Callbacks must not call stop() or destroy the transport; owners queue each
// report to their own thread. Each mutex guards only its own table and no two
// are held together, except the file channel's before the path's.
class P2PTransport {
public:
    using Candidate = P2PCandidate;
    using StunServer = HostResolver::Endpoint;
    using SignalCallback = std::function<void(const QString& kind, const QJsonObject& payload)>;
    using LogCallback = std::function<void(const QString& line)>;
    using StateCallback = std::function<void(P2PState state)>;
    using FrameCallback = P2PTransportMedia::FrameCallback;
    using FrameLostCallback = P2PTransportMedia::FrameLostCallback;
    using KeyframeRequestCallback = P2PTransportMedia::KeyframeRequestCallback;

    static constexpr int kConnectTimeoutMs = 30000;
    static constexpr int kSilenceMs = P2PTransportPath::kSilenceMs;
    static constexpr int kLossLimitPermille = 900;
    static constexpr int kLossStretchMs = 3000;
    static constexpr int kResendMinGapMs = 3000;
    static constexpr int kBoostMs = P2PTransportMedia::kBoostMs;

    P2PTransport();
    ~P2PTransport();
    P2PTransport(const P2PTransport&) = delete;
    P2PTransport& operator=(const P2PTransport&) = delete;

    // Set by the owner before start() and left alone afterwards.
    void setChannelKind(const QString& kind) { channelKind_ = kind; }
    // Servers of the STUN query; empty: no query, host candidates only.
    void setStunServers(std::vector<StunServer> servers) { stunServers_ = std::move(servers); }
    void setSignalCallback(SignalCallback cb) { signalCallback_ = std::move(cb); }
    void setLogCallback(LogCallback cb) { logCallback_ = std::move(cb); }
    // Every state assignment, repeated values included.
    void setStateCallback(StateCallback cb) { stateCallback_ = std::move(cb); }
    // A complete message of type 2, 3 or 9; `data` is valid only during the call.
    void setFrameCallback(FrameCallback cb) { media_.setFrameCallback(std::move(cb)); }
    // Incomplete messages were dropped; true when one of them was (or may have
    // been) an H.264 media frame.
    void setFrameLostCallback(FrameLostCallback cb) { media_.setFrameLostCallback(std::move(cb)); }
    void setKeyframeRequestCallback(KeyframeRequestCallback cb) {
        media_.setKeyframeRequestCallback(std::move(cb));
    }

    // Opens the socket and starts the thread. False when not Idle or Stopped,
    // or when the socket cannot be set up (then Failed). `initiator` has no effect.
    bool start(bool initiator);
    // Stops and joins the thread (within about 100 ms, also during a STUN name
    // look-up), closes the socket and resets the link state; nothing while Idle.
    void stop();
    // A peer payload of kind `kind`; queued while Idle, handled at once otherwise.
    void onSignal(const QString& kind, const QJsonObject& payload);
    // The UDP relay of the server; `host` is a dotted quad or a name, looked up
    // on a worker while the link starts without the relay (see P2PTransportPath).
    void setRelay(const QString& host, quint16 port, const QByteArray& token);
    // The own candidate payload through the signal callback.
    void sendCandidates(bool askResend);

    bool isViaRelay() const { return path_.isViaRelay(); }
    bool isLanPath() const { return path_.isLanPath(); }
    QString activePathString() const { return path_.activePathString(); }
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
    void boostRedundancy() { media_.boostRedundancy(); }

    // The reliable file channel, one transfer at a time (see P2PFileChannel).
    // False while a transfer runs or for a size of more than 2^32 packets.
    bool sendFile(std::uint64_t size, P2PFileChannel::Read read, P2PFileChannel::Progress progress,
                  P2PFileChannel::Done done);
    bool recvFile(std::uint64_t size, P2PFileChannel::Write write,
                  P2PFileChannel::Progress progress, P2PFileChannel::Done done);
    void cancelFile() { file_.cancel(); }

    // The five public servers that the STUN query asks by default.
    static std::vector<StunServer> defaultStunServers();

    // Read by the owners from any thread.
    P2PState state() const { return state_.load(); }
    // The port the socket is bound to; 0 before start().
    std::uint16_t boundPort() const { return socket_.port(); }
    int rttMs() const { return path_.rttMs(); }
    int peerLossPermille() const { return media_.peerLossPermille(); }
    std::int64_t lastRxReportMs() const { return media_.lastRxReportMs(); }
    bool peerFec() const { return media_.peerFec(); }
    bool peerOpus() const { return media_.peerOpus(); }
    bool peerKey1() const { return media_.peerKey1(); }
    int duplication() const { return media_.duplication(); }
    std::int64_t redundancyUntilMs() const { return media_.redundancyUntilMs(); }
    int parityGroup() const { return media_.parityGroup(); }
    int pacingBps() const { return media_.pacingBps(); }
    // Bit/s for the media fragments; 0 or less: no pacing. Any thread, any time.
    void setPacingBps(int bps) { media_.setPacingBps(bps); }

private:
    void runLoop();
    void turn(std::int64_t& lastPassMs);
    void supervise(std::int64_t nowMs);
    void handlePeerPayload(const QJsonObject& payload);
    void dispatch(const std::uint8_t* data, std::size_t length, const sockaddr_in& from);
    bool sendMessage(std::uint8_t type, const std::uint8_t* data, std::size_t len);
    void setState(P2PState s);
    void log(const QString& line) const;

    QString channelKind_ = QStringLiteral("ice");
    std::vector<StunServer> stunServers_ = defaultStunServers();
    SignalCallback signalCallback_;
    LogCallback logCallback_;
    StateCallback stateCallback_;

    std::atomic<P2PState> state_{P2PState::Idle};
    std::atomic<bool> stopFlag_{false};
    P2PSocket socket_;
    std::thread thread_;

    // Written by the transport's thread: the host candidates before the first
    // payload goes out, the reflexive one later under ownCandidatesMutex_ (a
    // resend may build a payload on the owner's thread meanwhile).
    std::vector<Candidate> localCandidates_;
    std::mutex ownCandidatesMutex_;
    Candidate reflexiveCandidate_;
    std::atomic<bool> candidatesSent_{false};
    std::atomic<std::int64_t> lastResendMs_{0};

    std::mutex pendingMutex_;
    QList<QJsonObject> pendingSignals_;

    // Written by start() before the thread exists and on the thread afterwards.
    std::atomic<std::int64_t> probeStartNs_{0};
    std::int64_t lossHighSinceMs_ = 0;  // only the transport's thread

    P2PTransportPath path_;
    P2PTransportMedia media_;
    // Sends to the active path; the channel calls it holding its own mutex.
    P2PFileChannel file_{[this](const std::uint8_t* d, std::size_t n) {
                             const Candidate path = path_.activePath();
                             if (path.valid)
                                 socket_.sendTo(d, n, path);
                             return path.valid;
                         },
                         [this](const std::uint8_t* const* d, const std::size_t* n,
                                std::size_t count) {
                             const Candidate path = path_.activePath();
                             if (path.valid)
                                 socket_.sendMany(d, n, count, path);
                             return path.valid;
                         }};
    // Only the transport's thread reads into it.
    std::unique_ptr<P2PSocket::Batch> receiveBatch_;
};

}  // namespace vexora
