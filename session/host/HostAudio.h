#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vexora {

class AudioCapture;
class OpusEncoderWrap;

// The host's sound for the primary controller: every recorded block becomes one
// audio media frame, Opus when the viewer decodes Opus and an encoder exists,
// else 16-bit PCM, sent over the direct link or else relayed through
// signalling. Extra controllers get no sound.
//
// Threads: onBlock runs on the recording thread, which alone uses the Opus
// encoder; every hook is called there. The relay hook must hand the envelope
// to the thread that owns the signalling client in the order it is called.
class HostAudio {
public:
    struct Hooks {
        std::function<bool()> peerOpus;  // the viewer announced "opus"
        std::function<bool()> p2pConnected;
        std::function<bool(const QByteArray& media)> sendMedia;
        // A copy of the primary's id taken under the controllers' lock; unset
        // when there is no signalling client to relay through.
        std::function<QString()> primaryPeer;
        std::function<void(QByteArray envelope)> relay;
        // The record stream opened (true), or could not be opened or failed
        // (false, with the reason), once per change; the capture reopens it.
        std::function<void(bool open, const QString& why)> stream;
    };

    HostAudio(Hooks hooks, std::unique_ptr<OpusEncoderWrap> opus);
    // Stops the recording first.
    ~HostAudio();
    HostAudio(const HostAudio&) = delete;
    HostAudio& operator=(const HostAudio&) = delete;

    // Records with `capture`, handing every block to onBlock on its thread;
    // false when it did not start (then no block ever comes). The stream is
    // opened on that thread: whether sound comes shows through the stream hook.
    bool start(std::unique_ptr<AudioCapture> capture);
    // Returns once no block is handled any more, without waiting on a stalled
    // sound server.
    void stop();
    // Started and not stopped; the owner's thread.
    bool running() const { return capture_ != nullptr; }

    // One block of mono float samples at 48 kHz.
    void onBlock(const float* samples, int frames);

    // The media frame for one block; empty when Opus was chosen and failed.
    QByteArray frameFor(const float* samples, int frames);

    // Read by tests from any thread.
    std::atomic<std::uint64_t> sentDirect{0};
    std::atomic<std::uint64_t> relayed{0};  // handed to the relay hook
    // Of those, blocks the owner dropped on the GUI thread at a backed-up socket.
    std::atomic<std::uint64_t> relayDropped{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> opusFrames{0};
    std::atomic<std::uint64_t> pcmFrames{0};
    std::atomic<int> lastFrameBytes{0};

private:
    Hooks hooks_;
    // Recording thread only.
    std::unique_ptr<OpusEncoderWrap> opus_;
    std::vector<std::uint8_t> packet_;
    std::unique_ptr<AudioCapture> capture_;  // last: stopped before the rest goes
};

}  // namespace vexora
