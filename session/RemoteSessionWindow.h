#pragma once

#include "core/p2p/P2PState.h"
#include "session/ControllerPeer.h"
#include "session/StatsTick.h"
#include "session/host/ControllerList.h"
#include "session/host/HostMedia.h"
#include "session/host/HostSide.h"
#include "session/viewer/RemoteCursor.h"
#include "session/viewer/SessionToolbar.h"
#include "session/viewer/ViewerDisplay.h"
#include "session/viewer/ViewerInput.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace vexora {

class ChatPanel;
class H264Encoder;
class HostAudio;
class HostPipeline;
class PeerLink;
class Signaling;
class ViewerMedia;

// The two roles of a session window. The numbers are the window's own and the
// opposite of the process roles: a controller program runs viewers.
enum class WindowRole : int { Viewer = 0, Host = 1 };

// One live remote session. On the controller it is the viewer, a shown window;
// on the agent the host, never shown and without a parent. Both roles run one
// peer-to-peer link to the peer and a 1 s statistics timer. The session hub
// makes it, sets its role and end reason, and deletes it later; its close
// event says "bye" to the peers and emits sessionClosed once.
//
// Threads: everything here runs on the GUI thread. The link's thread reaches
// the window only through queued calls (PeerLink); the controller list is the
// one structure that other threads read, under its mutex.
class RemoteSessionWindow : public QMainWindow {
    Q_OBJECT
public:
    // The picture widget (its own file pair); made by the constructor.
    class FrameCanvas;

    RemoteSessionWindow(Signaling* sig, const QString& callId, const QString& peerId,
                        QWidget* parent = nullptr);
    // Releases the link (stop and join) before the media objects.
    ~RemoteSessionWindow() override;

    WindowRole role() const { return role_; }
    void setRole(WindowRole role) { role_ = role; }
    // The "reason" of every "bye" this window sends; empty: it sends none.
    const QString& endReason() const { return endReason_; }
    void setEndReason(const QString& reason) { endReason_ = reason; }
    // No "bye" to the primary peer (extra controllers still get theirs).
    bool skipBye() const { return skipBye_; }
    void setSkipBye(bool skip) { skipBye_ = skip; }
    // Viewer: the host; host: the primary controller (changes on promotion).
    QString peerId() const { return controllers_.peerId(); }
    QString callId() const { return controllers_.callId(); }
    bool primaryViewOnly() const { return controllers_.primaryViewOnly(); }
    int displayMode() const { return display_->displayMode(); }
    int zoomPercent() const { return display_->zoomPercent(); }
    int quality() const { return quality_; }

    // Signal routing and the controllers of a hosted session.
    void forwardSignal(const QString& kind, const QJsonObject& payload);
    void addRelay(const QString& host, quint16 port, const QByteArray& token);
    int controllerCount() const;
    void setViewOnly(bool viewOnly);
    bool hasController(const QString& peer, const QString& callId) const;
    bool addController(const QString& peerId, const QString& callId, bool viewOnly);
    // When the primary leaves, the first extra that `mayLead` accepts takes its place.
    bool removeController(const QString& peerId, const QString& callId,
                          const std::function<bool(const QString& peer)>& mayLead = {});
    // The primary first, then the extra controllers.
    QList<ControllerPeer> controllers() const { return controllers_.all(); }

    // Chat and host notices.
    void toggleChat();
    void sendChat();
    void appendChat(const QString& who, const QString& text);
    void onPushMsg(const QString& from, const QString& text);
    void pushHostNotice(const QString& text);
    ChatPanel* chatPanel() const { return chat_; }

    // The link's state, read where a sender chooses between the link and the relay.
    P2PState p2pState() const;
    bool p2pViaRelay() const;

    // Viewer media path: judges, decodes and shows (or plays) one media frame.
    void handleMediaFrame(const std::uint8_t* data, int length, bool sizeOnly);
    void handleAudioFrame(const std::uint8_t* data, int length);
    // Asks the host for a keyframe (over the link and as "nack"), rate-limited;
    // viewer role only, after the first video frame.
    void requestKeyframe();
    // Steady ms since the last decoded picture; -1 before the first.
    std::int64_t msSinceLastFrame() const;
    // The once-a-second figures; the toolbar's statistics text among them.
    const StatsTick& statsTick() const { return *tick_; }
    FrameCanvas* canvas() const { return canvas_; }
    const ViewerMedia& viewerMedia() const { return *media_; }
    // The steady clock (ms) of the media path; tests drive stall times with their own.
    void setSteadyClock(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }

