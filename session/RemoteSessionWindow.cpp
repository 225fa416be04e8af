#include "session/RemoteSessionWindow.h"

#include "core/App.h"
#include "core/Signaling.h"
#include "core/SteadyClock.h"
#include "media/audio/AudioCapture.h"
#include "media/capture/ScreenCapture.h"
#include "media/codec/H264Encoder.h"
#include "media/codec/OpusEncoderWrap.h"
#include "session/ChatPanel.h"
#include "session/CursorForwarder.h"
#include "session/FrameCanvas.h"
#include "session/HostAudio.h"
#include "session/HostPipeline.h"
#include "session/HostSide.h"
#include "session/PeerLink.h"
#include "session/RelayEnvelope.h"
#include "session/ViewerMedia.h"

#include <QCloseEvent>
#include <QLineEdit>
#include <QStatusBar>
#include <QTimer>

namespace vexora {
namespace {

const QString kTitlePrefix = QStringLiteral("远程会话 — ");

const char kStyle[] =
    "QMainWindow { background: #1E293B; }"
    "QMainWindow::separator { background: #1E293B; width: 0; height: 0; }"
    "QStatusBar { background: #1E293B; color: #94A3B8;              border-top: 1px solid "
    "#334155; }"
    "QStatusBar QLabel { color: #94A3B8; }";

constexpr int kLinkLineMs = 4000;
constexpr int kHostNoticeMs = 8000;
constexpr int kChatStatusMs = 6000;

}  // namespace

RemoteSessionWindow::RemoteSessionWindow(Signaling* sig, const QString& callId,
                                         const QString& peerId, QWidget* parent)
    : QMainWindow(parent), sig_(sig), controllers_(peerId, callId) {
    setWindowTitle(kTitlePrefix + peerId);
    resize(1280, 720);
    setFocusPolicy(Qt::StrongFocus);
    readSettings();
    setStyleSheet(QLatin1String(kStyle));
    auto* stats = new QTimer(this);
    connect(stats, &QTimer::timeout, this, &RemoteSessionWindow::onStatsTick);
    stats->start(1000);
    clock_ = [] { return steadyMs(); };
    canvas_ = new FrameCanvas(this);
    setCentralWidget(canvas_);
    makeViewerMedia();
    makeCursorForwarder();
    makeViewerInput();
    makeHostSide();
    statusBar()->showMessage(QStringLiteral("等待远端画面..."));
    if (sig_)
        connect(sig_, &Signaling::binaryReceived, this, &RemoteSessionWindow::onRelayFrame);
    startLink();
}

RemoteSessionWindow::~RemoteSessionWindow() {
    // The canvas's focus-out handler calls back into the window: it goes while
    // the window is whole (hiding a destroyed window moves the focus out).
    delete canvas_;
    canvas_ = nullptr;
    // The capture and recording threads use the pipeline and the link: they stop first.
    if (capture_)
        capture_->stop();
    audio_.reset();
    host_->input().releaseAll();
    link_.reset();
}

void RemoteSessionWindow::makeViewerMedia() {
    ViewerMedia::Handlers h;
    h.log = [this](const QString& line) { emit logLine(line); };
    h.keyframeRequest = [this](std::uint32_t id) {
        if (link_)
            link_->sendKeyframeRequest(id);
        sendSignal(QStringLiteral("nack"),
                   QJsonObject{{QStringLiteral("id"), static_cast<qint64>(id)}});
    };
    h.picture = [this](const QImage& picture) {
        if (canvas_)
            canvas_->setFrame(picture);
    };
    media_ = std::make_unique<ViewerMedia>([this] { return clock_(); }, std::move(h));
}

void RemoteSessionWindow::makeViewerInput() {
    ViewerInput::Context c;
    c.sig = sig_;
    c.link = [this] { return link_.get(); };
    c.peerId = peerId();
    c.callId = callId();
    c.clock = [this] { return clock_(); };
    c.status = [this](const QString& text, int ms) { statusBar()->showMessage(text, ms); };
    c.refreshCanvas = [this] { canvas_->update(); };
    c.viewArea = [this]() -> std::optional<QSize> {
        if (role_ != WindowRole::Viewer || !media_->judge().videoSeen() ||
            canvas_->frame().isNull())
            return std::nullopt;
        return canvas_->viewArea();
    };
    c.recheckViewSize = [this](int ms) {
        QTimer::singleShot(ms, this, [this] { sendViewSize(); });
    };
    input_ = std::make_unique<ViewerInput>(std::move(c));
}

void RemoteSessionWindow::readSettings() {
    const int mode = settings().value(QStringLiteral("Session/DisplayMode"), 0).toInt();
    if (mode >= 0 && mode <= 3)
        displayMode_ = mode;
    const int quality = settings().value(QStringLiteral("Session/Quality"), 3).toInt();
    quality_ = quality >= 1 && quality <= 4 ? quality : 3;
}

void RemoteSessionWindow::startLink() {
    PeerLink::Handlers h;
    h.signal = [this](const QString& kind, const QJsonObject& payload) {
        sendSignal(kind, payload);
    };
    h.log = [this](const QString& line) { showLinkLine(line); };
    h.videoLost = [this] {
        if (role_ == WindowRole::Viewer)
            requestKeyframe();
    };
    h.keyframeRequest = [this](std::uint32_t id) {
        if (role_ == WindowRole::Host)
            onNack(id);
    };
    h.input = [this](QJsonObject input) {
        // A stopped link belonged to a primary that has left.
        if (role_ == WindowRole::Host && p2pState() != P2PState::Stopped)
            host_->input().ingestLinkInput(std::move(input), peerId());
    };
    h.cursorShape = [this](int cursorId, bool hidden) { onCursorShape(cursorId, hidden); };
    link_ = std::make_unique<PeerLink>(this, std::move(h));
    link_->start();
}

void RemoteSessionWindow::sendSignal(const QString& kind, const QJsonObject& payload) {
    if (!sig_)
        return;
    sig_->send(QStringLiteral("signal"), QJsonObject{{QStringLiteral("to"), peerId()},
                                                     {QStringLiteral("call_id"), callId()},
                                                     {QStringLiteral("kind"), kind},
                                                     {QStringLiteral("payload"), payload}});
}

void RemoteSessionWindow::showLinkLine(const QString& line) {
    statusBar()->showMessage(line, kLinkLineMs);
    emit logLine(line);
}

P2PState RemoteSessionWindow::p2pState() const {
    return link_ ? link_->state() : P2PState::Idle;
}

bool RemoteSessionWindow::p2pViaRelay() const {
    return link_ && link_->isViaRelay();
}

void RemoteSessionWindow::forwardSignal(const QString& kind, const QJsonObject& payload) {
    if (link_)
        link_->forwardSignal(kind, payload);
}

void RemoteSessionWindow::addRelay(const QString& host, quint16 port, const QByteArray& token) {
    if (!host.isEmpty() && !token.isEmpty() && link_)
        link_->setRelay(host, port, token);
}

int RemoteSessionWindow::controllerCount() const {
    return controllers_.extraCount();
}

void RemoteSessionWindow::setViewOnly(bool viewOnly) {
    controllers_.setPrimaryViewOnly(viewOnly);
}

bool RemoteSessionWindow::hasController(const QString& peer, const QString& callId) const {
    return controllers_.has(peer, callId);
}

bool RemoteSessionWindow::addController(const QString& peerId, const QString& callId,
                                        bool viewOnly) {
    if (role_ != WindowRole::Host)
        return false;
    int count = 0;
    if (!controllers_.add(ControllerPeer{peerId, callId, viewOnly}, &count))
        return false;
    host_->joined();
    emit logLine(
        QStringLiteral("👥 新控制端 %1 接入（%2），当前 %3 个控制端")
            .arg(peerId, viewOnly ? QStringLiteral("仅查看") : QStringLiteral("可请求控制"))
            .arg(count + 1));
    return true;
}

bool RemoteSessionWindow::removeController(const QString& peerId, const QString& callId) {
    if (role_ != WindowRole::Host)
        return false;
    const ControllerList::Removal r = controllers_.remove(peerId, callId);
    switch (r.kind) {
        case ControllerList::Removal::Kind::Extra:
            emit logLine(QStringLiteral("👥 控制端 %1 离开，当前 %2 个控制端")
                             .arg(r.leftPeer)
                             .arg(r.remaining + 1));
            host_->control().left(r);
            return true;
        case ControllerList::Removal::Kind::Promoted: {
            const QString primary = controllers_.peerId();
            host_->promoted();
            cursor_->disable();  // the new primary asks for the pointer itself
            setWindowTitle(kTitlePrefix + primary);
            emit logLine(
                QStringLiteral("👥 primary %1 离开，%2 促升为新 primary").arg(r.leftPeer, primary));
            host_->control().left(r);
            return true;
        }
        case ControllerList::Removal::Kind::PrimaryAlone:
        case ControllerList::Removal::Kind::None:
            break;
    }
    return false;
}

void RemoteSessionWindow::sendBye(const QString& to, const QString& callId) {
    sig_->send(QStringLiteral("bye"), QJsonObject{{QStringLiteral("to"), to},
                                                  {QStringLiteral("call_id"), callId},
                                                  {QStringLiteral("reason"), endReason_}});
}

void RemoteSessionWindow::closeEvent(QCloseEvent* event) {
    if (role_ == WindowRole::Viewer)
        input_->releaseHeld();  // before the bye, while the link still runs
    if (capture_)
        capture_->stop();
    if (audio_)
        audio_->stop();
    media_->closePlayer();
    const QList<ControllerPeer> extras = controllers_.takeExtras();
    if (sig_ && !endReason_.isEmpty()) {
        for (const ControllerPeer& c : extras)
            sendBye(c.peerId, c.callId);
    }
    host_->control().dropHolder();
    if (sig_ && !skipBye_ && !endReason_.isEmpty())
        sendBye(peerId(), callId());
    skipBye_ = true;
    endReason_.clear();
    event->accept();
    if (!closedSignalled_) {
        closedSignalled_ = true;
        emit sessionClosed();
    }
}

void RemoteSessionWindow::ensureChat() {
    if (chat_)
        return;
    chat_ = new ChatPanel(peerId(), this);
    connect(chat_, &ChatPanel::sendRequested, this, &RemoteSessionWindow::sendChat);
}

void RemoteSessionWindow::toggleChat() {
    ensureChat();
    chat_->show();
    chat_->raise();
    chat_->activateWindow();
    chat_->chatInput()->setFocus(Qt::OtherFocusReason);
}

void RemoteSessionWindow::sendChat() {
    const QString peer = peerId();
    if (!sig_ || peer.isEmpty() || !chat_)
        return;
    const QString text = chat_->chatInput()->text().trimmed();
    if (text.isEmpty())
        return;
    // Typed text must not vanish: while signalling is down it stays in the input.
    if (!sig_->isConnected()) {
        statusBar()->showMessage(QStringLiteral("信令未连接，消息未发送"), kChatStatusMs);
        return;
    }
    sig_->send(QStringLiteral("push_msg"),
               QJsonObject{{QStringLiteral("to"), peer}, {QStringLiteral("text"), text}});
    appendChat(ChatPanel::localName(), text);
    chat_->chatInput()->clear();
}

void RemoteSessionWindow::appendChat(const QString& who, const QString& text) {
    ensureChat();
    chat_->appendLine(who, text);
}

void RemoteSessionWindow::onPushMsg(const QString& from, const QString& text) {
    appendChat(from.isEmpty() ? QStringLiteral("对方") : from, text);
    chat_->show();
    chat_->raise();
}

void RemoteSessionWindow::pushHostNotice(const QString& text) {
    statusBar()->showMessage(text, kHostNoticeMs);
    emit logLine(text);
    const QString peer = peerId();
    if (text.startsWith(QStringLiteral("⚠")) && sig_ && !peer.isEmpty())
        sig_->send(QStringLiteral("push_msg"),
                   QJsonObject{{QStringLiteral("to"), peer},
                               {QStringLiteral("text"), QStringLiteral("[屏幕共享] ") + text}});
}

void RemoteSessionWindow::onP2PFrame(QByteArray body) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(body.constData());
    if (body.isEmpty() || body.at(0) != 0x02) {
        handleMediaFrame(data, int(body.size()), false);
        return;
    }
    // Newer video frames queued behind this one: decode it (the decoder needs
    // every frame) but leave the conversion and the paint to the newest.
    const bool sizeOnly = link_ && link_->videoFrameTaken() > 1;
    handleMediaFrame(data, int(body.size()), sizeOnly);
}

