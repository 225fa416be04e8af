// The video road at 1080p30 on one machine: an X desktop (private Xvfb) whose
// picture changes every 20 ms, captured and sent by the host pipeline over the
// peer-to-peer transport on loopback, judged, decoded and converted by the
// viewer's media path.
//
// - Glass-to-glass latency: every 100 ms the bench paints a change and stamps
//   it as an input would (the echo stamp the link stores on input); the viewer
//   reads the stamp back from the frame that carries it, once the picture is
//   ready to paint. Against the capture interval (33 ms).
// - Host pipeline time per encoded frame (compare, encode with colour
//   conversion, stamps, framing, send) against OpenH264's EncodeFrame alone,
//   with the encoder's own settings, on the same recorded frames (I420 made
//   beforehand); frames the encoder skips are left out on both sides.
// - Frames delivered (decoded by the viewer) against frames captured while the
//   picture changes, with what the encoder gave out: its rate control skips
//   frames after each keyframe of a desktop full of text (the pipeline asks
//   for one every 3 s), so both desktops are measured.
#include "bench/support/BenchTable.h"
#include "core/SteadyClock.h"
#include "core/p2p/P2PTransport.h"
#include "media/capture/CapturedFrame.h"
#include "media/capture/ScreenCapture.h"
#include "media/codec/ColorConversion.h"
#include "media/codec/H264EncoderImpl.h"
#include "media/codec/H264Sei.h"
#include "session/EchoStamp.h"
#include "session/MediaFrame.h"
#include "session/host/HostPipeline.h"
#include "session/viewer/ViewerMedia.h"
#include "tests/support/XvfbFixture.h"

#include <QCoreApplication>
#include <QJsonObject>

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace vexora;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
constexpr int kKbps = 4000;
constexpr int kPaintMs = 20;
constexpr int kStampEvery = 5;  // paints: one stamped input per 100 ms
constexpr int kRunSeconds = 15;
constexpr int kRecordedFrames = 60;

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Paints a desktop with text on the root window, then moves a window-like
// block with changing text over it every kPaintMs.
class Painter {
public:
    std::function<void(std::int64_t stampMs)> onStamp;  // painter thread
    // Moving window of text, or typing: one line of a still window changes.
    bool moving = true;
    // Rows of desktop text: 180 px apart for an ordinary desktop, 18 for one
    // full of text (a keyframe of it is about 400 KB).
    int lineStep = 180;

    bool start() {
        display_ = XOpenDisplay(nullptr);
        if (!display_)
            return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void stop() {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
        if (display_)
            XCloseDisplay(display_);
        display_ = nullptr;
    }
    ~Painter() { stop(); }

private:
    void run() {
        const Window root = DefaultRootWindow(display_);
        GC gc = XCreateGC(display_, root, 0, nullptr);
        XSetForeground(display_, gc, 0x2a4d69);
        XFillRectangle(display_, root, gc, 0, 0, kWidth, kHeight);
        XSetForeground(display_, gc, 0xe0e0e0);
        for (int y = 20; y < kHeight; y += lineStep) {
            const std::string line = "vexora desktop line " + std::to_string(y) +
                                     " the quick brown fox jumps over the lazy dog 0123456789";
            for (int x = 10; x < kWidth; x += 480)
                XDrawString(display_, root, gc, x, y, line.c_str(), int(line.size()));
        }
        XSync(display_, False);
        for (int tick = 0; running_; ++tick) {
            const int x = moving ? 200 + (tick * 7) % 1000 : 300;
            const int y = moving ? 150 + (tick * 3) % 500 : 200;
            const int lines = moving ? 20 : 1;
            XSetForeground(display_, gc, 0xf4f4f4);
            XFillRectangle(display_, root, gc, x, y, 600, 4 + lines * 18);
            XSetForeground(display_, gc, 0x202020);
            for (int l = 0; l < lines; ++l) {
                const std::string text = "typing " + std::to_string(tick * 31 + l * 7) + " abc";
                XDrawString(display_, root, gc, x + 12, y + 16 + l * 18, text.c_str(),
                            int(text.size()));
            }
            XSync(display_, False);
            if (tick % kStampEvery == 0 && onStamp)
                onStamp(steadyMs());
            std::this_thread::sleep_for(std::chrono::milliseconds(kPaintMs));
            if (moving) {
                // Wipe the old block so the desktop behind it shows again.
                XSetForeground(display_, gc, 0x2a4d69);
                XFillRectangle(display_, root, gc, x, y, 600, 4 + lines * 18);
            }
        }
        XFreeGC(display_, gc);
    }

    Display* display_ = nullptr;
    std::thread thread_;
    std::atomic<bool> running_{true};
};

// Two transports that meet on loopback (host candidates, no STUN); the
// viewer's frames are queued for the main thread, as the window does.
struct Link {
    P2PTransport host, viewer;
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::pair<QString, QJsonObject>> toHost, toViewer;
    std::deque<QByteArray> frames;

