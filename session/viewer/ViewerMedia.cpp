#include "session/viewer/ViewerMedia.h"

#include "core/SteadyClock.h"
#include "media/audio/AudioPlayer.h"
#include "media/codec/H264Decoder.h"
#include "media/codec/H264Sei.h"
#include "media/codec/OpusDecoderWrap.h"
#include "session/MediaFrame.h"

#include <utility>

namespace vexora {
namespace {

constexpr int kHeader = int(MediaFrame::kHeaderSize);
constexpr int kLoggedDecodeFailures = 4;
constexpr int kOpusBufferFrames = 5760;
// Writes to the player wait only while its queue (80 ms) is full. When they
// keep waiting, blocks come faster than they play: a relay backlog draining
// after a stall. Played, such a burst is heard seconds late, each write holding
// this thread for a block's time; so it is dropped until blocks come at their
// own pace (20 ms apart) again.
constexpr std::int64_t kWaitedMs = 5;
constexpr std::int64_t kBehindMs = 60;
constexpr std::int64_t kPacedGapMs = 15;

// Reported once per thread, as the viewer windows of one process share a log.
thread_local int decodeFailures = 0;
thread_local bool jpegReported = false;
thread_local bool opusReported = false;

}  // namespace

ViewerMedia::ViewerMedia(FrameJudge::Clock clock, Handlers handlers)
    : judge_(std::move(clock)), handlers_(std::move(handlers)) {
    decoder_ = H264Decoder::create();
    player_ = AudioPlayer::create();
    if (player_)
        player_->open(playerRate_, 1);
}

ViewerMedia::~ViewerMedia() = default;

void ViewerMedia::closePlayer() {
    if (player_)
        player_->close();
}

void ViewerMedia::openPlayer() {
    playerRate_ = 48000;
    if (!player_)
        return;
    player_->close();
    player_->open(playerRate_, 1);
}

std::int64_t ViewerMedia::msSinceLastFrame() const {
    return lastDecodedMs_ == 0 ? -1 : judge_.now() - lastDecodedMs_;
}

void ViewerMedia::resetDecoder() {
    decoder_.reset();
    decoder_ = H264Decoder::create();
}

ViewerMedia::Second ViewerMedia::takeSecond() {
    const Second s{framesThisSecond_, bytesThisSecond_};
    framesThisSecond_ = 0;
    bytesThisSecond_ = 0;
    return s;
}

void ViewerMedia::requestKeyframe() {
    const std::uint32_t id = judge_.requestKeyframe();
    if (id != 0 && handlers_.keyframeRequest)
        handlers_.keyframeRequest(id);
}

void ViewerMedia::handleMediaFrame(const std::uint8_t* data, int length, bool sizeOnly) {
    if (!data || length < kHeader)
        return;
    bytesThisSecond_ += length;
    ++stats_.received;
    switch (data[0]) {
        case 0x02:
            handleVideo(data, length, sizeOnly);
            break;
        case 0x01:
        case 0x03:
            if (!jpegReported) {
                jpegReported = true;
                handlers_.log(
                    QStringLiteral("⚠ 收到 JPEG 帧 (subtype 0x%1)，但 Linux 端尚未接 JPEG 解码")
                        .arg(int(data[0]), 2, 16, QLatin1Char('0')));
            }
            break;
        case 0x10:
        case 0x11:
            handleAudioFrame(data, length);
            break;
        default:
            break;
    }
}

void ViewerMedia::handleVideo(const std::uint8_t* data, int length, bool sizeOnly) {
    const std::uint8_t* payload = data + kHeader;
    const int payloadLength = length - kHeader;
    // A header without an access unit carries nothing to judge or decode.
    if (!decoder_ || payloadLength <= 0)
        return;
    const std::int64_t now = judge_.now();
    const bool isKey = isIdrFrame(payload, size_t(payloadLength));
    std::uint64_t seq = 0;
    const bool hasSeq = extractFrameSeq(payload, size_t(payloadLength), &seq);
    const FrameJudge::Verdict v = judge_.judge(hasSeq, seq, isKey, sizeOnly);
    if (v.drop) {
        ++stats_.stale;
        if (v.logStale)
            handlers_.log(
                QStringLiteral("🧩 丢弃迟到的旧视频帧 #%1(已显示到 #%2,累计 %3)")
                    .arg(seq)
                    .arg(v.previousSeq)
                    .arg(judge_.staleFrames()));
        return;
    }
    if (v.logGap)
        handlers_.log(QStringLiteral("🧩 视频帧跳号 #%1→#%2,定格等关键帧(累计 %3)")
                          .arg(v.previousSeq)
                          .arg(seq)
                          .arg(judge_.gapFrames()));
    if (v.request != 0 && handlers_.keyframeRequest)
        handlers_.keyframeRequest(v.request);
    std::uint64_t echo = 0;
    const bool hasEcho = extractEchoTs(payload, size_t(payloadLength), &echo);
    int width = 0;
    int height = 0;
    const std::int64_t t0 = steadyNs();
    const bool ok =
        decoder_->decode(payload, payloadLength, picture_, width, height, v.decodeSizeOnly);
    stats_.decodeUs += std::uint64_t((steadyNs() - t0) / 1000);
    if (!ok) {
        ++stats_.decodeFailed;
        if (++decodeFailures <= kLoggedDecodeFailures)
            handlers_.log(QStringLiteral("⚠ H264 解码失败 #%1 (subtype=0x02, %2 字节)")
                              .arg(decodeFailures)
                              .arg(payloadLength));
        return;
    }
    ++stats_.decoded;
    lastDecodedMs_ = now != 0 ? now : 1;
    if (hasEcho)
        judge_.addEcho(now, echo);
    if (!v.noPaint && !picture_.empty() && width > 0 && height > 0)
        showPicture(width, height);
}

void ViewerMedia::showPicture(int width, int height) {
    if (picture_.size() < size_t(width) * size_t(height) * 4)
        return;
    const QImage view(picture_.data(), width, height, width * 4, QImage::Format_RGB32);
    ++stats_.painted;
    ++framesThisSecond_;
    ++framesDecodedTotal_;
    if (handlers_.picture)
        handlers_.picture(view.copy());
}

void ViewerMedia::handleAudioFrame(const std::uint8_t* data, int length) {
    if (muted_ || !player_ || !data || length <= kHeader)
        return;
    const int rate = (int(data[1]) | (int(data[2]) << 8)) * 100;
    const int channels = data[3];
    if (rate != 0 && rate != playerRate_) {
        player_->close();
        player_->open(rate, 1);
        playerRate_ = rate;
    }
    ++stats_.audioFrames;
    // Before decoding: a burst must drain faster than it would play.
    const std::int64_t now = judge_.now();
    const bool paced = now - lastAudioAtMs_ >= kPacedGapMs;
    lastAudioAtMs_ = now;
    if (audioDraining_ && !paced) {
        ++audioDropped_;
        return;
    }
    audioDraining_ = false;
    if (data[0] == 0x11) {
        if (!opusDecoder_)
            opusDecoder_ = OpusDecoderWrap::create();
        if (!opusDecoder_) {
            if (!opusReported) {
                opusReported = true;
                handlers_.log(QStringLiteral("⚠ Opus 解码器创建失败 — libopus 缺失?"));
            }
            return;
        }
        std::vector<float> pcm(kOpusBufferFrames);
        const int n =
            opusDecoder_->decode(data + kHeader, length - kHeader, pcm.data(), kOpusBufferFrames);
        if (n >= 1)
            play(pcm.data(), n);
        return;
    }
    const int c = channels == 0 ? 1 : channels;
    const int frames = (length - kHeader) / (c * 2);
    if (frames == 0)
        return;
    std::vector<float> mono(size_t(frames), 0.0f);
    const std::uint8_t* p = data + kHeader;
    for (int i = 0; i < frames; ++i) {
        int sum = 0;
        for (int k = 0; k < c; ++k, p += 2)
            sum += std::int16_t(std::uint16_t(p[0] | (p[1] << 8)));
        mono[size_t(i)] = float(sum / (c * 32768.0));
    }
    play(mono.data(), frames);
}

void ViewerMedia::play(const float* samples, int frames) {
    const std::int64_t before = judge_.now();
    player_->play(samples, frames);
    const std::int64_t after = judge_.now();
    const std::int64_t waited = after - before;
    audioWaitStreakMs_ = waited >= kWaitedMs ? audioWaitStreakMs_ + waited : 0;
    if (audioWaitStreakMs_ >= kBehindMs) {
        audioWaitStreakMs_ = 0;
        audioDraining_ = true;
        lastAudioAtMs_ = after;
    }
}

}  // namespace vexora
