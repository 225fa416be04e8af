#include "session/StatsTick.h"

#include "core/Signaling.h"
#include "session/PeerLink.h"
#include "session/host/HostFeedback.h"
#include "session/host/HostPipeline.h"
#include "session/viewer/StatsText.h"
#include "session/viewer/ViewerMedia.h"

#include <algorithm>

namespace vexora {
namespace {

constexpr int kPeerIdLength = 9;
constexpr int kResetStatusMs = 4000;

}  // namespace

StatsTick::StatsTick(Env env) : env_(std::move(env)), adaptation_(env_.hostClock) {}

void StatsTick::takeSecond() {
    if (!env_.media)
        return;
    const ViewerMedia::Second s = env_.media->takeSecond();
    fps_ = s.frames;
    kbytesPerSecond_ = int(s.bytes / 1024);
}

void StatsTick::hostTick() {
    takeSecond();
    PeerLink* link = env_.link ? env_.link() : nullptr;
    HostPipeline* pipeline = env_.pipeline ? env_.pipeline() : nullptr;
    if (pipeline && pipeline->hasEncoder && env_.feedback) {
        applyHost(adaptation_.tick(gatherHost(link, *pipeline)), link, *pipeline);
    } else if (link) {
        displayRttMs_ = std::max(0, link->rttMs());
    }
    refreshText();
}

HostAdaptation::Input StatsTick::gatherHost(PeerLink* link, const HostPipeline& pipeline) {
    using Path = HostAdaptation::Path;
    HostAdaptation::Input in;
    if (link && link->state() == P2PState::Connected) {
        in.rttMs = link->rttMs();
        in.path = in.rttMs >= 0 ? Path::Direct : Path::None;
    } else {
        const std::int64_t now = env_.hostClock();
        if (env_.sig && env_.peerId().size() == kPeerIdLength) {
            env_.signal(QStringLiteral("lat_ping"),
                        QJsonObject{{QStringLiteral("t"), qint64(now)}});
            env_.feedback->latPingSent(now);
        }
        const int relayRtt = HostAdaptation::relayRoundTrip(
            env_.feedback->relayRttMs.load(), env_.feedback->relayRttAtMs.load(),
            env_.feedback->oldestUnansweredPingMs(), now);
        if (relayRtt >= 0) {
            in.path = Path::Relay;
            in.rttMs = relayRtt;
        }
    }
    if (link) {
        in.peerLossPermille = link->peerLossPermille();
        in.redundancyUntilMs = link->redundancyUntilMs();
        in.lanPath = link->isLanPath();
    }
    in.hasTransport = link != nullptr;
    in.hasSignaling = env_.sig != nullptr;
    in.backlogBytes = env_.sig ? env_.sig->bytesToWrite() : 0;
    in.encodeMs = pipeline.encodeMs;
    in.qualityMode = env_.feedback->hostQualityMode;
    in.qualityChanged = env_.feedback->qualityChanged.exchange(false);
    return in;
}

void StatsTick::applyHost(const HostAdaptation::Output& out, PeerLink* link,
                          HostPipeline& pipeline) {
    pipeline.frameIntervalMs = out.intervalMs;
    if (out.publish)
        pipeline.targetKbps = out.kbps;
    if (out.setPacing && link)
        link->setPacingBps(out.pacingBps);
    displayRttMs_ = out.displayRttMs;
    for (const QString& line : out.log)
        env_.log(line);
}

void StatsTick::viewerTick() {
    takeSecond();
    resetStalledDecoder();
    if (env_.sendViewSize)
        env_.sendViewSize();
    reportLatency();
    askFirstPicture();
    PeerLink* link = env_.link ? env_.link() : nullptr;
    const int rttMs = link ? link->rttMs() : -1;
    displayRttMs_ = std::max(0, rttMs);
    // The frame judge's reorder window follows the link's round trip.
    env_.media->judge().setRoundTripMs(rttMs);
    refreshText();
}

void StatsTick::resetStalledDecoder() {
    const std::int64_t since = env_.media->msSinceLastFrame();
    if (since < 0)
        return;
    const std::int64_t now = env_.viewerClock();
    // Counted from the later of the last picture and the last reset, so a dead
    // stream gets one reset per 5 s while its age keeps growing.
    const std::int64_t from = std::max(now - since, decoderResetMs_);
    if (now - from <= kStallMs)
        return;
    if (env_.status)
        env_.status(QStringLiteral("⚠ 5 秒无新画面，重置解码器…"), kResetStatusMs);
    env_.media->resetDecoder();
    decoderResetMs_ = now;
    ++decoderResets_;
    if (env_.requestKeyframe)
        env_.requestKeyframe();
}

void StatsTick::reportLatency() {
    const std::int64_t now = env_.viewerClock();
    FrameJudge& judge = env_.media->judge();
    if (judge.latency().count <= 0 || now - lastLatReportMs_ < kLatReportMs || !env_.sig)
        return;
    lastLatReportMs_ = now;
    const FrameJudge::Latency l = judge.takeLatency();
    env_.signal(QStringLiteral("lat_report"),
                QJsonObject{{QStringLiteral("avg"), qint64(l.sumMs / l.count)},
                            {QStringLiteral("max"), l.maxMs},
                            {QStringLiteral("n"), l.count}});
}

void StatsTick::askFirstPicture() {
    // The host answers an empty request with a keyframe; a viewer that never
    // gets a picture stops asking after 15.
    // A picture still on its way through the decoding thread is not asked for again.
    if (env_.media->framesDecodedTotal() != 0 || env_.media->videoInFlight() ||
        emptyNacks_ >= kMaxEmptyNacks || !env_.sig || env_.peerId().isEmpty())
        return;
    ++emptyNacks_;
    env_.signal(QStringLiteral("nack"), QJsonObject{});
}

void StatsTick::refreshText() {
    StatsText::Figures f;
    const QSize size = env_.frameSize ? env_.frameSize() : QSize();
    f.frameWidth = size.width();
    f.frameHeight = size.height();
    f.fps = fps_;
    f.kbytesPerSecond = kbytesPerSecond_;
    f.displayRttMs = displayRttMs_;
    if (env_.media && env_.media->judge().latencySeen())
        f.latencyLastMs = env_.media->judge().latency().lastMs;
    PeerLink* link = env_.link ? env_.link() : nullptr;
    f.p2pConnected = link && link->state() == P2PState::Connected;
    f.viaRelay = link && link->isViaRelay();
    statsText_ = StatsText::format(f);
}

}  // namespace vexora
