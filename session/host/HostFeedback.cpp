#include "session/host/HostFeedback.h"

#include "session/PeerNumber.h"

#include <algorithm>

namespace vexora {
namespace {

constexpr std::uint64_t kEncodedBeforeBoost = 9;
constexpr std::int64_t kMaxEchoAgeMs = 9999;

std::int32_t peerInt(const QJsonObject& o, const char* key) {
    return PeerNumber::toInt32(o.value(QLatin1String(key))).value_or(0);
}

}  // namespace

HostFeedback::HostFeedback(Hooks hooks) : hooks_(std::move(hooks)) {}

QString HostFeedback::qualityName(QualityMode mode) {
    switch (mode) {
        case QualityMode::Sharp:
            return QStringLiteral("高清优先");
        case QualityMode::Smooth:
            return QStringLiteral("流畅优先");
        case QualityMode::Balanced:
            return QStringLiteral("均衡");
        case QualityMode::Extreme:
            return QStringLiteral("极致");
    }
    return {};
}

void HostFeedback::onNack(std::uint32_t id) {
    // The same request over the link and over signalling counts once.
    if (id != 0) {
        if (std::find(recentNackIds_.begin(), recentNackIds_.end(), id) != recentNackIds_.end())
            return;
        recentNackIds_[recentNackPos_ % recentNackIds_.size()] = id;
        ++recentNackPos_;
    }
    if (hooks_.boostRedundancy && hooks_.encodedFrames &&
        hooks_.encodedFrames() > kEncodedBeforeBoost)
        hooks_.boostRedundancy();
    const std::int64_t now = hooks_.clock();
    if (!nackGranted_ || now >= windowEndMs()) {
        grant(now);
        return;
    }
    if (!deferred_ && hooks_.wakeAfter)
        hooks_.wakeAfter(windowEndMs() - now);
    deferred_ = true;
    deferredSinceMs_ = now;
}

void HostFeedback::grantDeferred() {
    if (!deferred_)
        return;
    const std::int64_t now = hooks_.clock();
    const std::int64_t left = windowEndMs() - now;
    if (left > 0) {
        // Woken early, or the granted keyframe left late: the window still holds.
        if (hooks_.wakeAfter)
            hooks_.wakeAfter(left);
        return;
    }
    deferred_ = false;
    // A keyframe that left after the request carries a whole picture past its loss.
    if (hooks_.lastKeyframeSentMs && hooks_.lastKeyframeSentMs() > deferredSinceMs_)
        return;
    hooks_.log(
        QStringLiteral("🔑 关键帧请求在 %1 ms 窗口内 → 窗口结束补发关键帧").arg(kNackKeyframeGapMs));
    grant(now);
}

std::int64_t HostFeedback::windowEndMs() const {
    // Until the granted keyframe leaves, the window counts from the grant.
    const std::int64_t left =
        hooks_.lastForcedKeyframeSentMs ? hooks_.lastForcedKeyframeSentMs() : 0;
    return std::max(lastNackKeyframeMs_, left) + kNackKeyframeGapMs;
}

void HostFeedback::grant(std::int64_t now) {
    nackGranted_ = true;
    lastNackKeyframeMs_ = now;
    deferred_ = false;
    if (hooks_.forceKeyframe)
        hooks_.forceKeyframe();
}

void HostFeedback::onLatPong(const QJsonObject& payload) {
    // "t" is this host's own steady clock from its "lat_ping"; a stale or foreign
    // echo (or a number no clock can show) is ignored.
    const auto t = PeerNumber::positiveStamp(payload.value(QLatin1String("t")));
    const std::int64_t now = hooks_.clock();
    if (!t || now < 1 || *t > std::uint64_t(now))
        return;
    const std::int64_t rtt = now - std::int64_t(*t);
    // A late answer is no sample, but its ping is out no more.
    relayProbe_.returned(std::int64_t(*t));
    if (rtt > kMaxEchoAgeMs)
        return;
    relayRttMs.store(int(rtt));
    relayRttAtMs.store(now);
    relayProbe_.answered(now);
}

void HostFeedback::onQualityMode(int mode) {
    const int m = mode == 1 || mode == 3 || mode == 4 ? mode : 2;
    hostQualityMode.store(m);
    qualityChanged.store(true);
    hooks_.log(QStringLiteral("🎛 画质偏好 → ") + qualityName(QualityMode(m)));
}

void HostFeedback::onViewSize(int w, int h) {
    const int cw = std::clamp(w, 0, kMaxViewSide);
    const int ch = std::clamp(h, 0, kMaxViewSide);
    const std::uint32_t limit = (std::uint32_t(cw) << 16) | std::uint32_t(ch);
    viewSizeLimit.store(limit);
    if (hooks_.viewSizeLimit)
        hooks_.viewSizeLimit(limit);
    if (w > 0)
        hooks_.log(QStringLiteral("🖼 控制端显示区域 %1×%2 → 输出不超过该尺寸")
                       .arg(cw)
                       .arg(ch));
    else
        hooks_.log(QStringLiteral("🖼 控制端 1:1/放大显示 → 输出不限尺寸"));
}

void HostFeedback::onLatReport(const QJsonObject& payload) {
    hooks_.log(QStringLiteral("⏱ 控制端实测 操作→画面 平均 %1ms 最大 %2ms（%3 样本）")
                   .arg(peerInt(payload, "avg"))
                   .arg(peerInt(payload, "max"))
                   .arg(peerInt(payload, "n")));
}

}  // namespace vexora