void RemoteSessionWindow::onRelayFrame(QByteArray data) {
    const QByteArrayView frame = RelayEnvelope::unwrap(data);
    if (frame.isEmpty())
        return;
    handleMediaFrame(reinterpret_cast<const std::uint8_t*>(frame.data()), int(frame.size()), false);
}

void RemoteSessionWindow::handleMediaFrame(const std::uint8_t* data, int length, bool sizeOnly) {
    if (role_ != WindowRole::Viewer)
        return;
    media_->handleMediaFrame(data, length, sizeOnly);
}

void RemoteSessionWindow::handleAudioFrame(const std::uint8_t* data, int length) {
    if (role_ == WindowRole::Viewer)
        media_->handleAudioFrame(data, length);
}

void RemoteSessionWindow::requestKeyframe() {
    if (role_ == WindowRole::Viewer)
        media_->requestKeyframe();
}

std::int64_t RemoteSessionWindow::msSinceLastFrame() const {
    return media_->msSinceLastFrame();
}

void RemoteSessionWindow::onStatsTick() {
    // The canvas has no timer: this tick keeps the stall band's seconds moving.
    if (role_ == WindowRole::Viewer && canvas_ && media_->msSinceLastFrame() >= 5000)
        canvas_->update();
    if (role_ == WindowRole::Host)
        host_->control().tick();
}

