#pragma once

#include "core/p2p/P2PFragmenter.h"
#include "core/p2p/P2PHeader.h"
#include "core/p2p/P2PPacer.h"
#include "core/p2p/P2PReassembler.h"
#include "core/p2p/P2PSocket.h"
#include "core/p2p/P2PTransportPath.h"

#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace vexora {

// The media half of a P2PTransport: sends Media, Control and Aux messages over
// the active path (whole copies for a peer without "fec", XOR parity for one
// with it, optional pacing, more of both while boosted), puts received ones
// back together, exchanges receive reports and keyframe requests, and keeps
// the peer's announced features.
//
// Threads: the send operations run on any caller's thread (capture, audio,
// GUI) and share only the copied path, the atomics and the pacer; the
// datagram handlers and the reports run on the transport's thread, and the
// callbacks there after the reassembler's mutex has been released. The
// callbacks are set before the transport starts.
class P2PTransportMedia {
public:
    using FrameCallback =
        std::function<void(std::uint8_t type, const std::uint8_t* data, std::size_t len)>;
    using FrameLostCallback = std::function<void(bool videoLost)>;
    using KeyframeRequestCallback = std::function<void(std::uint32_t id)>;

    static constexpr int kBoostMs = 30000;

    P2PTransportMedia(const P2PSocket& socket, const P2PTransportPath& path);
    P2PTransportMedia(const P2PTransportMedia&) = delete;
    P2PTransportMedia& operator=(const P2PTransportMedia&) = delete;

    void setFrameCallback(FrameCallback cb) { frameCallback_ = std::move(cb); }
    void setFrameLostCallback(FrameLostCallback cb) { frameLostCallback_ = std::move(cb); }
    void setKeyframeRequestCallback(KeyframeRequestCallback cb) {
        keyframeRequestCallback_ = std::move(cb);
    }

    // The peer's "feat" text; features are only ever added.
    void notePeerFeatures(const QString& feat);

    // One message of type 2, 3 or 9 under the next message id; nothing goes
    // out without a path or a socket, or when it has too many fragments.
    void send(std::uint8_t type, const std::uint8_t* data, std::size_t len);
    // Twice, back to back; false without a path.
    bool sendKeyframeRequest(std::uint32_t id);
    void boostRedundancy();

    // The transport's thread.
    void onDatagram(const P2PHeader& h, const std::uint8_t* payload);  // types 2, 3, 6, 9
    void onRxReport(const P2PHeader& h, const std::uint8_t* payload);
    void onKeyframeRequest(std::uint32_t id);
    // The first report is due 500 ms after `nowMs`.
    void restartReportClock(std::int64_t nowMs) { lastRxReportSentMs_ = nowMs; }
    // A report to a "fec" peer when the last one is more than 499 ms old.
    void reportIfDue(std::int64_t nowMs);
    // At a stop: partial messages, reports and their counters go.
    void clear();

    bool peerFec() const { return peerFec_.load(); }
    bool peerOpus() const { return peerOpus_.load(); }
    bool peerKey1() const { return peerKey1_.load(); }
    int duplication() const { return duplication_.load(); }
    std::int64_t redundancyUntilMs() const { return redundancyUntilMs_.load(); }
    int parityGroup() const { return parityGroup_.load(); }
    int pacingBps() const { return pacingBps_.load(); }
    void setPacingBps(int bps) { pacingBps_ = bps; }
    int peerLossPermille() const { return peerLossPermille_.load(); }
    std::int64_t lastRxReportMs() const { return lastRxReportMs_.load(); }

private:
    P2PFragmenter::Plan planFor(std::uint8_t type, std::size_t count);
    void sendRxReport(std::int64_t nowMs);

    const P2PSocket& socket_;
    const P2PTransportPath& path_;

    std::atomic<bool> peerFec_{false};
    std::atomic<bool> peerOpus_{false};
    std::atomic<bool> peerKey1_{false};

    std::atomic<std::uint32_t> frameSeq_{1};
    // The boost comes from the GUI thread, the restore from a sending thread.
    std::atomic<int> duplication_{2};
    std::atomic<std::int64_t> redundancyUntilMs_{0};
    std::atomic<int> parityGroup_{16};
    std::atomic<int> pacingBps_{0};  // written by the owner
    P2PPacer pacer_;                 // with its own mutex

    P2PReassembler assembly_;  // with its own mutex
    std::atomic<int> peerLossPermille_{0};
    std::atomic<std::int64_t> lastRxReportMs_{0};
    std::int64_t lastRxReportSentMs_ = 0;  // only the transport's thread

    FrameCallback frameCallback_;
    FrameLostCallback frameLostCallback_;
    KeyframeRequestCallback keyframeRequestCallback_;
};

}  // namespace vexora
