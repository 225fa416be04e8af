/*
 * A main window for one remote session, acting as viewer or host according to role_. The
 * constructor builds its helpers in a fixed order and starts the peer link last. The helpers reach
 * back to the window through lambdas for the link, the clock, the status bar and signalling. Media
 * arrives from the link through onP2PFrame or from the signalling server as relay envelopes, and
 * only a viewer decodes it. Closing sends byes to extra controllers and to the primary, and
 * sessionClosed is emitted at most once.
 */
#include "session/RemoteSessionWindow.h"

#include "core/App.h"
#include "core/Signaling.h"
#include "core/SteadyClock.h"
#include "session/ChatPanel.h"
#include "session/PeerLink.h"
#include "session/RelayEnvelope.h"
#include "session/StatsTick.h"
#include "session/host/HostMedia.h"
#include "session/host/HostSide.h"
#include "session/viewer/FrameCanvas.h"
#include "session/viewer/ScreenshotWriter.h"
#include "session/viewer/ViewerMedia.h"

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
constexpr int kNoPictureMs = 3000;
constexpr int kScreenshotMs = 5000;

}  // namespace

RemoteSessionWindow::RemoteSessionWindow(Signaling* sig, const QString& callId,
                                         const QString& peerId, QWidget* parent)
    : QMainWindow(parent), sig_(sig), controllers_(peerId, callId) {
    setWindowTitle(kTitlePrefix + peerId);
    resize(1280, 720);
    setFocusPolicy(Qt::StrongFocus);
    // Settings are read before the viewer frame is made, since it takes the display mode.
    const int displayMode = readSettings();
    setStyleSheet(QLatin1String(kStyle));
    // A one-second tick drives the statistics, the host's control tick and the viewer's stall
    // repaint.
    auto* stats = new QTimer(this);
    connect(stats, &QTimer::timeout, this, &RemoteSessionWindow::onStatsTick);
    stats->start(1000);
    // clock_ is set before the helpers whose clock lambdas call it are made.
    clock_ = [] { return steadyMs(); };
    canvas_ = new FrameCanvas(this);
    setCentralWidget(canvas_);
    // Order matters: the viewer frame takes media_, and makeStatsTick takes media_ and
    // host_->feedback(), so the media and the host side come first.
    makeViewerMedia();
    makeViewerFrame(displayMode);
    makeHostMedia();
    makeViewerInput();
    makeHostSide();
    makeStatsTick();
    statusBar()->showMessage(QStringLiteral("等待远端画面..."));
    // Without a signalling object no relay frames arrive, and no signals or chat are sent.
    if (sig_)
        connect(sig_, &Signaling::binaryReceived, this, &RemoteSessionWindow::onRelayFrame);
    // Started last, once every object that the link's handlers reach exists.
    startLink();
}

RemoteSessionWindow::~RemoteSessionWindow() {
    // The canvas's focus-out handler calls back into the window: it goes while
    // the window is whole (hiding a destroyed window moves the focus out).
    delete canvas_;
    // Set to null so that later calls that check canvas_ skip it.
    canvas_ = nullptr;
    // The capture and recording threads use the pipeline and the link: they stop first.
    hostMedia_->stop();
    host_->input().releaseAll();
    // Reset here, before the other members go, so that no transport callback posts to a window
    // being destroyed.
    link_.reset();
}

void RemoteSessionWindow::makeViewerMedia() {
    ViewerMedia::Handlers h;
    h.log = [this](const QString& line) { emit logLine(line); };
    // A key-frame request goes over the link when one exists and also as a "nack" signal through
    // the server, so it can reach the host either way.
    h.keyframeRequest = [this](std::uint32_t id) {
        if (link_)
            link_->sendKeyframeRequest(id);
        sendSignal(QStringLiteral("nack"),
                   QJsonObject{{QStringLiteral("id"), static_cast<qint64>(id)}});
    };
    h.picture = [this](const QImage& picture) {
        if (canvas_)
            canvas_->setFrame(picture);
        display_->firstPicture();
    };
    // A host window's player plays nothing: its sound server is the host's business.
    h.playerLog = [this](const QString& line) {
        if (role_ == WindowRole::Viewer)
            emit logLine(line);
    };
    media_ = std::make_unique<ViewerMedia>([this] { return clock_(); }, std::move(h));
}