void RemoteSessionWindow::sendSessionCaps() {
    if (role_ == WindowRole::Viewer)
        input_->sendSessionCaps(quality_);
}

void RemoteSessionWindow::onControlState(const QJsonObject& payload) {
    if (role_ == WindowRole::Viewer)
        input_->onControlState(payload);
}

void RemoteSessionWindow::onMonitorsInfo(const QJsonObject&) {}

// ---- Host: capture and video delivery ----

namespace {

constexpr qint64 kRelayBacklogBytes = 524288;
constexpr int kCaptureFps = 30;
constexpr int kStartKbps = 4000;
constexpr int kEncoderFps = 60;
constexpr int kHexBytes = 16;
constexpr int kOpusBps = 64000;

QString envOr(const char* name, const QString& fallback) {
    const QString v = QString::fromLocal8Bit(qgetenv(name));
    return v.isEmpty() ? fallback : v;
}

}  // namespace

void RemoteSessionWindow::startControlled() {
    if (role_ != WindowRole::Host || capture_)
        return;
    const QString session = envOr("XDG_SESSION_TYPE", QString());
    const QString wayland = envOr("WAYLAND_DISPLAY", QString());
    pushHostNotice(QStringLiteral("🔧 startControlled v%6 → %1 (session=%2, wayland_display=%3, "
                                  "DISPLAY=%4, desktop=%5)")
                       .arg(peerId(), session.isEmpty() ? QStringLiteral("?") : session,
                            wayland.isEmpty() ? QStringLiteral("(none)") : wayland,
                            envOr("DISPLAY", QStringLiteral("(none)")),
                            envOr("XDG_SESSION_DESKTOP", QStringLiteral("?")),
                            QStringLiteral("1.5.15")));
    pushHostNotice(QStringLiteral("    XAUTHORITY=%1").arg(envOr("XAUTHORITY", "(none)")));
    if (!wayland.isEmpty() || session.toLower().contains(QStringLiteral("wayland")))
        pushHostNotice(QStringLiteral(
            "ℹ Wayland 会话:采集走屏幕共享门户(PipeWire)。被控屏会弹出【共享屏幕授权框】,请点"
            "\"允许/分享\"(仅首次);若没弹框且黑屏,可能是系统缺 ScreenCast "
            "门户后端,可退回 X11/Xorg 会话。"));
    int w = 0;
    int h = 0;
    if (!startCapture(&w, &h))
        return;
    startPipeline(w, h);
    if (!pipeline_)
        return;
    startAudio();
    host_->started(primaryViewOnly());
}

