#pragma once

#include "core/p2p/P2PState.h"
#include "session/EchoStamp.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace vexora {

class P2PTransport;

// The session window's peer-to-peer link: owns its transport and turns the
// transport's callbacks, which run on the transport's thread, into queued
// calls on the window's (GUI) thread. Every queued call has the window as its
// context, so one still queued when the window is deleted is dropped.
//
// Threads: the GUI thread makes, starts, stops and feeds the link; the
// transport's thread touches only the atomics below and posts queued calls.
// Complete media frames (any type but 3 and 9) go to the window's slot
// "onP2PFrame(QByteArray)", invoked by name.
class PeerLink {
public:
    // Each runs on the GUI thread.
    struct Handlers {
        std::function<void(const QString& kind, const QJsonObject& payload)> signal;
        std::function<void(const QString& line)> log;
        std::function<void()> videoLost;
        std::function<void(std::uint32_t id)> keyframeRequest;
        std::function<void(QJsonObject input)> input;
        std::function<void(int cursorId, bool hidden)> cursorShape;
    };

    PeerLink(QObject* window, Handlers handlers);
    // Stops the transport and joins its thread first: no callback runs afterwards.
    ~PeerLink();
    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;

    bool start();
    void stop();
    // The transport takes only its own kind ("ice").
    void forwardSignal(const QString& kind, const QJsonObject& payload);
    void setRelay(const QString& host, quint16 port, const QByteArray& token);

    P2PState state() const;
    bool isViaRelay() const;
    // The peer announced "opus" among its features; any thread.
    bool peerOpus() const;
    quint16 boundPort() const;
    // What the statistics tick reads and sets; any thread.
    int rttMs() const;  // -1: unknown
    int peerLossPermille() const;
    std::int64_t redundancyUntilMs() const;  // steady ms
    bool isLanPath() const;
    int pacingBps() const;
    void setPacingBps(std::int64_t bps);  // 0: no pacing

    // Any thread; false unless connected.
    bool sendMedia(const QByteArray& data);
    bool sendControl(const QByteArray& data);
    bool sendAux(const QByteArray& data);
    // Key-frame request id (never 0); sent only when connected and the peer
    // announced support.
    bool sendKeyframeRequest(std::uint32_t id);
    // Stronger duplication and parity for a while (the viewer lost a frame).
    void boostRedundancy();

    // Stamp of the last input message over the link and when it arrived
    // (steady ms); the host's capture thread takes it for the next frame.
    EchoStamp& echoStamp() { return echo_; }
    std::uint64_t echoTs() const { return echo_.stamp(); }
    std::int64_t echoArrivalMs() const { return echo_.arrivalMs(); }
    // Video frames handed to the window and not taken yet.
    int pendingVideoFrames() const { return pendingVideoFrames_.load(); }
    // Returns the count before the decrement: above 1, newer frames wait.
    int videoFrameTaken() { return pendingVideoFrames_.fetch_sub(1); }

private:
    void install();
    // Transport thread.
    void onFrame(std::uint8_t type, const std::uint8_t* data, std::size_t len);
    void onInputMessage(const std::uint8_t* data, std::size_t len);
    void post(std::function<void()> call) const;

    // Outlives the transport's thread: the window destroys the link first.
    QObject* const window_;
    Handlers handlers_;
    EchoStamp echo_;
    std::atomic<int> pendingVideoFrames_{0};
    std::unique_ptr<P2PTransport> transport_;  // last: stopped before the rest goes
};

}  // namespace vexora