void RemoteSessionWindow::makeViewerInput() {
    ViewerInput::Context c;
    c.sig = sig_;
    // A lambda rather than a pointer, because link_ is only made later in startLink.
    c.link = [this] { return link_.get(); };
    c.peerId = peerId();
    c.callId = callId();
    c.clock = [this] { return clock_(); };
    c.status = [this](const QString& text, int ms) { statusBar()->showMessage(text, ms); };
    c.refreshCanvas = [this] {
        canvas_->update();
        applyCursor();
    };
    // Absent unless this is a viewer that has seen video and the canvas holds a frame.
    c.viewArea = [this]() -> std::optional<QSize> {
        if (role_ != WindowRole::Viewer || !media_->judge().videoSeen() ||
            canvas_->frame().isNull())
            return std::nullopt;
        return canvas_->viewArea();
    };
    c.recheckViewSize = [this](int ms) {
        // The timer has the window as its context, so it is dropped if the window goes first.
        QTimer::singleShot(ms, this, [this] { sendViewSize(); });
    };
    c.awaitControl = [this](int ms, int request) {
        QTimer::singleShot(ms, this, [this, request] { input_->controlUnanswered(request); });
    };
    input_ = std::make_unique<ViewerInput>(std::move(c));
}

int RemoteSessionWindow::readSettings() {
    const int quality = settings().value(QStringLiteral("Session/Quality"), 3).toInt();
    // Quality outside 1..4, e.g. 7, becomes 3; a display mode outside 0..3 becomes 0.
    quality_ = quality >= 1 && quality <= 4 ? quality : 3;
    const int mode = settings().value(QStringLiteral("Session/DisplayMode"), 0).toInt();
    return mode >= 0 && mode <= 3 ? mode : 0;
}

void RemoteSessionWindow::makeViewerFrame(int displayMode) {
    toolbar_ = std::make_unique<SessionToolbar>(this);
    display_ = std::make_unique<ViewerDisplay>(this, toolbar_.get(), media_.get(), displayMode);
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
    // The window is the context of the link's queued calls, so calls still pending when it goes
    // are dropped.
    link_ = std::make_unique<PeerLink>(this, std::move(h));
    link_->start();
}

void RemoteSessionWindow::sendSignal(const QString& kind, const QJsonObject& payload) {
    if (!sig_)
        return;
    // Every signal carries this window's peer and call id, so the far side can match it to its
    // session.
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
    // Idle when there is no link.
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
    // Relay settings with an empty host or an empty token are ignored.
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
    // Only a host window accepts extra controllers.
    if (role_ != WindowRole::Host)
        return false;
    int count = 0;
    // When add refuses, nothing is logged and host_ is not told.
    if (!controllers_.add(ControllerPeer{peerId, callId, viewOnly}, &count))
        return false;
    host_->joined();
    emit logLine(
        QStringLiteral("👥 新控制端 %1 接入（%2），当前 %3 个控制端")
            .arg(peerId, viewOnly ? QStringLiteral("仅查看") : QStringLiteral("可请求控制"))
            .arg(count + 1));
    return true;
}

