/*
 * Makes each recorded block into one media frame through frameFor, then tries the direct link and
 * falls back to a relay envelope addressed to the primary controller. Atomic counters record each
 * outcome. start and stop own the capture whose callbacks reach onBlock.
 */
#include "session/host/HostAudio.h"

#include "media/audio/AudioCapture.h"
#include "media/codec/OpusEncoderWrap.h"
#include "session/MediaFrame.h"
#include "session/RelayEnvelope.h"

#include <utility>

namespace vexora {

HostAudio::HostAudio(Hooks hooks, std::unique_ptr<OpusEncoderWrap> opus)
    : hooks_(std::move(hooks)), opus_(std::move(opus)) {}

HostAudio::~HostAudio() {
    stop();
}

bool HostAudio::start(std::unique_ptr<AudioCapture> capture) {
    // A second start while recording is refused, and so is a null capture.
    if (capture_ || !capture)
        return false;
    const bool started =
        capture->start([this](const float* samples, int frames) { onBlock(samples, frames); },
                       [this](bool open, const std::string& why) {
                           if (hooks_.stream)
                               hooks_.stream(open, QString::fromStdString(why));
                       });
    if (!started)
        return false;
    // The capture is kept only after it started, so running() stays false on failure.
    capture_ = std::move(capture);
    return true;
}

void HostAudio::stop() {
    if (!capture_)
        return;
    capture_->stop();
    capture_.reset();
}

QByteArray HostAudio::frameFor(const float* samples, int frames) {
    // The viewer's choice is asked on every block, so the format can switch mid-stream.
    const bool opus = opus_ && hooks_.peerOpus && hooks_.peerOpus();
    if (!opus)
        return MediaFrame::pcm(samples, frames, 1, AudioCapture::kSampleRate);
    // A failed Opus encode gives no PCM fallback; onBlock counts the block as dropped.
    if (!opus_->encode(samples, frames, packet_) || packet_.empty())
        return {};
    // The header says 16 bits for Opus too; the viewer reads only rate and channels.
    return MediaFrame::audio(MediaKind::Opus, AudioCapture::kSampleRate, 1, 16,
                             static_cast<std::uint32_t>(frames), packet_.data(), packet_.size());
}

void HostAudio::onBlock(const float* samples, int frames) {
    if (!samples || frames < 1)
        return;
    const QByteArray media = frameFor(samples, frames);
    if (media.isEmpty()) {
        ++dropped;
        return;
    }
    ++(media.at(0) == char(MediaKind::Opus) ? opusFrames : pcmFrames);
    lastFrameBytes = int(media.size());
    // A false return from sendMedia falls through to the relay rather than dropping the block.
    if (hooks_.p2pConnected && hooks_.p2pConnected() && hooks_.sendMedia &&
        hooks_.sendMedia(media)) {
        ++sentDirect;
        return;
    }
    if (!hooks_.primaryPeer || !hooks_.relay) {
        ++dropped;
        return;
    }
    QByteArray envelope = RelayEnvelope::wrap(hooks_.primaryPeer(), media);
    if (envelope.isEmpty()) {  // an id that is not 9 bytes cannot be addressed
        ++dropped;
        return;
    }
    ++relayed;
    hooks_.relay(std::move(envelope));
}

}  // namespace vexora
