/*
 * Starts and runs the host's media for a session. `start` creates a screen capture and hands it to
 * a `CaptureStarter`. When that finishes, `captureStarted` takes the capture, builds the video
 * pipeline fed on the capture thread, starts audio and reports to the host, then `settle` ends the
 * attempt. Video and audio go over the peer link through the pipeline and audio hooks, or come
 * back to the GUI thread by queued calls for relay through signalling. Each relay is skipped once
 * `stop` sets `stopped_`. The same object forwards the cursor shape to controllers when they draw
 * it locally.
 */
#include "session/host/HostMedia.h"

#include "core/Signaling.h"
#include "core/SteadyClock.h"
#include "media/audio/AudioCapture.h"
#include "media/capture/ScreenCapture.h"
#include "media/codec/H264Encoder.h"
#include "media/codec/OpusEncoderWrap.h"
#include "session/PeerLink.h"
#include "session/RelayEnvelope.h"
#include "session/host/ControllerList.h"
#include "session/host/CursorForwarder.h"
#include "session/host/HostAudio.h"
#include "session/host/HostPipeline.h"
#include "session/host/HostSide.h"
#include "session/host/RelayProbe.h"

#include <QJsonObject>
#include <QMetaObject>

namespace vexora {
namespace {

// Bytes waiting on the signalling socket beyond which relayed video (except the first frame) and
// audio blocks are dropped.
constexpr qint64 kRelayBacklogBytes = 524288;
constexpr int kCaptureFps = 30;
constexpr int kStartKbps = 4000;
constexpr int kEncoderFps = 60;
constexpr int kHexBytes = 16;
constexpr int kOpusBps = 64000;

// An unset or empty variable gives `fallback`.
QString envOr(const char* name, const QString& fallback) {
    const QString v = QString::fromLocal8Bit(qgetenv(name));
    return v.isEmpty() ? fallback : v;
}

}  // namespace

// Whether signalling existed at construction is fixed here and later gates cursor forwarding.
HostMedia::HostMedia(Env env) : env_(std::move(env)), hasSignaling_(env_.sig) {
    makeCursorForwarder();
}

HostMedia::~HostMedia() {
    stop();
    // A start still running reports to nobody.
    starter_.reset();
}

// Only stops the sources and sets `stopped_`; the capture and audio objects stay until
// destruction, and the flag makes late callbacks and queued relays do nothing.
void HostMedia::stop() {
    stopped_ = true;
    if (capture_)
        capture_->stop();
    if (audio_)
        audio_->stop();
}

QString HostMedia::primaryPeer() const {
    return env_.controllers->peerId();
}

void HostMedia::start(bool primaryViewOnly) {
    // A second call while a capture exists or a start is pending does nothing; after a failed
    // start both are empty again, so `start` can be retried.
    if (capture_ || starter_)
        return;
    const QString session = envOr("XDG_SESSION_TYPE", QString());
    const QString wayland = envOr("WAYLAND_DISPLAY", QString());
    env_.notice(QStringLiteral("🔧 startControlled v%6 → %1 (session=%2, wayland_display=%3, "
                               "DISPLAY=%4, desktop=%5)")
                    .arg(primaryPeer(), session.isEmpty() ? QStringLiteral("?") : session,
                         wayland.isEmpty() ? QStringLiteral("(none)") : wayland,
                         envOr("DISPLAY", QStringLiteral("(none)")),
                         envOr("XDG_SESSION_DESKTOP", QStringLiteral("?")),
                         QStringLiteral("1.5.15")));
    env_.notice(QStringLiteral("    XAUTHORITY=%1").arg(envOr("XAUTHORITY", "(none)")));
    // Wayland is assumed when WAYLAND_DISPLAY is set or the session type contains "wayland" in any
    // case.
    if (!wayland.isEmpty() || session.toLower().contains(QStringLiteral("wayland")))
        env_.notice(QStringLiteral(
            "ℹ Wayland 会话:采集走屏幕共享门户(PipeWire)。被控屏会弹出【共享屏幕授权框】,请点"
            "\"允许/分享\"(仅首次);若没弹框且黑屏,可能是系统缺 ScreenCast "
            "门户后端,可退回 X11/Xorg 会话。"));
    std::unique_ptr<ScreenCapture> capture = ScreenCapture::create();
    // Failure still goes through `settle`, so the caller learns the attempt is over.
    if (!capture) {
        env_.notice(QStringLiteral("⚠ ScreenCapture 创建失败 (X11 不可用?)"));
        settle();
        return;
    }
    // Caps the captured output at 2560×1600.
    capture->setMaxResolution(2560, 1600);
    starter_ = std::make_unique<CaptureStarter>(
        env_.context, [this, primaryViewOnly](CaptureStarter::Result& result) {
            captureStarted(result, primaryViewOnly);
        });
    starter_->start(std::move(capture));
}

// Audio and the host's `started` follow only when a pipeline was made; `settle` runs in every
// case, success or not.
void HostMedia::captureStarted(CaptureStarter::Result& result, bool primaryViewOnly) {
    int w = 0;
    int h = 0;
    if (takeCapture(result, &w, &h)) {
        startPipeline(w, h);
        if (pipeline_) {
            startAudio();
            env_.host()->started(primaryViewOnly);
        }
    }
    settle();
}

// Clearing `starter_` lets a later `start` proceed; the `settled` hook is optional.
void HostMedia::settle() {
    starter_.reset();
    if (env_.settled)
        env_.settled();
}

// The checks run in order: session already stopped, then start failure, then a zero size. Each
// failure drops the capture and returns false, leaving `width` and `height` untouched on the first
// two.
bool HostMedia::takeCapture(CaptureStarter::Result& result, int* width, int* height) {
    capture_ = std::move(result.capture);
    if (!result.diagnostics.empty())
        env_.notice(QStringLiteral("🔬采集诊断: ") + QString::fromStdString(result.diagnostics));
    // The desktop portal may wait minutes for the person's consent, in which
    // the session may have ended: nothing more starts for it.
    if (stopped_) {
        env_.notice(QStringLiteral(
            "⏹ 等待屏幕共享授权期间会话已结束，不再开始采集"));
        capture_.reset();
        return false;
    }
    if (!result.ok) {
        env_.notice(QStringLiteral("⚠ ScreenCapture 初始化失败(Wayland 看上面诊断串定位)"));
        capture_.reset();
        return false;
    }
    // The injector is started as soon as the capture reports success, before the size check can
    // still reject it.
    env_.host()->startInjector();
    *width = capture_->width();
    *height = capture_->height();
    env_.notice(QStringLiteral("ScreenCapture OK, 输出 %1×%2").arg(*width).arg(*height));
    if (*width < 1 || *height < 1) {
        env_.notice(QStringLiteral("⚠ ScreenCapture 报告 0×0，捕获不可用"));
        capture_.reset();
        return false;
    }
    return true;
}

void HostMedia::startPipeline(int width, int height) {
    // Only the library's load is checked here: the encoder itself starts on
    // the capture thread with the first frame, since its start holds the
    // thread for hundreds of ms, seconds on a busy machine.
    if (!H264Encoder::libraryLoaded()) {
        env_.notice(QStringLiteral("⚠ H.264 编码器加载失败 — libopenh264.so.7 找不到"));
        capture_.reset();
        return;
    }
    // `encoderFactory_`, when set, replaces the default H.264 encoder made at `kEncoderFps` with
    // the pipeline's requested size and bitrate.
    HostPipeline::Hooks hooks;
    hooks.makeEncoder = encoderFactory_;
    if (!hooks.makeEncoder)
        hooks.makeEncoder = [](int w, int h, int kbps) {
            return H264Encoder::create(w, h, kEncoderFps, kbps);
        };
    hooks.clock = [] { return steadyMs(); };
    PeerLink* link = env_.link();
    // The link pointer is taken once here; with no link the pipeline sees no connection and every
    // link send fails.
    hooks.p2pConnected = [link] { return link && link->state() == P2PState::Connected; };
    hooks.sendMedia = [link](const QByteArray& m) { return link && link->sendMedia(m); };
    hooks.primaryPeer = [this] { return primaryPeer(); };
    hooks.relay = [this](HostPipeline::Relayed r) {
        // The signalling client belongs to the GUI thread.
        QMetaObject::invokeMethod(
            env_.context, [this, r] { relayVideo(r.media, r.toPrimary, r.first); },
            Qt::QueuedConnection);
    };
    hooks.log = env_.log;
    hooks.cursorUpdate = [this] { sendCursorUpdate(); };
    hooks.lastInputMs = [this] { return env_.host()->input().lastInputMs(); };
    // The stamp of the operator's input comes over the link; the frame echoes it.
    hooks.takeEcho = [link](std::int64_t nowMs) -> std::optional<std::uint64_t> {
        if (!link)
            return std::nullopt;
        return link->echoStamp().take(nowMs);
    };
    ScreenCapture* capture = capture_.get();
    // The capture is captured as a raw pointer; these hooks are used while `capture_` holds it.
    hooks.setCaptureInterval = [capture](int ms) { capture->setIntervalMs(ms); };
    hooks.hostInfoDue = [this] {
        QMetaObject::invokeMethod(
            env_.context, [this] { env_.host()->control().broadcastHostInfo(true); },
            Qt::QueuedConnection);
    };
    pipeline_ =
        std::make_unique<HostPipeline>(std::move(hooks), nullptr, width, height, kStartKbps);
    // The controller's view size may have come while the capture started.
    pipeline_->viewSizeLimit = env_.host()->feedback().viewSizeLimit.load();
    env_.notice(QStringLiteral("📺 推送 %1×%2 (自适应帧率/码率) → %3")
                    .arg(width)
                    .arg(height)
                    .arg(primaryPeer()));
    HostPipeline* pipeline = pipeline_.get();
    // Capture runs at `kCaptureFps`; each frame reaches the pipeline on the capture thread, which
    // is why the relay hooks queue their work to `env_.context`.
    capture_->start(kCaptureFps, [pipeline](CapturedFrame& f) { pipeline->onFrame(f); });
}

// Runs on the GUI thread by the queued relay hook.
void HostMedia::relayVideo(const QByteArray& media, bool toPrimary, bool first) {
    // Frames still queued when the window closed would follow its bye.
    Signaling* sig = env_.sig;
    if (!sig || stopped_)
        return;
    // A backed-up signalling socket drops video rather than queueing it.
    if (!first && sig->bytesToWrite() > kRelayBacklogBytes) {
        if (toPrimary && pipeline_)
            ++pipeline_->stats.dropped;
        return;
    }
    if (toPrimary)
        sendRelayed(primaryPeer(), media, first);
    const QList<ControllerPeer> all = env_.controllers->all();
    // Entries from index 1 on get every relayed frame whether or not the primary did, never marked
    // first.
    for (int i = 1; i < all.size(); ++i)
        sendRelayed(all[i].peerId, media, false);
}

void HostMedia::sendRelayed(const QString& peer, const QByteArray& media, bool first) {
    const QByteArray envelope = RelayEnvelope::wrap(peer, media);
    if (envelope.isEmpty())
        return;  // an id that is not 9 bytes cannot be addressed
    // The first frame's envelope also has its first 16 bytes logged as hex and sent as text to the
    // peer, when the peer id is not empty.
    if (first) {
        const QString hex = QString::fromLatin1(envelope.left(kHexBytes).toHex(' '));
        env_.log(QStringLiteral("📦 WS pkt 前 16B hex: %1 (size=%2)").arg(hex).arg(envelope.size()));
        if (!peer.isEmpty())
            env_.sig->send(QStringLiteral("push_msg"),
                           QJsonObject{{QStringLiteral("to"), peer},
                                       {QStringLiteral("text"),
                                        QStringLiteral("[屏幕共享] 📦 pkt hex: ") + hex}});
    }
    env_.sig->sendBinary(envelope);
}

void HostMedia::startAudio() {
    // A failed Opus encoder is not fatal: `HostAudio` gets a null encoder.
    auto opus = OpusEncoderWrap::create(kOpusBps);
    if (!opus)
        env_.log(QStringLiteral("⚠ Opus 编码器创建失败 — 音频改以裸 PCM 发送"));
    HostAudio::Hooks hooks;
    PeerLink* link = env_.link();
    hooks.peerOpus = [link] { return link && link->peerOpus(); };
    hooks.p2pConnected = [link] { return link && link->state() == P2PState::Connected; };
    hooks.sendMedia = [link](const QByteArray& m) { return link && link->sendMedia(m); };
    // Without signalling, no relay hook is set and audio has only the link.
    if (env_.sig) {
        hooks.primaryPeer = [this] { return primaryPeer(); };
        // The signalling client belongs to the GUI thread; queued calls keep the blocks' order.
        hooks.relay = [this](QByteArray envelope) {
            QMetaObject::invokeMethod(
                env_.context, [this, envelope] { relayAudio(envelope); }, Qt::QueuedConnection);
        };
    }
    // The record stream opens on the recording thread: a stalled sound server
    // holds the sound back, not the session.
    hooks.stream = [this](bool open, const QString& why) {
        QMetaObject::invokeMethod(
            env_.context, [this, open, why] { audioStream(open, why); }, Qt::QueuedConnection);
    };
    audio_ = std::make_unique<HostAudio>(std::move(hooks), std::move(opus));
    audio_->start(AudioCapture::create());
}

// Logs only state changes: Starting to open means started, Lost to open means recovered, Starting
// to closed means the start failed, Running to closed means interrupted. Running to open and Lost
// to closed log nothing, so repeated retries stay quiet.
void HostMedia::audioStream(bool open, const QString& why) {
    if (stopped_)
        return;
    const AudioState was = audioState_;
    audioState_ = open ? AudioState::Running : AudioState::Lost;
    if (open && was == AudioState::Starting)
        env_.log(QStringLiteral("🔊 系统音频采集已启动 (48kHz 单声道)"));
    else if (open && was == AudioState::Lost)
        env_.log(QStringLiteral("🔊 系统音频采集已恢复"));
    else if (!open && was == AudioState::Starting)
        env_.log(
            QStringLiteral("⚠ 系统音频采集启动失败 — 若无声请在 pavucontrol → 录制 → "
                           "Vexora 里切到 Monitor 源"));
    else if (!open && was == AudioState::Running)
        env_.log(QStringLiteral("⚠ 系统音频采集中断 — 每 %1 秒重新打开 (%2)")
                     .arg(AudioCapture::kRetryMs / 1000)
                     .arg(why));
}

// Also does nothing once audio has stopped, since `running()` turns false.
void HostMedia::relayAudio(const QByteArray& envelope) {
    // Like video, audio is dropped rather than queued behind a backed-up socket;
    // blocks still queued when the window closed are not sent.
    Signaling* sig = env_.sig;
    if (!sig || !audio_ || !audio_->running())
        return;
    // A stalled relay counts as a drop like a backlog, so both show in `relayDropped`.
    if (relayStalled() || sig->bytesToWrite() > kRelayBacklogBytes) {
        ++audio_->relayDropped;
        return;
    }
    sig->sendBinary(envelope);
}

// Logs only at the edges of a stall. Example: 100 blocks dropped when it starts and 160 when it
// ends logs 60 dropped during the pause.
bool HostMedia::relayStalled() {
    // A stopped server swallows what is sent into socket buffers no byte count
    // here sees; blocks sent then would only be heard late.
    HostSide* host = env_.host ? env_.host() : nullptr;
    const bool stalled = host && host->feedback().relayStalled();
    if (stalled && !relayStalled_) {
        stallDroppedFrom_ = audio_->relayDropped.load();
        env_.log(QStringLiteral("⏸ 中转链路 %1 ms 无 RTT 回应 — 中转音频暂停")
                     .arg(RelayProbe::kSilenceMs));
    } else if (!stalled && relayStalled_) {
        env_.log(QStringLiteral("▶ 中转链路恢复回应 — 中转音频继续（期间丢弃 %1 块）")
                     .arg(audio_->relayDropped.load() - stallDroppedFrom_));
    }
    relayStalled_ = stalled;
    return stalled;
}

// ---- The pointer ----

void HostMedia::makeCursorForwarder() {
    CursorForwarder::Hooks h;
    h.controllers = [this] { return env_.controllers->all(); };
    // The link is made after this and goes only after the capture has stopped.
    h.p2pConnected = [this] {
        PeerLink* link = env_.link();
        return link && link->state() == P2PState::Connected;
    };
    h.sendAux = [this](const QByteArray& packet) {
        PeerLink* link = env_.link();
        return link && link->sendAux(packet);
    };
    // The queued lambda checks `env_.sig` again, since signalling may be absent when it runs.
    h.signal = [this](const QString& to, const QString& call, const QString& kind,
                      const QJsonObject& payload) {
        // The signalling client belongs to the GUI thread.
        QMetaObject::invokeMethod(
            env_.context,
            [this, to, call, kind, payload] {
                if (!env_.sig)
                    return;
                env_.sig->send(QStringLiteral("signal"),
                               QJsonObject{{QStringLiteral("to"), to},
                                           {QStringLiteral("call_id"), call},
                                           {QStringLiteral("kind"), kind},
                                           {QStringLiteral("payload"), payload}});
            },
            Qt::QueuedConnection);
    };
    cursor_ = std::make_unique<CursorForwarder>(std::move(h));
}

// Runs from the pipeline's cursor hook. Each update keeps the cursor out of the captured video
// while forwarding is on, and nothing happens without signalling at construction or a capture.
void HostMedia::sendCursorUpdate() {
    if (!cursor_->enabled() || !capture_ || !hasSignaling_)
        return;
    capture_->setCursorEnabled(false);
    cursor_->update(capture_->cursorInfo());
}

bool HostMedia::cursorForwarding() const {
    return cursor_->enabled();
}

// Forwarding starts even before the capture exists; a capture present now stops drawing the cursor
// into the video at once.
void HostMedia::cursorLocal() {
    cursor_->enable();
    if (capture_)
        capture_->setCursorEnabled(false);
    env_.log(QStringLiteral(
        "🖱 控制端本地渲染光标已启用（光标不再合成进视频）"));
}

// A new primary starts without forwarding until it asks again through `cursorLocal`.
void HostMedia::primaryChanged() {
    cursor_->disable();
}

}  // namespace vexora
