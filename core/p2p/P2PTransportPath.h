#pragma once

#include "core/p2p/HostLookup.h"
#include "core/p2p/P2PCandidate.h"
#include "core/p2p/P2PProbeBackLimiter.h"
#include "core/p2p/P2PProbeBudget.h"
#include "core/p2p/P2PProbeTable.h"
#include "core/p2p/P2PSocket.h"
#include "core/p2p/P2PState.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vexora {

// Where a P2PTransport sends and whom it hears: the peer's candidates, the
// probes and their answers, the active path, the peer's verified endpoints,
// the relay with its hello, and the move from the relay to a direct endpoint.
//
// A path is adopted only when its endpoint answered a probe sent to it. The
// first endpoint that answers keeps the path; only a move from the relay to a
// direct endpoint replaces it, or, once the held path has gone silent and the
// link is no longer connected, the first endpoint that answers then. Data
// count when they come from the path, from an endpoint of the peer's
// candidates that answered a probe sent to it (a host with several addresses
// sends from the one its peer adopted, which need not be the one adopted
// here), or from the relay; only traffic from the path keeps the path alive.
// Probes from anywhere are answered, but the probes they draw back are bounded
// per sender, and an unknown sender becomes a candidate only once it answered.
// The peer's candidates are bounded (kMaxRemoteCandidates, as other ICE stacks
// keep a few dozen; later ones are ignored), and so are all probes together
// (P2PProbeBudget).
//
// Threads: the transport's thread runs the passes and the datagram handlers;
// the owner's thread calls setRelay(), reset() and clear(); any thread reads
// the path. Mutexes, none held together: `candidatesMutex_` (the peer's
// candidates), `pathMutex_` (path and verified endpoints), `relayMutex_`
// (relay endpoint, token and the relay's look-up); the probe table and the
// limiter have their own.
class P2PTransportPath {
public:
    // What the path needs of its transport. All run on the calling thread.
    struct Hooks {
        std::function<void(const QString& line)> log;
        std::function<P2PState()> state;
        std::function<void(P2PState)> setState;
        std::function<void(bool askResend)> sendCandidates;
    };

    static constexpr int kSilenceMs = 2500;
    static constexpr std::size_t kMaxVerifiedPeers = 8;
    static constexpr std::size_t kMaxRemoteCandidates = 32;
    // A relay name not resolved by then is left out: the resolver's own
    // time-outs against a name server that drops queries run far longer.
    static constexpr int kRelayLookupLimitMs = 8000;

    P2PTransportPath(const P2PSocket& socket, Hooks hooks);
    P2PTransportPath(const P2PTransportPath&) = delete;
    P2PTransportPath& operator=(const P2PTransportPath&) = delete;

    // `host` is a dotted quad, taken at once, or a name, looked up on a worker
    // while the caller goes on: the relay joins at the first pass after its
    // address is known, or is left out with a log line when the name does not
    // resolve within kRelayLookupLimitMs. Meanwhile the relay set before, if
    // any, stays. A later call replaces a look-up still running, whose
    // answer then counts for nothing.
    void setRelay(const QString& host, quint16 port, const QByteArray& token);
    // Before a start: no path, nothing verified, no upgrade attempts.
    void reset();
    // At a stop: the peer's candidates, probes, round-trip time and liveness go.
    void clear();

    // The peer's announced candidates; known ones are not added twice, and
    // none beyond kMaxRemoteCandidates.
    void addRemoteCandidates(const std::vector<P2PCandidate>& candidates);

    P2PCandidate activePath() const;
    bool isViaRelay() const;
    bool isLanPath() const;
    QString activePathString() const;
    // Of the last answered probe on the path; -1 when not measured.
    int rttMs() const { return rttMs_.load(); }
    // Arrival of the last datagram from the path; 0 until the first.
    std::int64_t lastRecvMs() const { return lastRecvMs_.load(); }

    // The transport's thread.
    void onInboundProbe(std::uint32_t probeId, const P2PCandidate& sender);
    void onProbeReply(std::uint32_t probeId, const P2PCandidate& sender);
    // Whether data from `sender` count; data from the path also keep it alive,
    // and the peer's own unverified candidate is probed so that it can count.
    bool acceptsData(const P2PCandidate& sender);
    void probingPass(std::int64_t elapsedMs);
    void connectedPass();
    // The relay hello goes out again as soon as the passes allow.
    void restartPasses() { lastRelayHelloMs_ = 0; }
    // The relay whose name was being looked up joins once resolved, or is
    // given up; each pass runs it first.
    void takeRelayLookup();

private:
    void sendProbe(const P2PCandidate& target);
    void sendProbePacket(std::uint8_t type, std::uint32_t id, const P2PCandidate& to);
    void sendRelayHello();
    void adoptRelay(const P2PCandidate& relay, const QByteArray& token);
    P2PCandidate relayCopy() const;
    std::vector<P2PCandidate> remoteCopy() const;
    bool isRemoteCandidate(const P2PCandidate& c) const;
    bool isVerified(const P2PCandidate& c) const;
    // `target` answered a probe sent to it; the path joins the peer's candidates.
    void noteVerified(const P2PCandidate& target, bool isPath);
    void log(const QString& line) const;

    const P2PSocket& socket_;
    const Hooks hooks_;

    mutable std::mutex candidatesMutex_;
    std::vector<P2PCandidate> remoteCandidates_;

    mutable std::mutex pathMutex_;
    P2PCandidate activePath_;
    std::vector<P2PCandidate> verifiedPeers_;  // oldest first

    std::atomic<bool> relayEnabled_{false};
    mutable std::mutex relayMutex_;
    P2PCandidate relayCandidate_;
    QByteArray relayToken_;
    struct RelayLookup {
        std::shared_ptr<const HostLookup> lookup;
        QString host;
        QByteArray token;
        std::int64_t startedMs = 0;
    };
    std::optional<RelayLookup> relayLookup_;

    P2PProbeTable probes_;
    P2PProbeBackLimiter probeBacks_;
    P2PProbeBudget probeBudget_;

    std::atomic<int> rttMs_{-1};
    std::atomic<std::int64_t> lastRecvMs_{0};

    // Only the transport's thread (and reset() before it exists).
    std::int64_t lastUpgradeMs_ = 0;
    int upgradeAttempts_ = 0;
    std::int64_t lastRelayHelloMs_ = 0;
};

}  // namespace vexora