bool RemoteSessionWindow::startCapture(int* width, int* height) {
    capture_ = ScreenCapture::create();
    if (!capture_) {
        pushHostNotice(QStringLiteral("⚠ ScreenCapture 创建失败 (X11 不可用?)"));
        return false;
    }
    capture_->setMaxResolution(2560, 1600);
    const bool ok = capture_->init();
    const std::string diag = capture_->takeDiagnostics();
    if (!diag.empty())
        pushHostNotice(QStringLiteral("🔬采集诊断: ") + QString::fromStdString(diag));
    if (!ok) {
        pushHostNotice(QStringLiteral("⚠ ScreenCapture 初始化失败(Wayland 看上面诊断串定位)"));
        capture_.reset();
        return false;
    }
    host_->startInjector();
    *width = capture_->width();
    *height = capture_->height();
    pushHostNotice(QStringLiteral("ScreenCapture OK, 输出 %1×%2").arg(*width).arg(*height));
    if (*width < 1 || *height < 1) {
        pushHostNotice(QStringLiteral("⚠ ScreenCapture 报告 0×0，捕获不可用"));
        capture_.reset();
        return false;
    }
    return true;
}

void RemoteSessionWindow::startPipeline(int width, int height) {
    auto encoder = H264Encoder::create(width, height, kEncoderFps, kStartKbps);
    if (!encoder) {
        pushHostNotice(QStringLiteral("⚠ H.264 编码器加载失败 — libopenh264.so.7 找不到"));
        capture_.reset();
        return;
    }
    HostPipeline::Hooks hooks;
    hooks.makeEncoder = encoderFactory_;
    if (!hooks.makeEncoder)
        hooks.makeEncoder = [](int w, int h, int kbps) {
            return H264Encoder::create(w, h, kEncoderFps, kbps);
        };
    hooks.clock = [] { return steadyMs(); };
    PeerLink* link = link_.get();
    hooks.p2pConnected = [link] { return link && link->state() == P2PState::Connected; };
    hooks.sendMedia = [link](const QByteArray& m) { return link && link->sendMedia(m); };
    hooks.primaryPeer = [this] { return controllers_.peerId(); };
    hooks.relay = [this](HostPipeline::Relayed r) {
        // The signalling client belongs to the GUI thread.
        QMetaObject::invokeMethod(
            this, [this, r] { relayVideo(r.media, r.toPrimary, r.first); }, Qt::QueuedConnection);
    };
    hooks.log = [this](const QString& line) { emit logLine(line); };
    hooks.cursorUpdate = [this] { sendCursorUpdate(); };
    hooks.hostInfoDue = [this] {
        QMetaObject::invokeMethod(
            this, [this] { host_->control().broadcastHostInfo(true); }, Qt::QueuedConnection);
    };
    pipeline_ = std::make_unique<HostPipeline>(std::move(hooks), std::move(encoder), width, height,
                                               kStartKbps);
    pushHostNotice(
        QStringLiteral("📺 推送 %1×%2 (自适应帧率/码率) → %3").arg(width).arg(height).arg(peerId()));
    HostPipeline* pipeline = pipeline_.get();
    capture_->start(kCaptureFps, [pipeline](const CapturedFrame& f) { pipeline->onFrame(f); });
}

