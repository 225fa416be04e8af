#pragma once

#include "session/host/HostAdaptation.h"

#include <QJsonObject>
#include <QPointer>
#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>

namespace vexora {

class HostFeedback;
class HostPipeline;
class PeerLink;
class Signaling;
class ViewerMedia;

// The session window's once-a-second work. Host: the round trip to the primary
// (the link's, else the relay's from "lat_ping"), the adaptation of bitrate,
// capture interval and pacing, and its log lines. Viewer: a fresh decoder when
// the picture stalls, the latency report, the first-picture requests and the
// view size. Both: the figures of the statistics text.
//
// Threads: GUI thread only. The host's figures are on the shared steady clock
// (the link's and the relay probe's time stamps use it); the viewer's on the
// window's clock, which its media path uses too.
class StatsTick {
public:
    using Clock = std::function<std::int64_t()>;

    struct Env {
        Clock viewerClock;        // steady ms, the media path's clock
        Clock hostClock;          // steady ms, the link's clock
        QPointer<Signaling> sig;  // not owned; may be null, or go before this does
        std::function<PeerLink*()> link;
        std::function<QString()> peerId;
        // One "signal" to the peer (host: the primary) with the session's call id.
        std::function<void(const QString& kind, const QJsonObject& payload)> signal;
        std::function<void(const QString& line)> log;
        // Host.
        std::function<HostPipeline*()> pipeline;
        HostFeedback* feedback = nullptr;
        // Viewer.
        ViewerMedia* media = nullptr;
        std::function<void(const QString& text, int ms)> status;
        std::function<void()> requestKeyframe;
        std::function<void()> sendViewSize;
        std::function<QSize()> frameSize;  // the last picture's size
    };

    static constexpr std::int64_t kStallMs = 5000;
    static constexpr std::int64_t kLatReportMs = 5000;
    static constexpr int kMaxEmptyNacks = 15;

    explicit StatsTick(Env env);

    void hostTick();
    void viewerTick();

    int fps() const { return fps_; }
    int kbytesPerSecond() const { return kbytesPerSecond_; }
    int displayRttMs() const { return displayRttMs_; }
    // The toolbar's rich text, refreshed every tick.
    const QString& statsText() const { return statsText_; }
    int decoderResets() const { return decoderResets_; }
    int emptyNacks() const { return emptyNacks_; }
    const HostAdaptation& adaptation() const { return adaptation_; }

private:
    void takeSecond();
    HostAdaptation::Input gatherHost(PeerLink* link, const HostPipeline& pipeline);
    void applyHost(const HostAdaptation::Output& out, PeerLink* link, HostPipeline& pipeline);
    void resetStalledDecoder();
    void reportLatency();
    void askFirstPicture();
    void refreshText();

    Env env_;
    HostAdaptation adaptation_;
    int fps_ = 0;
    int kbytesPerSecond_ = 0;
    int displayRttMs_ = 0;
    QString statsText_;
    // Viewer: when the decoder was last replaced (kept apart from the last
    // decoded picture, which the stall checks measure from).
    std::int64_t decoderResetMs_ = 0;
    int decoderResets_ = 0;
    std::int64_t lastLatReportMs_ = 0;
    int emptyNacks_ = 0;
};

}  // namespace vexora