    // Viewer input, control token, monitor, quality and view size; the canvas
    // and the toolbar call these (ViewerInput has the rules).
    void sendInput(const QJsonObject& message) { input_->sendInput(message); }
    void sendMouseMove(double x, double y) { input_->sendMouseMove(x, y); }
    void sendMouseButton(const QString& btn, bool down) { input_->sendMouseButton(btn, down); }
    void sendWheel(int dx, int dy) { input_->sendWheel(dx, dy); }
    void sendKey(std::uint32_t vk, bool down, bool ext) { input_->sendKey(vk, down, ext); }
    void requestMonitor() { input_->requestMonitor(); }
    void setQuality(int mode) {
        quality_ = mode;
        input_->setQuality(mode);
    }
    void requestControl() { input_->requestControl(); }
    void sendViewSize() { input_->sendViewSize(); }
    // Releases every key and button the viewer holds down (focus loss, close,
    // the end of take-over).
    void releaseHeldInput() { input_->releaseHeld(); }
    bool tokenMode() const { return input_->tokenMode(); }
    bool ownsControl() const { return input_->ownsControl(); }
    ViewerInput& viewerInput() { return *input_; }

    // Host: starts the screen capture and the video pipeline, reporting each
    // step as a host notice. Input, audio and the control token are not started
    // yet.
    void startControlled();
    // From startControlled until the host's start has come to its end: on a
    // Wayland desktop the capture waits for the person's consent to share the
    // screen, and the session may end meanwhile. The hub then only closes the
    // window; it deletes itself once the start has ended, having said so.
    bool starting() const;
    // The running video pipeline; null before startControlled or after it stopped.
    const HostPipeline* hostPipeline() const { return hostMedia_->pipeline(); }
    HostPipeline* hostPipeline() { return hostMedia_->pipeline(); }
    // The sound sent to the primary; null before startControlled reached it.
    const HostAudio* hostAudio() const { return hostMedia_->audio(); }
    // Makes the encoder for each new output size; before startControlled.
    // Tests put a failing one here, as the library cannot be made to fail.
    using EncoderFactory =
        std::function<std::unique_ptr<H264Encoder>(int width, int height, int kbps)>;
    void setEncoderFactory(EncoderFactory factory) {
        hostMedia_->setEncoderFactory(std::move(factory));
    }

    // Host, capture thread: the pointer to the controllers, once asked for.
    void sendCursorUpdate();
    // Host: true after a viewer asked to draw the pointer itself.
    bool cursorForwarding() const;
    // Viewer: the host's pointer as last received.
    const RemoteCursor& remoteCursor() const { return remoteCursor_; }

    // Host: input of the token holder (a viewer never injects what reaches it),
    // the control token with the host information, and the handlers of viewer
    // reports (HostSide has the rules).
    void ingestInput(const QJsonObject& input) {
        if (role_ == WindowRole::Host)
            host_->input().ingest(input);
    }
    void mapNormalizedToScreen(double nx, double ny) {
        host_->input().mapNormalizedToScreen(nx, ny);
    }
    void injectText(const QString& text, bool viaClipboard) {
        host_->input().injectText(text, viaClipboard);
    }
    void setControlHolder(const QString& holder, int repeats) {
        host_->control().setControlHolder(holder, repeats);
    }
    void broadcastControlState() {
        if (role_ == WindowRole::Host)
            host_->control().broadcastControlState();
    }
    void onControlRequest(const QString& kind, const QString& from) {
        if (role_ == WindowRole::Host)
            host_->control().onControlRequest(kind, from);
    }
    void broadcastHostInfo() {
        if (role_ == WindowRole::Host)
            host_->control().broadcastHostInfo(false);
    }
    QString controlHolder() const { return host_->control().holder(); }
    void onNack(std::uint32_t id) {
        if (role_ == WindowRole::Host)
            host_->feedback().onNack(id);
    }
    void onLatPong(const QJsonObject& payload) { host_->feedback().onLatPong(payload); }
    void onQualityMode(int mode) {
        if (role_ == WindowRole::Host)
            host_->feedback().onQualityMode(mode);
    }
    void onViewSize(int width, int height) {
        if (role_ == WindowRole::Host)
            host_->feedback().onViewSize(width, height);
    }
    void onLatReport(const QJsonObject& payload) { host_->feedback().onLatReport(payload); }
    const HostInput& hostInput() const { return host_->input(); }
    const HostFeedback& hostFeedback() const { return host_->feedback(); }

