/*
 * Turns each captured frame into an H.264 access unit and passes it on, all on the capture thread.
 * onFrame checks the frame and picks the output size. It (re)makes the encoder at that size and
 * asks EncodeDecision whether to skip and at what bitrate. It then encodes (scaling first when
 * sizes differ), embeds the echo stamp and frame sequence, and calls deliver. deliver tries the
 * direct link and always hands a Relayed record to the relay hook for the GUI thread. The atomics
 * it reads (targetKbps, forceKeyframe, viewSizeLimit, hostInfoCountdown) are written elsewhere,
 * and those it writes are read elsewhere. A keyframe request that does not end in a delivered
 * keyframe is put back into forceKeyframe, so the next frame asks again.
 */
#include "session/host/HostPipeline.h"

#include "core/SteadyClock.h"
#include "media/capture/CapturedFrame.h"
#include "media/codec/H264Encoder.h"
#include "media/codec/H264Sei.h"
#include "session/MediaFrame.h"
#include "session/host/FrameScaler.h"

#include <algorithm>
#include <utility>

namespace vexora {
namespace {

// An encoded frame whose primary peer id has any other length counts as not delivered.
constexpr int kPeerIdLength = 9;
// Input at least this old no longer shortens the capture interval.
constexpr std::int64_t kRecentInputMs = 600;

}  // namespace

HostPipeline::HostPipeline(Hooks hooks, std::unique_ptr<H264Encoder> encoder, int width, int height,
                           int kbps)
    : hooks_(std::move(hooks)),
      encoder_(std::move(encoder)),
      encoderWidth_(width),
      encoderHeight_(height) {
    // Both rates start equal, so the first decision calls setBitrate only if it picks a different
    // rate.
    targetKbps = kbps;
    appliedKbps = kbps;
    hasEncoder = encoder_ != nullptr;
    // With an encoder passed in, ensureEncoderSize keeps it as long as frames come out at
    // width×height. With null, the first frame makes one through the hook.
    encoderMade_ = encoder_ != nullptr;
}

HostPipeline::~HostPipeline() = default;

// Returns whether an encoder for ow×oh exists. It makes a new one when the output size changed or
// none was ever made. fw×fh is the capture size, used only in the log line.
bool HostPipeline::ensureEncoderSize(int ow, int oh, int fw, int fh) {
    // A size whose encoder could not be made stays without one until the size
    // changes again: the screen may come back to a size the encoder takes.
    if (encoderMade_ && ow == encoderWidth_ && oh == encoderHeight_)
        return encoder_ != nullptr;
    // first is true only when no encoder was handed in and none was tried yet. It picks the
    // first-failure message and keeps the first success out of the log.
    const bool first = !encoderMade_;
    encoderMade_ = true;
    // The old encoder is released before the factory runs, and hasEncoder reads false to other
    // threads in between.
    encoder_.reset();
    hasEncoder = false;
    encoder_ = hooks_.makeEncoder(ow, oh, appliedKbps.load());
    // A new encoder starts from a fresh decision, and a refusal is logged again for it.
    decision_.reset();
    lastRefusal_ = Refusal::None;
    encoderWidth_ = ow;
    encoderHeight_ = oh;
    if (!encoder_) {
        hooks_.log(first ? QStringLiteral("⚠ H.264 编码器初始化失败，不推送画面")
                         : QStringLiteral("⚠ 分辨率变化后编码器重建失败"));
        return false;
    }
    hasEncoder = true;
    if (first)
        return true;
    hooks_.log(QStringLiteral("🖥 输出分辨率 → %1×%2(采集 %3×%4)")
                   .arg(ow)
                   .arg(oh)
                   .arg(fw)
                   .arg(fh));
    return true;
}

// A compare-and-swap loop takes one off per captured frame while the GUI thread may store a new
// count. Example: a monitor switch stores 2; frame one leaves 1; frame two leaves 0, then -1, and
// hostInfoDue runs once. Zero or less does nothing.
void HostPipeline::countDownHostInfo() {
    int n = hostInfoCountdown.load();
    while (n > 0) {
        if (hostInfoCountdown.compare_exchange_weak(n, n - 1)) {
            if (n == 1) {
                hostInfoCountdown = -1;
                if (hooks_.hostInfoDue)
                    hooks_.hostInfoDue();
            }
            return;
        }
    }
}

// The interval is left as is when there is no input yet, the input is 600 ms old or more, or the
// interval lies outside 17..40 ms. Otherwise the smoothed encode cost caps it. Example: i=33,
// input 200 ms ago: e=12 gives 22, e=8 gives 16, e=25 keeps 33.
int HostPipeline::captureInterval(int i, std::int64_t now, std::int64_t lastInput, int e) {
    if (lastInput == 0 || now - lastInput >= kRecentInputMs || i < 17 || i > 40)
        return i;
    if (e <= 9)
        return std::min(i, 16);
    if (e <= 13)
        return std::min(i, 22);
    if (e <= 20)
        return std::min(i, 33);
    return i;
}

void HostPipeline::onFrame(CapturedFrame& f) {
    const std::int64_t now = hooks_.clock();
    // The count and capture size are recorded before any check, so even dropped frames show in
    // them and advance the countdown.
    ++stats.captured;
    captureWidth = f.width;
    captureHeight = f.height;
    countDownHostInfo();
    // A frame without an encoder (a failed re-creation) goes nowhere.
    if (f.width <= 0 || f.height <= 0 || f.data.size() < size_t(f.height) * size_t(f.stride)) {
        // A frame with no pixels, or a buffer shorter than height×stride bytes, stops here before
        // scaling or encoding reads it.
        ++stats.dropped;
        return;
    }
    const FrameScaler::Size out = FrameScaler::outputSize(f.width, f.height, viewSizeLimit);
    if (!ensureEncoderSize(out.width, out.height, f.width, f.height)) {
        ++stats.dropped;
        return;
    }
    // The interval comes from the encodeMs of earlier frames, so it takes effect on the next
    // capture.
    if (hooks_.setCaptureInterval)
        hooks_.setCaptureInterval(captureInterval(
            frameIntervalMs, now, hooks_.lastInputMs ? hooks_.lastInputMs() : 0, encodeMs));
    EncodeDecision::Input in;
    in.nowMs = now;
    in.bytes = f.data.data();
    in.length = f.data.size();
    // exchange clears the request. If this frame does not become a delivered keyframe,
    // notDelivered or the branch at the end sets it back.
    in.force = forceKeyframe.exchange(false);
    in.targetKbps = targetKbps;
    in.p2pConnected = hooks_.p2pConnected();
    in.anySent = sentCount_ > 0;
    const EncodeDecision::Outcome o = decision_.decide(in);
    // A skipped frame still runs the pointer forwarding.
    if (o.skip) {
        ++stats.skipped;
        cursorUpdate();
        return;
    }
    if (o.kbps != appliedKbps) {
        encoder_->setBitrate(o.kbps);
        appliedKbps = o.kbps;
    }
    if (o.keyframe)
        encoder_->forceKeyFrame();
    cursorUpdate();
    std::vector<std::uint8_t> au;
    bool keyFrame = false;
    if (!encode(f, out.width, out.height, au, &keyFrame)) {
        notDelivered(in.force);
        return;
    }
    // The wrong-length message is logged only while nothing has been sent yet.
    const QString peer = hooks_.primaryPeer();
    if (peer.size() != kPeerIdLength) {
        if (sentCount_ == 0)
            hooks_.log(QStringLiteral("⚠ peer_id 长度 %1 ≠ 9，frame 无法发出").arg(peer.size()));
        notDelivered(in.force);
        return;
    }
    // A frame that gets through clears the refusal, so a later encoder failure is logged again.
    lastRefusal_ = Refusal::None;
    if (++sentCount_ == 1)
        hooks_.log(QStringLiteral("✅ 首帧已发 (%1 bytes NAL)").arg(au.size()));
    // The echo is taken only for a frame that goes on to deliver, so a dropped frame does not
    // consume it.
    if (hooks_.takeEcho) {
        if (const auto echo = hooks_.takeEcho(now))
            embedEchoTs(au, *echo);
    }
    embedFrameSeq(au, ++frameSeq_);
    ++encodedFrames;
    deliver(MediaFrame::video(au.data(), au.size(), std::uint32_t(out.width),
                              std::uint32_t(out.height)));
    // The decision keeps this frame's pixels as its reference, so f.data must not be relied on
    // after this call.
    decision_.delivered(now, o, keyFrame, f.data);
    ++stats.sent;
    if (keyFrame) {
        // The clock is read again after deliver, so the stamp marks the hand-off, not the capture
        // time.
        const std::int64_t sentMs = hooks_.clock();
        lastKeyframeSentMs = sentMs;
        if (in.force)
            lastForcedKeyframeSentMs = sentMs;
    } else if (in.force) {
        forceKeyframe = true;  // the encoder did not honour it; the next frame asks again
    }
}

void HostPipeline::notDelivered(bool forced) {
    decision_.dropped();
    ++stats.dropped;
    if (forced)
        forceKeyframe = true;
}

void HostPipeline::cursorUpdate() {
    if (hooks_.cursorUpdate)
        hooks_.cursorUpdate();
}

bool HostPipeline::encode(const CapturedFrame& f, int ow, int oh, std::vector<std::uint8_t>& au,
                          bool* keyFrame) {
    const std::uint8_t* src = f.data.data();
    int stride = f.stride;
    // The frame's cost that sets the capture interval counts the scaling too.
    const std::int64_t start = steadyNs();
    std::int64_t t0 = start;
    if (ow != f.width || oh != f.height) {
        FrameScaler::scale(f.data.data(), f.width, f.height, f.stride, ow, oh, scaled_);
        src = scaled_.data();
        // The scaled picture is packed at 4 bytes per pixel, so the stride becomes ow*4.
        stride = ow * 4;
        const std::int64_t t1 = steadyNs();
        stats.scaleUs += std::uint64_t((t1 - t0) / 1000);
        t0 = t1;
    }
    EncodedFrame out;
    if (!encoder_->encode(src, stride, out)) {
        refused(Refusal::Failed, ow, oh);
        return false;
    }
    const std::int64_t end = steadyNs();
    stats.encodeUs += std::uint64_t((end - t0) / 1000);
    const int e = int((end - start) / 1000000);
    const int prev = encodeMs;
    // Weighted average with 0.3 on the new sample, in whole ms. Example: prev 10, e 20 gives
    // (60+70)/10 = 13. A prev of 0 takes e as it is.
    encodeMs = prev == 0 ? e : (3 * e + 7 * prev) / 10;
    // The average is updated before this check, so empty units still feed it.
    if (out.data.empty()) {
        refused(Refusal::Empty, ow, oh);
        return false;
    }
    ++stats.encoded;
    *keyFrame = out.keyFrame;
    au = std::move(out.data);
    return true;
}

// A reason is logged only when it differs from the last one, so a run of the same refusal is
// logged once. An empty unit is logged only before the first frame was sent.
void HostPipeline::refused(Refusal why, int width, int height) {
    if (why == lastRefusal_)
        return;
    lastRefusal_ = why;
    if (why == Refusal::Failed && sentCount_ == 0)
        hooks_.log(QStringLiteral("⚠ 首帧编码失败 (encodeBgra returned false)"));
    else if (why == Refusal::Failed)
        // Pictures stop here; the viewer's stall warning shows it.
        hooks_.log(QStringLiteral("⚠ 编码失败 (encodeBgra returned false),%1×%2 画面暂停发送")
                       .arg(width)
                       .arg(height));
    else if (sentCount_ == 0)
        hooks_.log(QStringLiteral("⚠ 首帧编码输出空 NAL"));
    // An empty unit after the first frame is the rate control skipping one: normal.
}

// The link is tried only while connected. If it is not connected or sendMedia refuses, toPrimary
// asks the GUI thread to send the frame to the primary. r.first is true only for the frame that
// made sentCount_ 1.
void HostPipeline::deliver(QByteArray media) {
    const bool connected = hooks_.p2pConnected();
    Relayed r;
    r.first = sentCount_ == 1;
    r.p2pConnected = connected;
    r.toPrimary = !(connected && hooks_.sendMedia(media));
    r.media = std::move(media);
    // The GUI thread serves the relay: the primary when the link did not take
    // the frame, and every extra controller.
    hooks_.relay(std::move(r));
}

}  // namespace vexora
