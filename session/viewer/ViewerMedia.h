#pragma once

#include "session/MediaStats.h"
#include "session/viewer/FrameJudge.h"

#include <QImage>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vexora {

class AudioPlayer;
class H264Decoder;
class OpusDecoderWrap;

// The viewer's media path behind the session window: judges, decodes and
// hands over each video frame, plays each audio frame, and keeps the time of
// the last decoded picture on the steady clock (the stall band and the
// controller's dead-session check measure from it).
//
// Threads: GUI thread only; the window forwards to it.
class ViewerMedia {
public:
    struct Handlers {
        std::function<void(const QString& line)> log;
        // A key-frame request with its id, to send over the link and as "nack".
        std::function<void(std::uint32_t id)> keyframeRequest;
        // A picture to show (a deep copy).
        std::function<void(const QImage& picture)> picture;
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
    // Opens the player afresh for 48000 Hz, one channel (unmute).
    void openPlayer();
    bool hasDecoder() const { return decoder_ != nullptr; }
    int playerRate() const { return playerRate_; }
    const FrameJudge& judge() const { return judge_; }
    FrameJudge& judge() { return judge_; }
    const MediaStats& stats() const { return stats_; }
    std::int64_t bytesThisSecond() const { return bytesThisSecond_; }
    int framesThisSecond() const { return framesThisSecond_; }
    std::uint64_t framesDecodedTotal() const { return framesDecodedTotal_; }
    // Audio blocks dropped because they came faster than they play.
    std::uint64_t audioDropped() const { return audioDropped_; }

private:
    void handleVideo(const std::uint8_t* data, int length, bool sizeOnly);
    void showPicture(int width, int height);
    void play(const float* samples, int frames);

    FrameJudge judge_;
    Handlers handlers_;
    std::unique_ptr<H264Decoder> decoder_;
    std::unique_ptr<AudioPlayer> player_;
    std::unique_ptr<OpusDecoderWrap> opusDecoder_;
    std::vector<std::uint8_t> picture_;
    int playerRate_ = 48000;
    bool muted_ = false;
    std::int64_t lastDecodedMs_ = 0;  // steady; 0 = none yet
    std::int64_t bytesThisSecond_ = 0;
    int framesThisSecond_ = 0;
    std::uint64_t framesDecodedTotal_ = 0;
    // Audio behind its time: arrival of the previous frame (steady ms), how long
    // the recent writes waited in a row, and whether a burst is being dropped.
    std::int64_t lastAudioAtMs_ = 0;
    std::int64_t audioWaitStreakMs_ = 0;
    bool audioDraining_ = false;
    std::uint64_t audioDropped_ = 0;
    MediaStats stats_;
};

}  // namespace vexora
