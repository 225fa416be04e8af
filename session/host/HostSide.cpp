/*
 * Builds the host's input, control and feedback parts, each from a Hooks struct of lambdas. These
 * reach back into this object or into the window through Env getters, which may return null and
 * are checked at each call. The lambdas capture this and read parts made after them. For example,
 * input's holder hook reads control_, and control's holderChanged hook uses input_. So no hook may
 * run inside another part's constructor. The window's events (started, joined, promoted) turn into
 * forced keyframes, link stops and control calls on the GUI thread.
 */
#include "session/host/HostSide.h"

#include "core/Signaling.h"
#include "core/SteadyClock.h"
#include "media/capture/ScreenCapture.h"
#include "media/input/InputInjector.h"
#include "session/PeerLink.h"
#include "session/host/HostPipeline.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSysInfo>
#include <QTimer>

#include <cmath>

namespace vexora {
namespace {

// Given to HostControl at start: the host information resend count and the control holder repeat
// count.
constexpr int kStartHostInfoResends = 6;
constexpr int kStartControlRepeats = 5;
// Frames after a monitor switch before the viewers are told.
constexpr int kMonitorInfoFrames = 2;

}  // namespace

HostSide::HostSide(const ControllerList& controllers, Env env) : env_(std::move(env)) {
    makeInput();
    makeControl(controllers);
    makeFeedback();
}

HostSide::~HostSide() = default;

void HostSide::makeInput() {
    HostInput::Hooks h;
    // control_ is made after input_, so this hook works only once construction is over.
    h.holder = [this] { return control_->holder(); };
    h.clock = [] { return steadyMs(); };
    h.log = env_.log;
    // The text is sent as push_msg only while signalling still exists and there is a primary;
    // otherwise it is dropped.
    h.notifyPrimary = [this](const QString& text) {
        const QString peer = env_.primaryPeer();
        if (env_.sig && !peer.isEmpty())
            env_.sig->send(QStringLiteral("push_msg"), QJsonObject{{QStringLiteral("to"), peer},
                                                                   {QStringLiteral("text"), text}});
    };
    // The size of the primary screen's whole virtual desktop, or an empty QSize when there is no
    // screen.
    h.desktopSize = [] {
        const QScreen* screen = QGuiApplication::primaryScreen();
        return screen ? screen->virtualGeometry().size() : QSize();
    };
    // Counting down instead of sending at once lets hostInfoDue fire after frames of the new
    // monitor were captured.
    h.monitorSwitched = [this](int, int) {
        if (HostPipeline* p = env_.pipeline()) {
            p->forceKeyframe = true;
            p->hostInfoCountdown = kMonitorInfoFrames;
        }
    };
    input_ = std::make_unique<HostInput>(std::move(h));
}

void HostSide::makeControl(const ControllerList& controllers) {
    HostControl::Hooks h;
    // The client may go before this does (a window still starting outlives it).
    if (QPointer<Signaling> sig = env_.sig)
        h.send = [sig](const QString& to, const QString& call, const QString& kind,
                       const QJsonObject& payload) {
            // The copied QPointer turns null once the client is destroyed, so it is checked at
            // every send. Without a client at construction, no send hook is set.
            if (!sig)
                return;
            sig->send(QStringLiteral("signal"), QJsonObject{{QStringLiteral("to"), to},
                                                            {QStringLiteral("call_id"), call},
                                                            {QStringLiteral("kind"), kind},
                                                            {QStringLiteral("payload"), payload}});
        };
    h.log = env_.log;
    // Any change of holder calls releaseAll on the input, whatever the old and new ids.
    h.holderChanged = [this](const QString&, const QString&) { input_->releaseAll(); };
    h.monitors = [this] { return monitorsInfo(); };
    control_ = std::make_unique<HostControl>(controllers, std::move(h));
}

void HostSide::makeFeedback() {
    HostFeedback::Hooks h;
    h.clock = [] { return steadyMs(); };
    h.log = env_.log;
    h.forceKeyframe = [this] {
        if (HostPipeline* p = env_.pipeline())
            p->forceKeyframe = true;
    };
    h.lastKeyframeSentMs = [this]() -> std::int64_t {
        const HostPipeline* p = env_.pipeline();
        return p ? p->lastKeyframeSentMs.load() : 0;
    };
    h.lastForcedKeyframeSentMs = [this]() -> std::int64_t {
        const HostPipeline* p = env_.pipeline();
        return p ? p->lastForcedKeyframeSentMs.load() : 0;
    };
    keyframeWindow_ = std::make_unique<QTimer>();
    keyframeWindow_->setSingleShot(true);
    // A coarse timer may fire early, which would only wake the feedback twice.
    keyframeWindow_->setTimerType(Qt::PreciseTimer);
    // With the timer as context, the connection ends with the timer.
    QObject::connect(keyframeWindow_.get(), &QTimer::timeout, keyframeWindow_.get(),
                     [this] { feedback_->grantDeferred(); });
    // Starting a single-shot QTimer again replaces a pending wake. ms is cut to int.
    h.wakeAfter = [this](std::int64_t ms) { keyframeWindow_->start(int(ms)); };
    h.boostRedundancy = [this] {
        if (PeerLink* l = env_.link())
            l->boostRedundancy();
    };
    h.encodedFrames = [this]() -> std::uint64_t {
        const HostPipeline* p = env_.pipeline();
        return p ? p->encodedFrames.load() : 0;
    };
    h.viewSizeLimit = [this](std::uint32_t limit) {
        if (HostPipeline* p = env_.pipeline())
            p->viewSizeLimit = limit;
    };
    feedback_ = std::make_unique<HostFeedback>(std::move(h));
}

void HostSide::startInjector() {
    std::unique_ptr<InputInjector> injector = InputInjector::create();
    if (!injector) {
        // Without an injector, input keeps none and only the picture goes out.
        env_.notice(QStringLiteral("⚠ InputInjector 失败 — 仅推屏"));
        return;
    }
    const std::string diag = injector->takeDiagnostics();
    if (!diag.empty())
        env_.notice(QStringLiteral("🔬 ") + QString::fromStdString(diag));
    input_->setInjector(std::move(injector));
}

void HostSide::started(bool primaryViewOnly) {
    input_->setCapture(env_.capture());
    control_->setHostInfoResends(kStartHostInfoResends);
    // kNone leaves the token with no one when the primary only views.
    control_->setControlHolder(primaryViewOnly ? HostControl::kNone : env_.primaryPeer(),
                               kStartControlRepeats);
}

void HostSide::joined() {
    // A newcomer, or a controller whose repeated call replaced its entry,
    // starts decoding afresh.
    if (HostPipeline* p = env_.pipeline())
        p->forceKeyframe = true;
    control_->joined();
}

void HostSide::promoted() {
    feedback_->primaryChanged();
    // The link belonged to the old primary; the new one gets the relay.
    if (PeerLink* l = env_.link())
        l->stop();
    if (HostPipeline* p = env_.pipeline())
        p->forceKeyframe = true;
    // Drawn into the video again until the new primary draws it itself.
    if (ScreenCapture* c = env_.capture())
        c->setCursorEnabled(true);
}

QJsonObject HostSide::monitorsInfo() {
    ScreenCapture* capture = env_.capture();
    if (!capture)
        return {};
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    // If the capture gives no usable geometry, the size of the last captured frame is used
    // instead; that is 0 before any frame or without a pipeline.
    if (!capture->geometry(&x, &y, &w, &h) || w <= 0 || h <= 0) {
        const HostPipeline* p = env_.pipeline();
        w = p ? p->captureWidth.load() : 0;
        h = p ? p->captureHeight.load() : 0;
    }
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dots = screen ? screen->logicalDotsPerInch() * screen->devicePixelRatio() : 0.0;
    return QJsonObject{{QStringLiteral("count"), capture->monitorCount()},
                       {QStringLiteral("index"), input_->monitorIndex()},
                       {QStringLiteral("name"), QSysInfo::machineHostName()},
                       {QStringLiteral("w"), w},
                       {QStringLiteral("h"), h},
                       {QStringLiteral("dpi"), dots < 1.0 ? 96 : int(std::lround(dots))}};
}

}  // namespace vexora