bool RemoteSessionWindow::removeController(const QString& peerId, const QString& callId,
                                           const std::function<bool(const QString&)>& mayLead) {
    if (role_ != WindowRole::Host)
        return false;
    const ControllerList::Removal r = controllers_.remove(peerId, callId, mayLead);
    // Only the removal of an extra or a promotion returns true; PrimaryAlone and None change
    // nothing here and return false.
    switch (r.kind) {
        case ControllerList::Removal::Kind::Extra:
            emit logLine(QStringLiteral("👥 控制端 %1 离开，当前 %2 个控制端")
                             .arg(r.leftPeer)
                             .arg(r.remaining + 1));
            host_->control().left(r);
            return true;
        case ControllerList::Removal::Kind::Promoted: {
            // Read after the removal, so the title and the log show the peer that now leads.
            const QString primary = controllers_.peerId();
            host_->promoted();
            hostMedia_->primaryChanged();  // the new primary asks for the pointer itself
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
    // sig_ must not be null; both callers check it.
    sig_->send(QStringLiteral("bye"), QJsonObject{{QStringLiteral("to"), to},
                                                  {QStringLiteral("call_id"), callId},
                                                  {QStringLiteral("reason"), endReason_}});
}

void RemoteSessionWindow::closeEvent(QCloseEvent* event) {
    display_->closing();
    if (role_ == WindowRole::Viewer)
        input_->releaseHeld();  // before the bye, while the link still runs
    hostMedia_->stop();
    media_->closePlayer();
    // Extras are taken out of the list whether or not byes go; byes are sent only when an end
    // reason is set.
    const QList<ControllerPeer> extras = controllers_.takeExtras();
    if (sig_ && !endReason_.isEmpty()) {
        for (const ControllerPeer& c : extras)
            sendBye(c.peerId, c.callId);
    }
    host_->control().dropHolder();
    // skipBye_ suppresses the primary's bye; after one close it is set and the reason cleared, so
    // a second close sends nothing.
    if (sig_ && !skipBye_ && !endReason_.isEmpty())
        sendBye(peerId(), callId());
    skipBye_ = true;
    endReason_.clear();
    event->accept();
    // closeEvent can run more than once; sessionClosed is emitted only the first time.
    if (!closedSignalled_) {
        closedSignalled_ = true;
        emit sessionClosed();
    }
}

void RemoteSessionWindow::ensureChat() {
    // The chat panel is made on first use and kept afterwards.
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
    // Echoed locally only after the text has been handed to signalling.
    appendChat(ChatPanel::localName(), text);
    chat_->chatInput()->clear();
}

void RemoteSessionWindow::appendChat(const QString& who, const QString& text) {
    ensureChat();
    chat_->appendLine(who, text);
}

void RemoteSessionWindow::onPushMsg(const QString& from, const QString& text) {
    // A sender with no name is shown under a generic label.
    appendChat(from.isEmpty() ? QStringLiteral("对方") : from, text);
    chat_->show();
    chat_->raise();
}

void RemoteSessionWindow::pushHostNotice(const QString& text) {
    statusBar()->showMessage(text, kHostNoticeMs);
    emit logLine(text);
    const QString peer = peerId();
    // Only notices that start with the warning sign are also pushed to the peer as chat, with a
    // prefix.
    if (text.startsWith(QStringLiteral("⚠")) && sig_ && !peer.isEmpty())
        sig_->send(QStringLiteral("push_msg"),
                   QJsonObject{{QStringLiteral("to"), peer},
                               {QStringLiteral("text"), QStringLiteral("[屏幕共享] ") + text}});
}

void RemoteSessionWindow::onP2PFrame(QByteArray body) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(body.constData());
    // Anything that is not video, including an empty body, is handled in full.
    if (body.isEmpty() || body.at(0) != 0x02) {
        handleMediaFrame(data, int(body.size()), false);
        return;
    }
    // Newer video frames queued behind this one: decode it (the decoder needs
    // every frame) but leave the conversion and the paint to the newest.
    const bool sizeOnly = link_ && link_->videoFrameTaken() > 1;
    // With three video frames queued, the first two get counts 3 and 2 and are only sized, while
    // the last gets 1 and is painted.
    handleMediaFrame(data, int(body.size()), sizeOnly);
}

void RemoteSessionWindow::onRelayFrame(QByteArray data) {
    const QByteArrayView frame = RelayEnvelope::unwrap(data);
    // A message that is too short or lacks the marker is ignored; its id field is not checked.
    if (frame.isEmpty())
        return;
    handleMediaFrame(reinterpret_cast<const std::uint8_t*>(frame.data()), int(frame.size()), false);
}

void RemoteSessionWindow::handleMediaFrame(const std::uint8_t* data, int length, bool sizeOnly) {
    // A host window ignores media frames from either path.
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
    if (role_ == WindowRole::Host) {
        host_->control().tick();
        tick_->hostTick();
    } else {
        if (canvas_ && media_->msSinceLastFrame() >= 5000)
            canvas_->update();
        tick_->viewerTick();
    }
    // Runs for both roles, after the role's tick has updated the numbers.
    toolbar_->setStats(tick_->statsText());
}

void RemoteSessionWindow::makeStatsTick() {
    StatsTick::Env env;
    env.viewerClock = [this] { return clock_(); };
    // The host side always uses the steady clock; the viewer side goes through clock_.
    env.hostClock = [] { return steadyMs(); };
    env.sig = sig_;
    env.link = [this] { return link_.get(); };
    env.peerId = [this] { return peerId(); };
    env.signal = [this](const QString& kind, const QJsonObject& payload) {
        sendSignal(kind, payload);
    };
    env.log = [this](const QString& line) { emit logLine(line); };
    env.pipeline = [this] { return hostMedia_->pipeline(); };
    // Taken as a pointer now, so host_ must already exist: makeHostSide runs before makeStatsTick.
    env.feedback = &host_->feedback();
    env.media = media_.get();
    env.status = [this](const QString& text, int ms) { statusBar()->showMessage(text, ms); };
    env.requestKeyframe = [this] { requestKeyframe(); };
    env.sendViewSize = [this] { sendViewSize(); };
    // An empty size once the canvas is gone.
    env.frameSize = [this] { return canvas_ ? canvas_->frame().size() : QSize(); };
    tick_ = std::make_unique<StatsTick>(std::move(env));
}

void RemoteSessionWindow::sendSessionCaps() {
    if (role_ == WindowRole::Viewer)
        input_->sendSessionCaps(quality_);
}

void RemoteSessionWindow::onControlState(const QJsonObject& payload) {
    if (role_ != WindowRole::Viewer)
        return;
    input_->onControlState(payload);
    if (input_->tokenMode())
        toolbar_->showControl(input_->controlText());
}

void RemoteSessionWindow::onMonitorsInfo(const QJsonObject& payload) {
    if (role_ == WindowRole::Viewer)
        display_->onMonitorsInfo(payload);
}

void RemoteSessionWindow::startControlled() {
    if (role_ != WindowRole::Host)
        return;
    // The capture starts view-only when the primary is view-only.
    hostMedia_->start(primaryViewOnly());
}

bool RemoteSessionWindow::starting() const {
    return hostMedia_->starting();
}

void RemoteSessionWindow::sendCursorUpdate() {
    hostMedia_->sendCursorUpdate();
}

bool RemoteSessionWindow::cursorForwarding() const {
    return hostMedia_->cursorForwarding();
}

void RemoteSessionWindow::onCursorLocal() {
    if (role_ == WindowRole::Host)
        hostMedia_->cursorLocal();
}

void RemoteSessionWindow::onCursorShape(int cursorId, bool hidden) {
    if (role_ != WindowRole::Viewer)
        return;
    remoteCursor_.setShape(cursorId, hidden);
    applyCursor();
}

void RemoteSessionWindow::applyCursor() {
    if (role_ != WindowRole::Viewer || !canvas_)
        return;
    // The argument is whether another controller holds the token; an absent shape unsets the
    // canvas cursor.
    const std::optional<Qt::CursorShape> shape =
        remoteCursor_.canvasShape(tokenMode() && !ownsControl());
    if (shape)
        canvas_->setCursor(*shape);
    else
        canvas_->unsetCursor();
}

void RemoteSessionWindow::onCursorPos(const QJsonObject& payload) {
    if (role_ != WindowRole::Viewer || !canvas_)
        return;
    remoteCursor_.setPosition(payload);
    // The canvas draws the position only while another controller holds the token.
    if (tokenMode() && !ownsControl())
        canvas_->update();
}

void RemoteSessionWindow::takeScreenshot() {
    if (role_ != WindowRole::Viewer)
        return;
    if (!canvas_ || canvas_->frame().isNull()) {
        statusBar()->showMessage(QStringLiteral("还没有画面可截屏"), kNoPictureMs);
        return;
    }
    // The name uses the wall clock at the moment of saving, and the path is shown whether or not
    // the save worked.
    const ScreenshotWriter::Result r =
        ScreenshotWriter::save(canvas_->frame(), ScreenshotWriter::defaultFolder(), peerId(),
                               QDateTime::currentDateTime());
    statusBar()->showMessage(
        (r.ok ? QStringLiteral("已保存 ") : QStringLiteral("⚠ 保存失败 ")) + r.path, kScreenshotMs);
}

// ---- Host: input, control token and viewer reports ----

void RemoteSessionWindow::makeHostMedia() {
    HostMedia::Env env;
    env.context = this;
    env.sig = sig_;
    env.controllers = &controllers_;
    env.link = [this] { return link_.get(); };
    // A lambda, because host_ is made after the host media.
    env.host = [this] { return host_.get(); };
    env.log = [this](const QString& line) { emit logLine(line); };
    env.notice = [this](const QString& text) { pushHostNotice(text); };
    // Ended while the capture waited for consent: the hub left the window to
    // go once its start had ended.
    env.settled = [this] {
        // Deletes the window only if it has already signalled that it closed.
        if (closedSignalled_)
            deleteLater();
    };
    hostMedia_ = std::make_unique<HostMedia>(std::move(env));
}

void RemoteSessionWindow::makeHostSide() {
    HostSide::Env env;
    env.sig = sig_;
    env.pipeline = [this] { return hostMedia_->pipeline(); };
    env.link = [this] { return link_.get(); };
    env.capture = [this] { return hostMedia_->capture(); };
    // The primary is read at each call, so it follows a promotion.
    env.primaryPeer = [this] { return peerId(); };
    env.log = [this](const QString& line) { emit logLine(line); };
    env.notice = [this](const QString& text) { pushHostNotice(text); };
    host_ = std::make_unique<HostSide>(controllers_, std::move(env));
}

}  // namespace vexora