    bool connect() {
        for (P2PTransport* t : {&host, &viewer})
            t->setStunServers({});
        host.setSignalCallback([this](const QString& k, const QJsonObject& p) {
            std::lock_guard<std::mutex> lock(mutex);
            toViewer.emplace_back(k, p);
        });
        viewer.setSignalCallback([this](const QString& k, const QJsonObject& p) {
            std::lock_guard<std::mutex> lock(mutex);
            toHost.emplace_back(k, p);
        });
        viewer.setFrameCallback([this](std::uint8_t, const std::uint8_t* d, std::size_t n) {
            std::lock_guard<std::mutex> lock(mutex);
            frames.emplace_back(reinterpret_cast<const char*>(d), qsizetype(n));
            arrived.notify_one();
        });
        host.start(true);
        viewer.start(false);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            forwardSignals();
            if (host.state() == P2PState::Connected && viewer.state() == P2PState::Connected)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Main thread: candidates each way.
    void forwardSignals() {
        std::deque<std::pair<QString, QJsonObject>> h, v;
        {
            std::lock_guard<std::mutex> lock(mutex);
            h.swap(toHost);
            v.swap(toViewer);
        }
        for (auto& s : h)
            host.onSignal(s.first, s.second);
        for (auto& s : v)
            viewer.onSignal(s.first, s.second);
    }
    bool takeFrame(QByteArray* out, int waitMs) {
        std::unique_lock<std::mutex> lock(mutex);
        if (frames.empty())
            arrived.wait_for(lock, std::chrono::milliseconds(waitMs));
        if (frames.empty())
            return false;
        *out = std::move(frames.front());
        frames.pop_front();
        return true;
    }
};

HostPipeline::Hooks pipelineHooks(Link* link) {
    HostPipeline::Hooks h;
    h.makeEncoder = [](int w, int hh, int kbps) { return H264Encoder::create(w, hh, 60, kbps); };
    h.clock = [] { return steadyMs(); };
    h.p2pConnected = [link] { return link->host.state() == P2PState::Connected; };
    h.sendMedia = [link](const QByteArray& m) {
        return link->host.sendMedia(reinterpret_cast<const std::uint8_t*>(m.constData()),
                                    std::size_t(m.size()));
    };
    h.primaryPeer = [] { return QStringLiteral("C00000001"); };
    h.relay = [](HostPipeline::Relayed) {};
    h.log = [](const QString&) {};
    return h;
}

// Captured frames while the picture changes, for the encode comparison.
std::vector<CapturedFrame> recordFrames(ScreenCapture& capture) {
    std::mutex m;
    std::condition_variable done;
    std::vector<CapturedFrame> frames;
    int seen = 0;
    capture.start(kFps, [&](const CapturedFrame& f) {
        std::lock_guard<std::mutex> lock(m);
        if (++seen > 10 && int(frames.size()) < kRecordedFrames)
            frames.push_back(f);
        if (int(frames.size()) == kRecordedFrames)
            done.notify_one();
    });
    {
        std::unique_lock<std::mutex> lock(m);
        done.wait_for(lock, std::chrono::seconds(30),
                      [&] { return int(frames.size()) == kRecordedFrames; });
    }
    capture.stop();
    return frames;
}

struct EncodeComparison {
    double pipelineMs = 0;     // median per frame the pipeline encoded
    double encodeFrameMs = 0;  // median per frame EncodeFrame encoded
    double conversionMs = 0;   // median BGRA to I420 conversion
    int skipped = 0;           // frames EncodeFrame skipped
};

// The host pipeline (sending over `link`) and OpenH264's EncodeFrame alone,
// with the settings of the pipeline's encoder, take turns frame by frame on
// the same frames (converted to I420 beforehand for EncodeFrame), so that
// both see the same load; two passes. Frames an encoder skipped cost little
// and are left out on its side.
EncodeComparison compareEncode(const std::vector<CapturedFrame>& frames, Link& link) {
    EncodeComparison c;
    H264EncoderImpl settings;
    if (!settings.init(kWidth, kHeight, 60, kKbps))
        return c;
    SEncParamExt params;
    std::memset(&params, 0, sizeof(params));
    settings.instance()->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params);
    ISVCEncoder* raw = nullptr;
    if (openH264().createEncoder(&raw) != 0 || !raw)
        return c;
    EncoderHandle reference(raw);
    if (reference->InitializeExt(&params) != 0)
        return c;
    const int w = kWidth, h = kHeight;
    std::vector<std::vector<std::uint8_t>> y, u, v;
    std::vector<double> conversion;
    for (const CapturedFrame& f : frames) {
        y.emplace_back(size_t(w) * h);
        u.emplace_back(size_t(w / 2) * (h / 2));
        v.emplace_back(size_t(w / 2) * (h / 2));
        const std::int64_t t0 = steadyNs();
        bgraToI420(f.data.data(), f.stride, w, h,
                   {y.back().data(), u.back().data(), v.back().data(), w, w / 2});
        conversion.push_back(double(steadyNs() - t0) / 1e6);
    }
    c.conversionMs = median(conversion);
    HostPipeline pipeline(pipelineHooks(&link), H264Encoder::create(w, h, 60, kKbps), w, h, kKbps);
    std::vector<double> pipelineMs, encodeMs;
    // As a capture does: each picture written into the one frame it hands
    // over, whose buffer the pipeline may exchange for one of the same size.
    CapturedFrame captured;
    for (size_t n = 0; n < 2 * frames.size(); ++n) {
        const size_t i = n % frames.size();
        captured.width = frames[i].width;
        captured.height = frames[i].height;
        captured.stride = frames[i].stride;
        captured.data.assign(frames[i].data.begin(), frames[i].data.end());
        const std::uint64_t before = pipeline.stats.encoded.load();
        std::int64_t t0 = steadyNs();
        pipeline.onFrame(captured);
        if (pipeline.stats.encoded.load() != before)
            pipelineMs.push_back(double(steadyNs() - t0) / 1e6);
        SSourcePicture pic;
        std::memset(&pic, 0, sizeof(pic));
        pic.iColorFormat = videoFormatI420;
        pic.iStride[0] = w;
        pic.iStride[1] = pic.iStride[2] = w / 2;
        pic.pData[0] = y[i].data();
        pic.pData[1] = u[i].data();
        pic.pData[2] = v[i].data();
        pic.iPicWidth = w;
        pic.iPicHeight = h;
        SFrameBSInfo info;
        std::memset(&info, 0, sizeof(info));
        t0 = steadyNs();
        reference->EncodeFrame(&pic, &info);
        if (info.eFrameType == videoFrameTypeSkip)
            ++c.skipped;
        else
            encodeMs.push_back(double(steadyNs() - t0) / 1e6);
    }
    std::fprintf(stderr, "pipeline: encode (conversion + EncodeFrame) %.2f ms mean per frame\n",
                 double(pipeline.stats.encodeUs) / 1000.0 /
                     double(std::max<std::uint64_t>(pipeline.stats.encoded, 1)));
    c.pipelineMs = median(pipelineMs);
    c.encodeFrameMs = median(encodeMs);
    return c;
}

struct LiveResult {
    double latencyMs = 0;
    int samples = 0;
    std::uint64_t captured = 0;
    std::uint64_t encoded = 0;  // the encoder gave an access unit
    std::uint64_t delivered = 0;
};

// The live road for kRunSeconds: capture, pipeline, link, viewer.
LiveResult liveRun(ScreenCapture& capture, Link& link, int lineStep, bool moving) {
    auto encoder = H264Encoder::create(kWidth, kHeight, 60, kKbps);
    EchoStamp echo;
    HostPipeline::Hooks hooks = pipelineHooks(&link);
    hooks.takeEcho = [&echo](std::int64_t nowMs) { return echo.take(nowMs); };
    HostPipeline pipeline(std::move(hooks), std::move(encoder), kWidth, kHeight, kKbps);
    ViewerMedia viewer([] { return steadyMs(); }, ViewerMedia::Handlers{});
    Painter painter;
    painter.lineStep = lineStep;
    painter.moving = moving;
    painter.onStamp = [&echo](std::int64_t t) {
        // What the link does with an input's stamp.
        echo.store(std::uint64_t(t), t);
    };
    LiveResult r;
    if (!painter.start())
        return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    capture.start(kFps, [&pipeline](CapturedFrame& f) { pipeline.onFrame(f); });
    std::vector<double> latency;
    qsizetype largest = 0;
    qint64 bytes = 0;
    const std::int64_t end = steadyMs() + kRunSeconds * 1000;
    QByteArray frame;
    while (steadyMs() < end) {
        if (!link.takeFrame(&frame, 20))
            continue;
        const auto* d = reinterpret_cast<const std::uint8_t*>(frame.constData());
        largest = std::max<qsizetype>(largest, frame.size());
        bytes += frame.size();
        viewer.handleMediaFrame(d, int(frame.size()), false);
        QCoreApplication::processEvents();  // the decoded pictures come back queued
        std::uint64_t echo = 0;
        if (size_t(frame.size()) > MediaFrame::kHeaderSize &&
            extractEchoTs(d + MediaFrame::kHeaderSize,
                          size_t(frame.size()) - MediaFrame::kHeaderSize, &echo))
            latency.push_back(double(steadyMs() - std::int64_t(echo)));
    }
    capture.stop();
    painter.stop();
    // The frames still on their way belong to the captured ones.
    while (link.takeFrame(&frame, 300))
        viewer.handleMediaFrame(reinterpret_cast<const std::uint8_t*>(frame.constData()),
                                int(frame.size()), false);
    for (const std::int64_t until = steadyMs() + 500; steadyMs() < until;)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    r.latencyMs = median(latency);
    r.samples = int(latency.size());
    r.captured = pipeline.stats.captured.load();
    r.encoded = pipeline.stats.encoded.load();
    r.delivered = viewer.stats().decoded.load();
    const MediaStats& hs = pipeline.stats;
    std::fprintf(stderr,
                 "host: captured %llu skipped %llu encoded %llu sent %llu dropped %llu; "
                 "viewer: decoded %llu stale %d gaps %d; largest frame %lld KB, %lld kbit/s\n",
                 (unsigned long long)hs.captured, (unsigned long long)hs.skipped,
                 (unsigned long long)hs.encoded, (unsigned long long)hs.sent,
                 (unsigned long long)hs.dropped, (unsigned long long)viewer.stats().decoded,
                 viewer.judge().staleFrames(), viewer.judge().gapFrames(),
                 (long long)largest / 1024, (long long)bytes * 8 / 1000 / kRunSeconds);
    return r;
}

// One desktop: the encode comparison on recorded frames, then the live road
// with a moving window and with typing.
void desktopRun(ScreenCapture& capture, Link& link, int lineStep) {
    const std::string desk = lineStep > 100 ? "ordinary" : "text-dense";
    Painter painter;
    painter.lineStep = lineStep;
    painter.start();
    const std::vector<CapturedFrame> frames = recordFrames(capture);
    painter.stop();
    const EncodeComparison enc = compareEncode(frames, link);
    QByteArray drop;  // what the comparison sent
    while (link.takeFrame(&drop, 200)) {
    }
    const LiveResult moving = liveRun(capture, link, lineStep, true);
    const LiveResult typing = liveRun(capture, link, lineStep, false);
    using vexora::bench::printRow;
    for (const LiveResult* r : {&moving, &typing}) {
        const std::string what = desk + (r == &moving ? ", moving" : ", typing");
        printRow("glass-to-glass, " + what + " (" + std::to_string(r->samples) + ")", r->latencyMs,
                 "ms", "capture interval", 1000.0 / kFps);
    }
    printRow("host pipeline per encoded frame, " + desk, enc.pipelineMs, "ms",
             "OpenH264 EncodeFrame alone", enc.encodeFrameMs);
    printRow("  of it: BGRA to I420 conversion", enc.conversionMs, "ms",
             "OpenH264 EncodeFrame alone", enc.encodeFrameMs);
    std::fprintf(stderr, "%s: EncodeFrame skipped %d of %zu frames\n", desk.c_str(), enc.skipped,
                 2 * frames.size());
    for (const LiveResult* r : {&moving, &typing}) {
        const std::string what = desk + (r == &moving ? ", moving" : ", typing");
        const double captured = double(std::max<std::uint64_t>(r->captured, 1));
        printRow("delivered/captured, " + what, double(r->delivered) / captured, "", "all captured",
                 1.0);
        printRow("  encoder output/captured", double(r->encoded) / captured, "", "all captured",
                 1.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qputenv("PULSE_SERVER", "unix:/nonexistent/vexora-bench-pulse");
    test::XvfbFixture xvfb;
    test::XvfbFixture::Options o;
    o.width = kWidth;
    o.height = kHeight;
    if (!xvfb.start(o)) {
        std::fprintf(stderr, "bench_session_video: %s\n", qPrintable(xvfb.error()));
        return 1;
    }
    auto capture = ScreenCapture::create();
    capture->setMaxResolution(2560, 1600);
    if (!capture->init() || capture->width() != kWidth || !H264Encoder::create(64, 64, 60, kKbps)) {
        std::fprintf(stderr, "bench_session_video: no capture or no OpenH264\n");
        return 1;
    }
    Link link;
    if (!link.connect()) {
        std::fprintf(stderr, "bench_session_video: the transports did not connect\n");
        return 1;
    }
    for (const int lineStep : {180, 18})
        desktopRun(*capture, link, lineStep);
    link.host.stop();
    link.viewer.stop();
    return 0;
}
