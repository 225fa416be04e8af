#pragma once

#include "session/host/CaptureStarter.h"

#include <QByteArray>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class QObject;

namespace vexora {

class ControllerList;
class CursorForwarder;
class H264Encoder;
class HostAudio;
class HostPipeline;
class HostSide;
class PeerLink;
class ScreenCapture;
class Signaling;

// What the host window sends its controllers besides signalling: the screen
// capture with its video pipeline, the sound, and the pointer once the primary
// draws it itself. Frames and blocks that must go through signalling are queued
// to the window's (GUI) thread, where the client lives.
//
// Threads: made, started and stopped on the GUI thread. The capture's init()
// runs on a thread of its own (CaptureStarter), since it may wait on a server or
// on the person's consent; the rest of the start follows on the GUI thread. The
// capture thread runs the pipeline and the pointer forwarding; the recording
// thread runs the sound. stop() ends both threads; the owner calls it before the
// link goes.
class HostMedia {
public:
    using EncoderFactory =
        std::function<std::unique_ptr<H264Encoder>(int width, int height, int kbps)>;

    struct Env {
        QObject* context = nullptr;  // the window: queued calls run on its thread
        // Not owned; may be null, or go before this does. GUI thread only.
        QPointer<Signaling> sig;
        const ControllerList* controllers = nullptr;
        // Made before start and destroyed after stop.
        std::function<PeerLink*()> link;
        std::function<HostSide*()> host;
        std::function<void(const QString& line)> log;
        std::function<void(const QString& text)> notice;
        // The start has come to its end: started, failed, or given up because
        // stop() came first. May run inside start(). Optional.
        std::function<void()> settled;
    };

    explicit HostMedia(Env env);
    // Stops the capture and the recording first.
    ~HostMedia();
    HostMedia(const HostMedia&) = delete;
    HostMedia& operator=(const HostMedia&) = delete;

    // Capture, pipeline and sound, each step reported as a notice. The capture's
    // init() runs on its own thread and the rest follows once it has returned;
    // a call while a start is under way or after one succeeded does nothing.
    void start(bool primaryViewOnly);
    // Between start() and the start's end (see Env::settled).
    bool starting() const { return starter_ != nullptr; }
    // The capture and recording threads end; what they queued is not sent.
    void stop();

    const HostPipeline* pipeline() const { return pipeline_.get(); }
    HostPipeline* pipeline() { return pipeline_.get(); }
    const HostAudio* audio() const { return audio_.get(); }
    ScreenCapture* capture() const { return capture_.get(); }
    void setEncoderFactory(EncoderFactory factory) { encoderFactory_ = std::move(factory); }

    // Capture thread: the pointer to the controllers, once asked for.
    void sendCursorUpdate();
    bool cursorForwarding() const;
    // The primary asked to draw the pointer itself.
    void cursorLocal();
    // The primary changed: the new one asks for the pointer itself.
    void primaryChanged();

private:
    // GUI thread: the capture's init() has returned.
    void captureStarted(CaptureStarter::Result& result, bool primaryViewOnly);
    bool takeCapture(CaptureStarter::Result& result, int* width, int* height);
    void settle();
    void startPipeline(int width, int height);
    // GUI thread: the relay share of one frame from the capture thread.
    void relayVideo(const QByteArray& media, bool toPrimary, bool first);
    void sendRelayed(const QString& peer, const QByteArray& media, bool first);
    void startAudio();
    // GUI thread: the record stream opened or failed; logs the start, each
    // loss and each return once.
    void audioStream(bool open, const QString& why);
    void relayAudio(const QByteArray& envelope);
    // GUI thread: the primary stopped answering through the server; logs the
    // start and end of each stall once.
    bool relayStalled();
    void makeCursorForwarder();
    QString primaryPeer() const;

    Env env_;
    // Set once on the GUI thread. The capture thread reads this, never the
    // client's guard (a QPointer belongs to its own thread); the queued send
    // checks the guard.
    const bool hasSignaling_;
    EncoderFactory encoderFactory_;
    // The capture thread calls into the pipeline, the cursor forwarder and the
    // link: stop() ends the capture before any of them goes.
    std::unique_ptr<CursorForwarder> cursor_;
    std::unique_ptr<HostPipeline> pipeline_;
    std::unique_ptr<ScreenCapture> capture_;
    // GUI thread; set while the capture's init() runs.
    std::unique_ptr<CaptureStarter> starter_;
    // Its recording thread uses the link: stopped before the link goes.
    std::unique_ptr<HostAudio> audio_;
    // GUI thread.
    bool stopped_ = false;
    bool relayStalled_ = false;
    enum class AudioState { Starting, Running, Lost } audioState_ = AudioState::Starting;
    std::uint64_t stallDroppedFrom_ = 0;
};

}  // namespace vexora
