// Remote input from the viewer's send to the host's X server: a controller and
// an agent hub in this process, online at the test server, in a session whose
// host injects with XTest into a private Xvfb. A thread with its own X
// connection watches the pointer's moves; a sample ends when it reads the move
// to where the viewer's mouse move points.
//
// - Over the direct link (P2P Control packets on loopback), against a bare
//   Control-packet echo: two links of their own on the same loopback, the far
//   end sending every packet straight back.
// - Over signalling ("input" through the test server), against a signalling
//   echo through the same server between the same two clients ("lat_ping"
//   answered by the host's hub with "lat_pong").
// - The X side alone, as a reference for the link row: an XTest pointer move
//   sent and flushed by a client of this process, seen as a MotionNotify by a
//   watcher client on the same X server.
// Medians of several runs; the target is a ratio of at most 1.0 (one way plus
// the injection within one bare round trip). Every signalling sample starts on
// an idle connection; a third row sends its move one mouse report (8 ms) after
// another one, as a travelling pointer does.
#include "bench/support/BenchSetUp.h"
#include "bench/support/BenchTable.h"
#include "core/Signaling.h"
#include "core/p2p/P2PState.h"
#include "session/PeerLink.h"
#include "session/RemoteSessionWindow.h"
#include "session/SessionHub.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/TestEnv.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTimer>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kRuns = 5;
constexpr int kSamples = 40;
constexpr int kSampleTimeoutMs = 1000;
constexpr int kSettleMs = 60;
constexpr int kMoveGapMs = 8;  // a mouse reporting at 125 Hz
const QString kPassword = QStringLiteral("pw-bench");

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs the GUI thread's events until `done` holds; false after the timeout.
// Whoever makes it hold from another thread posts an empty call to wake us.
bool spinUntil(const std::function<bool()>& done) {
    bool timedOut = false;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&timedOut] { timedOut = true; });
    timer.start(kSampleTimeoutMs);
    while (!done() && !timedOut)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

// Watches the X pointer's moves from a thread of its own, with a client whose
// invisible window lies over the whole screen, on top, selecting pointer
// motion: whatever other windows select, every move's MotionNotify reaches it.
// A sample ends when the watcher reads the event of the armed spot. The
// session's rows and the X side alone are seen the same way, so that their
// difference is the path before the X server.
//
// For the X side alone, a client of this process sends XTest pointer moves to
// a strip along the top edge, where the session's samples never go.
class XMoveWatch {
public:
    bool start() {
        sender_ = XOpenDisplay(nullptr);
        watcher_ = XOpenDisplay(nullptr);
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        if (!sender_ || !watcher_ ||
            !XTestQueryExtension(sender_, &eventBase, &errorBase, &major, &minor))
            return false;
        width_ = DisplayWidth(watcher_, DefaultScreen(watcher_));
        height_ = DisplayHeight(watcher_, DefaultScreen(watcher_));
        strip_ = std::max(8, height_ / 20);
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.event_mask = PointerMotionMask;
        window_ = XCreateWindow(watcher_, DefaultRootWindow(watcher_), 0, 0, unsigned(width_),
                                unsigned(height_), 0, 0, InputOnly, CopyFromParent,
                                CWOverrideRedirect | CWEventMask, &a);
        XMapRaised(watcher_, window_);
        XSync(watcher_, False);
        thread_ = std::thread([this] { run(); });
        return true;
    }
    ~XMoveWatch() {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
        if (watcher_)
            XCloseDisplay(watcher_);
        if (sender_)
            XCloseDisplay(sender_);
    }
    // The pixel the host puts a normalised position on.
    void arm(double nx, double ny) {
        armPixel(int(std::trunc(nx * (width_ - 1))), int(std::trunc(ny * (height_ - 1))));
    }
    std::int64_t hitNs() const { return hitNs_.load(); }
    // XTest move and flush to the top strip, in microseconds until the
    // watcher has the event; negative when it did not come.
    double sample(int i) {
        // Alternate sides of the strip, a little further each time: every move is news.
        const int x = (i % 2 ? width_ / 5 : width_ * 7 / 10) + i % 50;
        const int y = strip_ / 4 + i % (strip_ / 2);
        armPixel(x, y);
        const std::int64_t t0 = nowNs();
        XTestFakeMotionEvent(sender_, DefaultScreen(sender_), x, y, CurrentTime);
        XFlush(sender_);
        if (!spinUntil([&] { return hitNs_.load() != 0; }))
            return -1;
        return double(hitNs_.load() - t0) / 1000.0;
    }

private:
    void armPixel(int x, int y) {
        hitNs_ = 0;
        x_ = x;
        y_ = y;
    }
    void run() {
        const int fd = ConnectionNumber(watcher_);
        while (running_) {
            if (!XPending(watcher_)) {
                pollfd p{fd, POLLIN, 0};
                poll(&p, 1, 50);
                continue;
            }
            XEvent e;
            XNextEvent(watcher_, &e);
            if (e.type == MotionNotify && e.xmotion.x_root == x_.load() &&
                e.xmotion.y_root == y_.load() && hitNs_.load() == 0) {
                hitNs_ = nowNs();
                QMetaObject::invokeMethod(
                    qApp, [] {}, Qt::QueuedConnection);
            }
        }
    }