void RemoteSessionWindow::relayVideo(const QByteArray& media, bool toPrimary, bool first) {
    if (!sig_)
        return;
    // A backed-up signalling socket drops video rather than queueing it.
    if (!first && sig_->bytesToWrite() > kRelayBacklogBytes) {
        if (toPrimary && pipeline_)
            ++pipeline_->stats.dropped;
        return;
    }
    if (toPrimary)
        sendRelayed(peerId(), media, first);
    const QList<ControllerPeer> all = controllers_.all();
    for (int i = 1; i < all.size(); ++i)
        sendRelayed(all[i].peerId, media, false);
}

void RemoteSessionWindow::sendRelayed(const QString& peer, const QByteArray& media, bool first) {
    const QByteArray envelope = RelayEnvelope::wrap(peer, media);
    if (envelope.isEmpty())
        return;  // an id that is not 9 bytes cannot be addressed
    if (first) {
        const QString hex = QString::fromLatin1(envelope.left(kHexBytes).toHex(' '));
        emit logLine(
            QStringLiteral("📦 WS pkt 前 16B hex: %1 (size=%2)").arg(hex).arg(envelope.size()));
        if (!peer.isEmpty())
            sig_->send(QStringLiteral("push_msg"),
                       QJsonObject{{QStringLiteral("to"), peer},
                                   {QStringLiteral("text"),
                                    QStringLiteral("[屏幕共享] 📦 pkt hex: ") + hex}});
    }
    sig_->sendBinary(envelope);
}

