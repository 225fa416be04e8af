#pragma once

#include "session/MediaStats.h"
#include "session/viewer/FrameJudge.h"

#include <QImage>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vexora {

class AudioPlayQueue;
class ViewerDecoder;
class OpusDecoderWrap;

// The viewer's media path behind the session window: judges each video frame
// and hands it to the decoding thread, shows the newest picture that comes
// back, plays each audio frame through the player's thread (which reopens a
// stream that the sound server dropped), and keeps the
// time of the last decoded picture on the steady clock (the stall band and
// the controller's dead-session check measure from it).
//
// Threads: GUI thread only (the window forwards to it); decoded pictures
// come back as queued calls, so they need the GUI thread's event loop.
class ViewerMedia {
public:
    struct Handlers {
        std::function<void(const QString& line)> log;
        // A key-frame request with its id, to send over the link and as "nack".
        std::function<void(std::uint32_t id)> keyframeRequest;
        // A picture to show; its buffer is its own, shared with nobody else.
        std::function<void(const QImage& picture)> picture;
        // The player's stream lost or back (said once each), for the log.
        std::function<void(const QString& line)> playerLog;
    };

    ViewerMedia(FrameJudge::Clock clock, Handlers handlers);
    ~ViewerMedia();
    ViewerMedia(const ViewerMedia&) = delete;
    ViewerMedia& operator=(const ViewerMedia&) = delete;

    // One media frame (kind byte, 8 header bytes, payload); sizeOnly: newer
    // video frames wait, so this one is decoded but not shown.
    void handleMediaFrame(const std::uint8_t* data, int length, bool sizeOnly);
    void handleAudioFrame(const std::uint8_t* data, int length);
    void requestKeyframe();
    // A fresh decoder in place of one that stopped giving pictures.
    void resetDecoder();
    // The last second's pictures and media bytes; the counters start afresh.
    struct Second {
        int frames = 0;
        std::int64_t bytes = 0;
    };
    Second takeSecond();
    // -1 before the first decoded picture.
    std::int64_t msSinceLastFrame() const;

    void setMuted(bool muted) { muted_ = muted; }
    void closePlayer();
    // Opens the player afresh for 48000 Hz, one channel (unmute). Neither
    // waits on the sound device: the player runs on a thread of its own.
    void openPlayer();
    bool hasDecoder() const { return decoder_ != nullptr; }
    // A video frame is on its way through the decoding thread.
    bool videoInFlight() const;
    // Video units left out while the decoder was behind, and pictures left
    // unshown for a newer one.
    std::uint64_t videoSkipped() const { return videoSkipped_; }
    int playerRate() const { return playerRate_; }
    const FrameJudge& judge() const { return judge_; }
    FrameJudge& judge() { return judge_; }
    const MediaStats& stats() const { return stats_; }
    std::int64_t bytesThisSecond() const { return bytesThisSecond_; }
    int framesThisSecond() const { return framesThisSecond_; }
    std::uint64_t framesDecodedTotal() const { return framesDecodedTotal_; }
    // Audio blocks dropped because they came faster than they play.
    std::uint64_t audioDropped() const { return audioDropped_; }
    // Audio frames refused for a rate, channel count or length the host never sends.
    std::uint64_t audioRefused() const { return audioRefused_; }

private:
    void handleVideo(const std::uint8_t* data, int length, bool sizeOnly);
    // The judge's frames whose turn has come: decoded in order, or dropped.
    void decide(std::vector<FrameJudge::Ready> ready);
    void decideOne(FrameJudge::Frame& frame, const FrameJudge::Verdict& v);
    void expireHeld();
    void collectDecoded();
    void play(const float* samples, int frames);
    // GUI thread: the player's stream opened or failed.
    void playerStream(bool open, const QString& why);
    void refuseAudio(int rate, int channels, int frames);

    FrameJudge judge_;
    Handlers handlers_;
    QObject context_;                         // receives the decoding thread's calls
    std::unique_ptr<ViewerDecoder> decoder_;  // null when OpenH264 is missing
    std::unique_ptr<AudioPlayQueue> player_;  // never null
    std::unique_ptr<OpusDecoderWrap> opusDecoder_;
    bool awaitingKey_ = false;      // units are left out until a key frame
    std::int64_t expiryDueMs_ = 0;  // the reorder window's end already timed
    std::uint64_t videoSkipped_ = 0;
    int playerRate_ = 48000;
    bool muted_ = false;
    bool playerLost_ = false;         // said in the log, not yet said back
    std::int64_t lastDecodedMs_ = 0;  // steady; 0 = none yet
    std::int64_t bytesThisSecond_ = 0;
    int framesThisSecond_ = 0;
    std::uint64_t framesDecodedTotal_ = 0;
    // Audio behind its time: arrival of the previous frame (steady ms) and
    // whether a burst is being dropped.
    std::int64_t lastAudioAtMs_ = 0;
    bool audioDraining_ = false;
    std::uint64_t audioDropped_ = 0;
    std::uint64_t audioRefused_ = 0;
    MediaStats stats_;
};

}  // namespace vexora
