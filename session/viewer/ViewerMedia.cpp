#include "session/viewer/ViewerMedia.h"

#include "core/SteadyClock.h"
#include "media/audio/AudioPlayQueue.h"
#include "media/audio/AudioPlayer.h"
#include "media/codec/H264Decoder.h"
#include "media/codec/H264Sei.h"
#include "media/codec/OpusDecoderWrap.h"
#include "session/MediaFrame.h"
#include "session/viewer/ViewerDecoder.h"

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <utility>

namespace vexora {
namespace {

constexpr int kHeader = int(MediaFrame::kHeaderSize);
constexpr int kLoggedDecodeFailures = 4;
// Access units waiting for the decoding thread before the rest up to the next
// key frame is left out: over a second of video at the host's pace.
constexpr int kMaxPendingUnits = 32;
constexpr int kOpusBufferFrames = 5760;
// The only sound the host sends: 48 kHz in blocks of 20 ms, mono (a stereo
// downmix is kept). Anything else is refused before it reaches the device: a
// frame names its own rate and length, and one frame of 100 Hz sound or of
// 1 MiB would otherwise hold the player for minutes.
constexpr int kPlayRate = 48000;
constexpr int kMaxChannels = 2;
constexpr int kMaxFrameMs = 40;
constexpr int kMaxFrameFrames = kPlayRate / 1000 * kMaxFrameMs;
// Queued in front of the device's own 80 ms: room for a loaded machine's
// jitter (blocks held up and then handed over at once). When a block does not
// fit, blocks come faster than they play: a relay backlog draining after a
// stall. Played, such a burst is heard seconds late; so it is dropped until
// blocks come at their own pace (20 ms apart) again.
constexpr int kQueuedFrames = kPlayRate / 1000 * 100;
constexpr std::int64_t kPacedGapMs = 15;

// Reported once per thread, as the viewer windows of one process share a log.
thread_local int decodeFailures = 0;
thread_local bool jpegReported = false;
thread_local bool opusReported = false;
thread_local bool refusedReported = false;

}  // namespace

ViewerMedia::ViewerMedia(FrameJudge::Clock clock, Handlers handlers)
    : judge_(std::move(clock)), handlers_(std::move(handlers)) {
    if (auto decoder = H264Decoder::create()) {
        // Runs on the decoding thread: only posts. The decoder (and its thread)
        // goes before the context, which takes posted calls with it.
        QObject* context = &context_;
        decoder_ = std::make_unique<ViewerDecoder>(std::move(decoder), [this, context] {
            QMetaObject::invokeMethod(
                context, [this] { collectDecoded(); }, Qt::QueuedConnection);
        });
    }
    // Runs on the player's thread, never after the player is gone (before the context).
    QObject* context = &context_;
    player_ = std::make_unique<AudioPlayQueue>(
        AudioPlayer::create(), kQueuedFrames, [this, context](bool open, const std::string& why) {
            const QString reason = QString::fromStdString(why);
            QMetaObject::invokeMethod(
                context, [this, open, reason] { playerStream(open, reason); },
                Qt::QueuedConnection);
        });
    player_->open(playerRate_, 1);
}

void ViewerMedia::playerStream(bool open, const QString& why) {
    if (open == !playerLost_)
        return;
    playerLost_ = !open;
    if (!handlers_.playerLog)
        return;
    if (open)
        handlers_.playerLog(QStringLiteral("🔊 本机声音播放已恢复"));
    else
        handlers_.playerLog(QStringLiteral("⚠ 本机声音播放中断 — 每 %1 秒重新打开 (%2)")
                                .arg(AudioPlayQueue::kRetryMs / 1000)
                                .arg(why));
}

ViewerMedia::~ViewerMedia() = default;

void ViewerMedia::closePlayer() {
    player_->close();
}

void ViewerMedia::openPlayer() {
    player_->open(playerRate_, 1);
}

std::int64_t ViewerMedia::msSinceLastFrame() const {
    return lastDecodedMs_ == 0 ? -1 : judge_.now() - lastDecodedMs_;
}

bool ViewerMedia::videoInFlight() const {
    return decoder_ && decoder_->busy();
}

void ViewerMedia::resetDecoder() {
    if (decoder_)
        decoder_->reset();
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
    FrameJudge::Frame frame;
    const std::int64_t now = judge_.now();
    frame.arrivedMs = now != 0 ? now : 1;
    frame.isKey = isIdrFrame(payload, size_t(payloadLength));
    frame.hasSeq = extractFrameSeq(payload, size_t(payloadLength), &frame.seq);
    frame.sizeOnly = sizeOnly;
    frame.unit.assign(payload, payload + payloadLength);
    decide(judge_.offer(std::move(frame)));
}

void ViewerMedia::expireHeld() {
    // Timed afresh below while frames still wait (a timer may fire early).
    expiryDueMs_ = 0;
    decide(judge_.expire());
}

void ViewerMedia::decide(std::vector<FrameJudge::Ready> ready) {
    for (FrameJudge::Ready& r : ready)
        decideOne(r.frame, r.verdict);
    // Frames that wait for a predecessor go on at the end of their window even
    // when nothing else arrives.
    const std::int64_t deadline = judge_.holdDeadlineMs();
    if (deadline != 0 && deadline != expiryDueMs_) {
        expiryDueMs_ = deadline;
        const std::int64_t wait = std::max<std::int64_t>(0, deadline - judge_.now());
        QTimer::singleShot(std::chrono::milliseconds(wait), Qt::PreciseTimer, &context_,
                           [this] { expireHeld(); });
    }
}

void ViewerMedia::decideOne(FrameJudge::Frame& frame, const FrameJudge::Verdict& v) {
    const bool isKey = frame.isKey;
    if (v.drop) {
        ++stats_.stale;
        if (v.logStale)
            handlers_.log(
                QStringLiteral("🧩 丢弃迟到的旧视频帧 #%1(已显示到 #%2,累计 %3)")
                    .arg(frame.seq)
                    .arg(v.previousSeq)
                    .arg(judge_.staleFrames()));
        return;
    }
    if (v.logGap)
        handlers_.log(QStringLiteral("🧩 视频帧跳号 #%1→#%2,定格等关键帧(累计 %3)")
                          .arg(v.previousSeq)
                          .arg(frame.seq)
                          .arg(judge_.gapFrames()));
    if (v.request != 0 && handlers_.keyframeRequest)
        handlers_.keyframeRequest(v.request);
    if (awaitingKey_ && (isKey || !judge_.frozen()))
        awaitingKey_ = false;
    if (isKey && decoder_->pending() >= kMaxPendingUnits) {
        // Far behind, and a key frame needs none of the units before it.
        decoder_->dropWaiting();
    } else if (!isKey && (awaitingKey_ || decoder_->pending() >= kMaxPendingUnits)) {
        // The decoder is this far behind: the units up to the next key frame
        // are left out, and the picture waits for it as after a gap.
        ++videoSkipped_;
        if (!awaitingKey_) {
            awaitingKey_ = true;
            requestKeyframe();
        }
        return;
    }
    ViewerDecoder::Unit unit;
    unit.hasEcho = extractEchoTs(frame.unit.data(), frame.unit.size(), &unit.echoMs);
    unit.accessUnit = std::move(frame.unit);
    unit.key = isKey;
    unit.paint = !v.noPaint && !v.decodeSizeOnly;
    unit.arrivedMs = frame.arrivedMs;
    decoder_->submit(std::move(unit));
}

void ViewerMedia::collectDecoded() {
    ViewerDecoder::Result r = decoder_->take();
    stats_.decodeUs += r.decodeUs;
    stats_.decodeFailed += std::uint64_t(r.failed);
    for (int i = 0; i < r.failed; ++i) {
        if (++decodeFailures > kLoggedDecodeFailures)
            break;
        const int bytes = i < int(r.failedLengths.size()) ? r.failedLengths[size_t(i)] : 0;
        handlers_.log(QStringLiteral("⚠ H264 解码失败 #%1 (subtype=0x02, %2 字节)")
                          .arg(decodeFailures)
                          .arg(bytes));
    }
    stats_.decoded += std::uint64_t(r.decoded);
    if (r.lastDecodedMs != 0)
        lastDecodedMs_ = r.lastDecodedMs;
    for (const auto& [at, echo] : r.echoes)
        judge_.addEcho(at, echo);
    videoSkipped_ += std::uint64_t(r.skipped);
    if (r.picture.isNull())
        return;
    ++stats_.painted;
    ++framesThisSecond_;
    ++framesDecodedTotal_;
    if (handlers_.picture)
        handlers_.picture(r.picture);
}

void ViewerMedia::handleAudioFrame(const std::uint8_t* data, int length) {
    if (muted_ || !data || length <= kHeader)
        return;
    const int rate = (int(data[1]) | (int(data[2]) << 8)) * 100;
    const int channels = data[3] == 0 ? 1 : data[3];
    ++stats_.audioFrames;
    if (rate != kPlayRate || channels > kMaxChannels) {
        refuseAudio(rate, channels, -1);
        return;
    }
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
        if (n > kMaxFrameFrames)
            refuseAudio(rate, channels, n);
        else if (n >= 1)
            play(pcm.data(), n);
        return;
    }
    const int frames = (length - kHeader) / (channels * 2);
    if (frames == 0)
        return;
    if (frames > kMaxFrameFrames) {
        refuseAudio(rate, channels, frames);
        return;
    }
    std::vector<float> mono(size_t(frames), 0.0f);
    const std::uint8_t* p = data + kHeader;
    for (int i = 0; i < frames; ++i) {
        int sum = 0;
        for (int k = 0; k < channels; ++k, p += 2)
            sum += std::int16_t(std::uint16_t(p[0] | (p[1] << 8)));
        mono[size_t(i)] = float(sum / (channels * 32768.0));
    }
    play(mono.data(), frames);
}

void ViewerMedia::refuseAudio(int rate, int channels, int frames) {
    ++audioRefused_;
    if (refusedReported)
        return;
    refusedReported = true;
    const QString length = frames < 0 ? QString() : QStringLiteral(", %1 帧").arg(frames);
    handlers_.log(QStringLiteral("⚠ 丢弃不支持的音频帧(%1 Hz, %2 声道%3),只播放 %4 Hz、"
                                 "每帧不超过 %5 ms 的声音")
                      .arg(rate)
                      .arg(channels)
                      .arg(length)
                      .arg(kPlayRate)
                      .arg(kMaxFrameMs));
}

void ViewerMedia::play(const float* samples, int frames) {
    if (player_->push(samples, frames))
        return;
    ++audioDropped_;
    audioDraining_ = true;
}

}  // namespace vexora