void RemoteSessionWindow::startAudio() {
    auto opus = OpusEncoderWrap::create(kOpusBps);
    if (!opus)
        emit logLine(QStringLiteral("⚠ Opus 编码器创建失败 — 音频改以裸 PCM 发送"));
    HostAudio::Hooks hooks;
    PeerLink* link = link_.get();
    hooks.peerOpus = [link] { return link && link->peerOpus(); };
    hooks.p2pConnected = [link] { return link && link->state() == P2PState::Connected; };
    hooks.sendMedia = [link](const QByteArray& m) { return link && link->sendMedia(m); };
    if (sig_) {
        hooks.primaryPeer = [this] { return controllers_.peerId(); };
        // The signalling client belongs to the GUI thread; queued calls keep the blocks' order.
        hooks.relay = [this](QByteArray envelope) {
            QMetaObject::invokeMethod(
                this, [this, envelope] { relayAudio(envelope); }, Qt::QueuedConnection);
        };
    }
    audio_ = std::make_unique<HostAudio>(std::move(hooks), std::move(opus));
    if (audio_->start(AudioCapture::create()))
        emit logLine(QStringLiteral("🔊 系统音频采集已启动 (48kHz 单声道)"));
    else
        emit logLine(
            QStringLiteral("⚠ 系统音频采集启动失败 — 若无声请在 pavucontrol → 录制 → "
                           "Vexora 里切到 Monitor 源"));
}

void RemoteSessionWindow::relayAudio(const QByteArray& envelope) {
    // Like video, audio is dropped rather than queued behind a backed-up socket;
    // blocks still queued when the window closed are not sent.
    if (!sig_ || !audio_ || !audio_->running() || sig_->bytesToWrite() > kRelayBacklogBytes)
        return;
    sig_->sendBinary(envelope);
}

// ---- The pointer ----

void RemoteSessionWindow::makeCursorForwarder() {
    CursorForwarder::Hooks h;
    h.controllers = [this] { return controllers_.all(); };
    // The link is made after this and goes only after the capture has stopped.
    h.p2pConnected = [this] { return link_ && link_->state() == P2PState::Connected; };
    h.sendAux = [this](const QByteArray& packet) { return link_ && link_->sendAux(packet); };
    h.signal = [this](const QString& to, const QString& call, const QString& kind,
                      const QJsonObject& payload) {
        // The signalling client belongs to the GUI thread.
        QMetaObject::invokeMethod(
            this,
            [this, to, call, kind, payload] {
                sig_->send(QStringLiteral("signal"),
                           QJsonObject{{QStringLiteral("to"), to},
                                       {QStringLiteral("call_id"), call},
                                       {QStringLiteral("kind"), kind},
                                       {QStringLiteral("payload"), payload}});
            },
            Qt::QueuedConnection);
    };
    cursor_ = std::make_unique<CursorForwarder>(std::move(h));
}

void RemoteSessionWindow::sendCursorUpdate() {
    if (!cursor_->enabled() || !capture_ || !sig_)
        return;
    capture_->setCursorEnabled(false);
    cursor_->update(capture_->cursorInfo());
}

bool RemoteSessionWindow::cursorForwarding() const {
    return cursor_->enabled();
}

void RemoteSessionWindow::onCursorLocal() {
    if (role_ != WindowRole::Host)
        return;
    cursor_->enable();
    if (capture_)
        capture_->setCursorEnabled(false);
    emit logLine(QStringLiteral(
        "🖱 控制端本地渲染光标已启用（光标不再合成进视频）"));
}

void RemoteSessionWindow::onCursorShape(int cursorId, bool hidden) {
    if (role_ == WindowRole::Viewer)
        remoteCursor_.setShape(cursorId, hidden);
}

void RemoteSessionWindow::onCursorPos(const QJsonObject& payload) {
    if (role_ == WindowRole::Viewer && canvas_)
        remoteCursor_.setPosition(payload);
}

// ---- Host: input, control token and viewer reports ----

void RemoteSessionWindow::makeHostSide() {
    HostSide::Env env;
    env.sig = sig_;
    env.pipeline = [this] { return pipeline_.get(); };
    env.link = [this] { return link_.get(); };
    env.capture = [this] { return capture_.get(); };
    env.primaryPeer = [this] { return peerId(); };
    env.log = [this](const QString& line) { emit logLine(line); };
    env.notice = [this](const QString& text) { pushHostNotice(text); };
    host_ = std::make_unique<HostSide>(controllers_, std::move(env));
}

}  // namespace vexora