    // The viewer's caps and token state (ViewerInput), the pointer it is told
    // about (RemoteCursor), the host's monitors (ViewerDisplay).
    void sendSessionCaps();
    void onCursorLocal();
    void onCursorShape(int cursorId, bool hidden);
    void onControlState(const QJsonObject& payload);
    void onCursorPos(const QJsonObject& payload);
    void onMonitorsInfo(const QJsonObject& payload);
    // Viewer: saves the canvas's last picture (ScreenshotWriter) and says where.
    void takeScreenshot();
    // Viewer: the canvas's pointer from the host's shape and the token state.
    void applyCursor();

    // The toolbar, its menus and the display modes: SessionToolbar builds the
    // bar and the menus, ViewerDisplay has the rules.
    QToolBar* toolbar() const { return toolbar_->bar(); }
    QLabel* statsLabel() const { return toolbar_->statsLabel(); }
    const SessionToolbar& sessionToolbar() const { return *toolbar_; }
    bool fullScreenMode() const { return display_->fullScreen(); }
    bool takeOver() const { return display_->takeOver(); }
    bool muted() const { return display_->muted(); }
    bool recording() const { return display_->recording(); }
    // The host's monitors from its last "monitors" notice.
    const DisplayGeometry::Monitors& remoteMonitors() const { return display_->monitors(); }
    void showDisplayModeMenu() { toolbar_->showDisplayModeMenu(); }
    void setDisplayMode(bool fullScreen, int mode) { display_->setDisplayMode(fullScreen, mode); }
    void updateFullscreenToolbar(int y) { display_->updateFullscreenToolbar(y); }
    QSize remoteLogicalSize() const { return display_->remoteLogicalSize(); }
    void fitWindowKeepAspect() { display_->fitWindowKeepAspect(); }
    void fitWindowToFrame() { display_->fitWindowToFrame(); }
    void setZoom(int delta) { display_->setZoom(delta); }
    void setTakeOver(bool on) { display_->setTakeOver(on); }
    void showQualityMenu() { toolbar_->showQualityMenu(); }
    void showCaptureMenu() { toolbar_->showCaptureMenu(); }
    void toggleRecording() { display_->toggleRecording(); }
    void toggleMute() { display_->toggleMute(); }
    void updateMonitorAction() { display_->updateMonitorAction(); }
    void chooseFileToSend() { display_->chooseFileToSend(); }

signals:
    void logLine(QString line);
    void requestSendFile(QString path);
    void requestInvite();
    void sessionClosed();

public slots:
    // A media frame from the link's thread, invoked by name, queued.
    void onP2PFrame(QByteArray body);
    // A binary signalling message (media relayed by the server).
    void onRelayFrame(QByteArray data);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    int readSettings();
    void startLink();
    void sendSignal(const QString& kind, const QJsonObject& payload);
    void showLinkLine(const QString& line);
    void sendBye(const QString& to, const QString& callId);
    void ensureChat();
    void onStatsTick();
    void makeViewerMedia();
    void makeViewerInput();
    void makeHostMedia();
    void makeHostSide();
    void makeStatsTick();
    void makeViewerFrame(int displayMode);

    // Not owned. A window still starting outlives the hub and its client (it
    // goes once the start returns): the pointer must see the client go.
    QPointer<Signaling> sig_;
    WindowRole role_ = WindowRole::Viewer;
    QString endReason_ = QStringLiteral("user_close");
    ControllerList controllers_;
    bool skipBye_ = false;
    bool closedSignalled_ = false;
    int quality_ = 3;
    ChatPanel* chat_ = nullptr;      // Qt child, made on first use
    FrameCanvas* canvas_ = nullptr;  // Qt child (central widget)
    std::function<std::int64_t()> clock_;
    std::unique_ptr<ViewerMedia> media_;
    std::unique_ptr<SessionToolbar> toolbar_;  // its widgets are Qt children
    std::unique_ptr<ViewerDisplay> display_;
    RemoteCursor remoteCursor_;
    std::unique_ptr<ViewerInput> input_;
    std::unique_ptr<PeerLink> link_;
    // Owns the injector; its capture pointer is not used once the destructor runs.
    std::unique_ptr<HostSide> host_;
    // Its capture and recording threads use the link and the host side: the
    // destructor stops them before either goes.
    std::unique_ptr<HostMedia> hostMedia_;
    std::unique_ptr<StatsTick> tick_;
};

}  // namespace vexora
