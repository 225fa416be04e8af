#pragma once

#include "session/MediaStats.h"
#include "session/host/EncodeDecision.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vexora {

struct CapturedFrame;
class H264Encoder;

// The host's video pipeline, run for every captured frame: output size for the
// viewer's area, scaling, the encode decision, encoding with the frame
// sequence and echo stamps, and delivery over the direct link; what must go
// through signalling is handed to the GUI thread as a prepared frame.
//
// Threads: onFrame runs on the capture thread, which alone makes, replaces and
// uses the encoder; the atomics below are written by the GUI and link threads.
// Every hook is called on the capture thread.
class HostPipeline {
public:
    using EncoderFactory =
        std::function<std::unique_ptr<H264Encoder>(int width, int height, int kbps)>;

    // A frame for the signalling relay, carried to the GUI thread.
    struct Relayed {
        QByteArray media;        // the media frame (kind 2)
        bool toPrimary = false;  // the direct link did not take it
        bool first = false;      // the first frame of this pipeline
        bool p2pConnected = false;
    };
    struct Hooks {
        EncoderFactory makeEncoder;
        std::function<std::int64_t()> clock;  // steady ms
        std::function<bool()> p2pConnected;
        std::function<bool(const QByteArray& media)> sendMedia;
        std::function<QString()> primaryPeer;  // a copy taken under the controllers' lock
        std::function<void(Relayed frame)> relay;
        std::function<void(const QString& line)> log;
        // Optional: the pointer forwarding, once per frame that got an encoder.
        std::function<void()> cursorUpdate;
        // The countdown below ran out: the viewers are told the host information.
        std::function<void()> hostInfoDue;
        // Optional: steady ms of the last injected input (0: none yet).
        std::function<std::int64_t()> lastInputMs;
        // Optional: the capture's frame interval, set for every frame.
        std::function<void(int ms)> setCaptureInterval;
        // Optional: the viewer's input stamp to echo in the frame encoded at
        // `nowMs`, taken once (see EchoStamp).
        std::function<std::optional<std::uint64_t>(std::int64_t nowMs)> takeEcho;
    };

    // encoder: made for width x height before the capture thread starts, or
    // null: made through the hook on the capture thread for the first frame,
    // so that the GUI thread never waits for an encoder's start.
    HostPipeline(Hooks hooks, std::unique_ptr<H264Encoder> encoder, int width, int height,
                 int kbps);
    ~HostPipeline();
    HostPipeline(const HostPipeline&) = delete;
    HostPipeline& operator=(const HostPipeline&) = delete;

    // A changed frame that was delivered keeps its pixels as the reference for
    // the next one: `frame.data` is exchanged for a buffer of the same size.
    void onFrame(CapturedFrame& frame);

    // The capture interval for `intervalMs`: while input came in the last
    // 600 ms, a fast encoder gets a shorter one, so typing feels immediate.
    static int captureInterval(int intervalMs, std::int64_t nowMs, std::int64_t lastInputMs,
                               int encodeMs);

    // Written by other threads.
    std::atomic<int> targetKbps{4000};
    std::atomic<int> frameIntervalMs{33};  // the statistics tick's choice
    std::atomic<std::uint32_t> viewSizeLimit{0};
    std::atomic<bool> forceKeyframe{false};
    // Frames until the host information goes out (a monitor switch sets 2).
    std::atomic<int> hostInfoCountdown{0};
    // Read by other threads.
    std::atomic<bool> hasEncoder{false};
    std::atomic<int> appliedKbps{4000};
    std::atomic<int> encodeMs{0};
    std::atomic<int> captureWidth{0};
    std::atomic<int> captureHeight{0};
    std::atomic<std::uint64_t> encodedFrames{0};
    // Steady ms when the last keyframe was handed to delivery (0: none yet),
    // and the last one that forceKeyframe asked for.
    std::atomic<std::int64_t> lastKeyframeSentMs{0};
    std::atomic<std::int64_t> lastForcedKeyframeSentMs{0};
    MediaStats stats;

private:
    void countDownHostInfo();
    bool ensureEncoderSize(int ow, int oh, int fw, int fh);
    bool encode(const CapturedFrame& f, int ow, int oh, std::vector<std::uint8_t>& out,
                bool* keyFrame);
    void deliver(QByteArray media);
    // The frame of a decision goes nowhere; a keyframe request that it took
    // stays for the next frame.
    void notDelivered(bool forced);
    void cursorUpdate();
    // An encoder that refuses frame after frame is said once, not once a frame.
    enum class Refusal { None, Failed, Empty };
    void refused(Refusal why, int width, int height);

    Hooks hooks_;
    // Capture thread only.
    std::unique_ptr<H264Encoder> encoder_;
    int encoderWidth_ = 0;
    int encoderHeight_ = 0;
    bool encoderMade_ = false;  // the first encoder was made (or its making failed)
    EncodeDecision decision_;
    std::vector<std::uint8_t> scaled_;
    std::uint64_t frameSeq_ = 0;
    std::uint32_t sentCount_ = 0;
    Refusal lastRefusal_ = Refusal::None;  // said since the last delivered frame or new encoder
};

}  // namespace vexora