    Display* sender_ = nullptr;
    Display* watcher_ = nullptr;
    Window window_ = 0;
    int width_ = 0, height_ = 0, strip_ = 0;
    std::thread thread_;
    std::atomic<bool> running_{true};
    std::atomic<int> x_{-1}, y_{-1};
    std::atomic<std::int64_t> hitNs_{0};
};

// Two links of their own on loopback; the host end echoes every Control packet.
class EchoLinks {
public:
    bool start() {
        PeerLink::Handlers far;
        far.signal = [this](const QString& k, const QJsonObject& p) { near_->forwardSignal(k, p); };
        far.input = [this](const QJsonObject& o) {
            farLink_->sendControl(QJsonDocument(o).toJson(QJsonDocument::Compact));
        };
        PeerLink::Handlers near;
        near.signal = [this](const QString& k, const QJsonObject& p) {
            farLink_->forwardSignal(k, p);
        };
        near.input = [this](const QJsonObject&) { backNs_ = nowNs(); };
        farLink_ = std::make_unique<PeerLink>(&farOwner_, std::move(far));
        near_ = std::make_unique<PeerLink>(&nearOwner_, std::move(near));
        return farLink_->start() && near_->start() &&
               QTest::qWaitFor(
                   [&] {
                       return farLink_->state() == P2PState::Connected &&
                              near_->state() == P2PState::Connected;
                   },
                   20000);
    }
    // One round trip in microseconds; negative when it did not come back.
    double roundTrip(int i) {
        backNs_ = 0;
        const QByteArray m =
            QJsonDocument(QJsonObject{{"kind", "echo"}, {"n", i}}).toJson(QJsonDocument::Compact);
        const std::int64_t t0 = nowNs();
        if (!near_->sendControl(m) || !spinUntil([&] { return backNs_ != 0; }))
            return -1;
        return double(backNs_ - t0) / 1000.0;
    }
    ~EchoLinks() {
        near_.reset();
        farLink_.reset();
    }

private:
    QObject farOwner_, nearOwner_;
    std::unique_ptr<PeerLink> farLink_;
    std::unique_ptr<PeerLink> near_;
    std::int64_t backNs_ = 0;
};

struct Session {
    ProgramWindow<AgentWindow> agent;
    ProgramWindow<CtlWindow> ctl;
    RemoteSessionWindow* viewer() const { return hubOf(ctl)->window(); }
    RemoteSessionWindow* host() const { return hubOf(agent)->window(); }
};

bool startSession(HubTestEnv& env, Session& s) {
    s.agent = env.agent(env.nextId('A'));
    s.ctl = env.controller(env.nextId('C'));
    if (!s.agent || !s.ctl)
        return false;
    hubOf(s.agent)->setAccessPolicy(true, kPassword);
    const QString agentId = signalingOf(s.agent)->deviceId();
    hubOf(s.ctl)->callDevice(agentId, QStringLiteral("control"), kPassword, QStringLiteral("bench"),
                             {}, 0);
    const QString self = signalingOf(s.ctl)->deviceId();
    if (!QTest::qWaitFor(
            [&] {
                return s.viewer() && s.host() && s.host()->controlHolder() == self &&
                       s.viewer()->p2pState() == P2PState::Connected &&
                       s.host()->p2pState() == P2PState::Connected;
            },
            30000))
        return false;
    // The viewer is on the X server the host injects into: under the moved
    // pointer its canvas would send moves of its own.
    s.viewer()->hide();
    return true;
}

void signalMove(Session& s, double x, double y) {
    signalingOf(s.ctl)->send(QStringLiteral("input"), {{"to", s.viewer()->peerId()},
                                                       {"call_id", s.viewer()->callId()},
                                                       {"kind", "mouse_move"},
                                                       {"x", x},
                                                       {"y", y}});
}

enum class Way { Link, Signal, SignalBehind };

// Viewer send → pointer on the host's X server, in microseconds; negative on a
// loss. SignalBehind: the move follows another one by one mouse report, as
// moves do while the pointer travels.
double inputSample(Session& s, XMoveWatch& watch, Way way, int i) {
    // Alternate sides of the screen, a little further each time: every move is news.
    const double x = (i % 2 ? 0.2 : 0.7) + 0.002 * (i % 50);
    const double y = (i % 2 ? 0.3 : 0.6) + 0.002 * (i % 50);
    if (way == Way::SignalBehind) {
        signalMove(s, 0.5, 0.95);
        QTest::qWait(kMoveGapMs);
    }
    watch.arm(x, y);
    const std::int64_t t0 = nowNs();
    if (way == Way::Link)
        s.viewer()->sendMouseMove(x, y);
    else
        signalMove(s, x, y);
    if (!spinUntil([&] { return watch.hitNs() != 0; }))
        return -1;
    return double(watch.hitNs() - t0) / 1000.0;
}

// "lat_ping" from the viewer's client to the host's hub and its "lat_pong" back.
double signalEcho(Session& s, int i) {
    std::int64_t backNs = 0;
    const int tag = 100000 + i;
    const QMetaObject::Connection c =
        QObject::connect(signalingOf(s.ctl), &Signaling::messageReceived,
                         [&](const QString& type, const QJsonObject& m) {
                             if (type == QLatin1String("signal") &&
                                 m.value("kind").toString() == QLatin1String("lat_pong") &&
                                 m.value("payload").toObject().value("t").toInt() == tag)
                                 backNs = nowNs();
                         });
    const std::int64_t t0 = nowNs();
    signalingOf(s.ctl)->send(QStringLiteral("signal"), {{"to", s.viewer()->peerId()},
                                                        {"call_id", s.viewer()->callId()},
                                                        {"kind", "lat_ping"},
                                                        {"payload", QJsonObject{{"t", tag}}}});
    const bool ok = spinUntil([&] { return backNs != 0; });
    QObject::disconnect(c);
    return ok ? double(backNs - t0) / 1000.0 : -1;
}

// Idle long enough that the signalling connection has nothing unacknowledged.
void settle() {
    QTest::qWait(kSettleMs);
}

struct Column {
    const char* name;
    std::function<double(int)> sample;
    std::vector<double> medians;
};

// A mouse move goes once over the link, as the viewer sends it, and a datagram
// may be lost: a lost sample is counted and left out.
bool oneRun(std::vector<Column>& columns) {
    std::vector<std::vector<double>> got(columns.size());
    for (int i = 0; i < kSamples; ++i) {
        // Interleaved, so that a busy moment of the machine weighs on every column.
        for (size_t k = 0; k < columns.size(); ++k) {
            const double v = columns[k].sample(i);
            if (v >= 0)
                got[k].push_back(v);
            else
                std::fprintf(stderr, "input latency bench: %s, sample %d lost\n", columns[k].name,
                             i);
        }
    }
    for (size_t k = 0; k < columns.size(); ++k) {
        if (got[k].size() < kSamples * 9 / 10)
            return false;
        columns[k].medians.push_back(median(got[k]));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    TestEnv env;
    bench::useBuiltPrograms(VEXORA_TESTSERVER_PATH);
    qunsetenv("WAYLAND_DISPLAY");
    qputenv("XDG_SESSION_TYPE", "x11");
    DesktopFixture desktop;
    if (!bench::startDesktop(desktop))
        return 1;
    QApplication app(argc, argv);
    HubTestEnv hubs;
    QString error;
    if (!hubs.start(&error)) {
        std::fprintf(stderr, "input latency bench: %s\n", qPrintable(error));
        return 1;
    }
    Session s;
    XMoveWatch watch;
    EchoLinks echo;
    if (!startSession(hubs, s) || !watch.start() || !echo.start()) {
        std::fprintf(stderr, "input latency bench: the session or the links did not start\n");
        return 1;
    }
    std::vector<Column> columns{
        {"link input", [&](int i) { return inputSample(s, watch, Way::Link, 4 * i); }, {}},
        {"link echo", [&](int i) { return echo.roundTrip(i); }, {}},
        {"X side alone", [&](int i) { return watch.sample(i); }, {}},
        {"signalled input",
         [&](int i) {
             settle();
             return inputSample(s, watch, Way::Signal, 4 * i + 1);
         },
         {}},
        {"signalled input behind another",
         [&](int i) {
             settle();
             return inputSample(s, watch, Way::SignalBehind, 4 * i + 3);
         },
         {}},
        {"signalling echo",
         [&](int i) {
             settle();
             return signalEcho(s, i);
         },
         {}}};
    for (int run = 0; run < kRuns; ++run) {
        if (!oneRun(columns)) {
            std::fprintf(stderr, "input latency bench: over a tenth of a column lost in run %d\n",
                         run + 1);
            return 1;
        }
    }
    auto at = [&](int k) { return median(columns[size_t(k)].medians); };
    bench::printRow("input, viewer send to host X event (link)", at(0), "us",
                    "Control echo on the link", at(1));
    bench::printRow("input (link), against the X side alone", at(0), "us",
                    "XTest move seen by a watcher", at(2));
    bench::printRow("input, viewer send to host X event (signal)", at(3), "us",
                    "signalling echo via server", at(5));
    bench::printRow("input (signal), 8 ms behind another move", at(4), "us",
                    "signalling echo via server", at(5));
    HubTestEnv::finish(hubOf(s.agent));
    HubTestEnv::finish(hubOf(s.ctl));
    return 0;
}
