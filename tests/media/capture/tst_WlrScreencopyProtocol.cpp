// wlr-screencopy capture against a fake compositor that speaks the real protocol, for
// what sway cannot be made to do on purpose: missing globals, failed frames, DMA-BUF
// only offers, an old protocol version, flipped rows, other channel orders and a buffer
// layout that changes while the byte count stays the same. Also the backend choice.
#include "media/capture/PortalScreenCapture.h"
#include "media/capture/WlrScreencopyCapture.h"
#include "media/capture/X11ScreenCapture.h"
#include "tests/media/capture/FrameRecorder.h"
#include "tests/support/FakeWaylandCompositor.h"
#include "tests/support/TestMain.h"

#include <QElapsedTimer>
#include <QTest>

#include <mutex>

using vexora::CapturedFrame;
using vexora::WlrScreencopyCapture;
using vexora::test::FakeWaylandCompositor;
using Frames = FakeWaylandCompositor::Frames;

// This registers Options with the meta-type system so it can be a QTest data column.
Q_DECLARE_METATYPE(FakeWaylandCompositor::Options)

namespace {

constexpr int kWaitMs = 20000;
// These are format values the fake can offer for its shared-memory buffers; the default offer
// shows up as fmt=0x1 in the failure lines below.
constexpr uint32_t kXRGB = 1, kXBGR = 0x34324258, kABGR = 0x34324241;

// The helper lets a data row start from default Options and change only what it tests. It takes a
// plain function pointer, which a captureless lambda converts to.
FakeWaylandCompositor::Options options(void (*edit)(FakeWaylandCompositor::Options&)) {
    FakeWaylandCompositor::Options o;
    edit(o);
    return o;
}

// Keeps the latest frame whole, for pixel checks.
struct LastFrame {
    std::mutex mutex;
    CapturedFrame frame;
    int count = 0;
    void record(const CapturedFrame& f) {
        std::lock_guard<std::mutex> lock(mutex);
        frame = f;
        ++count;
    }
    // get returns a copy, so the caller can inspect pixels while new frames keep arriving. It
    // optionally reports how many frames were seen so far.
    CapturedFrame get(int* n = nullptr) {
        std::lock_guard<std::mutex> lock(mutex);
        if (n)
            *n = count;
        return frame;
    }
};

// The fake's pattern: upright source pixel (x, y) is R = x, G = y, B = 0x80.
QString patternMismatch(const CapturedFrame& f, int scale) {
    // A frame must be packed before its pixels are compared at all.
    if (f.stride != f.width * 4 || f.data.size() != size_t(f.stride) * size_t(f.height))
        return QStringLiteral("not packed");
    for (int y = 0; y < f.height; ++y) {
        for (int x = 0; x < f.width; ++x) {
            const uint8_t* p = f.data.data() + size_t(y) * size_t(f.stride) + size_t(x) * 4;
            if (p[0] != 0x80 || p[1] != uint8_t(y * scale) || p[2] != uint8_t(x * scale) ||
                p[3] != 255)
                return QStringLiteral("pixel %1,%2 is %3 %4 %5 %6")
                    .arg(x)
                    .arg(y)
                    .arg(p[0])
                    .arg(p[1])
                    .arg(p[2])
                    .arg(p[3]);
        }
    }
    return {};
}

}  // namespace

class TestWlrScreencopyProtocol : public QObject {
    Q_OBJECT

private:
    FakeWaylandCompositor fake_;

private slots:
    // This runs after each test function, so every test starts a fresh fake with its own options.
    void cleanup() { fake_.stop(); }

    void missingGlobals_data() {
        QTest::addColumn<FakeWaylandCompositor::Options>("opts");
        QTest::addColumn<bool>("probe");
        QTest::addColumn<QString>("diagnostics");
        // The probe fails only when the screencopy manager is missing. init fails on any missing
        // global and lists each missing name in a fixed order, separated by spaces.
        QTest::newRow("no screencopy") << options([](auto& o) { o.screencopy = false; }) << false
                                       << QStringLiteral("missing screencopy_manager ");
        QTest::newRow("no shm") << options([](auto& o) { o.shm = false; }) << true
                                << QStringLiteral("missing wl_shm ");
        QTest::newRow("no output") << options([](auto& o) { o.outputs = 0; }) << true
                                   << QStringLiteral("missing wl_output");
        QTest::newRow("nothing") << options([](auto& o) {
            o.screencopy = o.shm = false;
            o.outputs = 0;
        }) << false << QStringLiteral("missing screencopy_manager wl_shm wl_output");
    }

    void missingGlobals() {
        QFETCH(FakeWaylandCompositor::Options, opts);
        QVERIFY(fake_.start(opts));
        fake_.useCompositor();
        QTEST(vexora::probeWlrScreencopy(), "probe");
        WlrScreencopyCapture cap;
        QVERIFY(!cap.init());
        QTEST(QString::fromStdString(cap.takeDiagnostics()), "diagnostics");
        // After a failed init, start is refused too.
        QVERIFY(!cap.start(30, [](const CapturedFrame&) {}));
    }

    void noCompositor() {
        // The display points at a socket that does not exist, so connecting fails; it is cleared
        // again so later tests see no display.
        qputenv("WAYLAND_DISPLAY", "/nonexistent/wayland-socket");
        QVERIFY(!vexora::probeWlrScreencopy());
        WlrScreencopyCapture cap;
        QVERIFY(!cap.init());
        QCOMPARE(cap.takeDiagnostics(), std::string("wl_display_connect failed"));
        qunsetenv("WAYLAND_DISPLAY");
    }

    void failedFrames_data() {
        QTest::addColumn<FakeWaylandCompositor::Options>("opts");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("hint");
        // Each row gives the whole failure line the diagnostics must start with. "hint" says
        // whether a renderer hint follows that line.
        QTest::newRow("refused at once")
            << options([](auto& o) { o.frames = Frames::FailAtOnce; })
            << QStringLiteral(
                   "probe cap-fail state=2 ev=[X] outs=1 shm/buf=0x0 fmt=0x0 "
                   "dmabuf=0x0 dfmt=0x0 copy=0 shmerr=0")
            << true;
        QTest::newRow("failed after copy")
            << options([](auto& o) { o.frames = Frames::FailAfterCopy; })
            << QStringLiteral(
                   "probe cap-fail state=2 ev=[BdX] outs=1 shm/buf=64x48 fmt=0x1 "
                   "dmabuf=0x0 dfmt=0x0 copy=1 shmerr=0")
            << false;
        // Nothing to copy into: ends at once instead of waiting for ever.
        QTest::newRow("dmabuf only")
            << options([](auto& o) { o.frames = Frames::DmabufOnly; })
            << QStringLiteral(
                   "probe cap-fail state=2 ev=[Ld] outs=1 shm/buf=0x0 fmt=0x0 "
                   "dmabuf=64x48 dfmt=0x34325258 copy=0 shmerr=0")
            << false;
    }

    void failedFrames() {
        QFETCH(FakeWaylandCompositor::Options, opts);
        QFETCH(QString, line);
        QFETCH(bool, hint);
        QVERIFY(fake_.start(opts));
        fake_.useCompositor();
        WlrScreencopyCapture cap;
        QElapsedTimer t;
        t.start();
        QVERIFY(!cap.init());
        // Every failure must end init before the frame timeout elapses, so none of them waits out
        // the full timeout.
        QVERIFY(t.elapsed() < WlrScreencopyCapture::kFrameTimeoutMs);
        const QString diag = QString::fromStdString(cap.takeDiagnostics());
        // The line is a prefix: when the hint is present it is appended after it.
        QVERIFY2(diag.startsWith(line), qPrintable(diag));
        QCOMPARE(diag.contains(QStringLiteral("WLR_RENDERER=gles2")), hint);
        // Without the hint, the diagnostics equal the line exactly, since they start with it and
        // are no longer.
        QCOMPARE(diag.size() > line.size(), hint);
    }

    void pixelsArriveUpright_data() {
        QTest::addColumn<FakeWaylandCompositor::Options>("opts");
        QTest::addColumn<int>("maxWidth");
        QTest::addColumn<int>("scale");
        // The fake's default output is 64 x 48. maxWidth 0 in rows with scale 1 keeps the full
        // width, and 32 halves it.
        QTest::newRow("XRGB") << options([](auto&) {}) << 0 << 1;
        QTest::newRow("XRGB y-inverted") << options([](auto& o) { o.yInvert = true; }) << 0 << 1;
        QTest::newRow("XBGR") << options([](auto& o) { o.format = kXBGR; }) << 0 << 1;
        QTest::newRow("ABGR y-inverted") << options([](auto& o) {
            o.format = kABGR;
            o.yInvert = true;
        }) << 0 << 1;
        // Each row is padded by 24 bytes beyond 64 pixels * 4, giving a 280-byte pitch.
        QTest::newRow("padded rows") << options([](auto& o) { o.stride = 64 * 4 + 24; }) << 0 << 1;
        QTest::newRow("version 2 (no buffer_done)")
            << options([](auto& o) { o.screencopyVersion = 2; }) << 0 << 1;
        QTest::newRow("decimated y-inverted")
            << options([](auto& o) { o.yInvert = true; }) << 32 << 2;
    }

    void pixelsArriveUpright() {
        QFETCH(FakeWaylandCompositor::Options, opts);
        QFETCH(int, maxWidth);
        QFETCH(int, scale);
        // Flipped and decimated, output row y is stored row (height - 1 - 2y): with an odd
        // height that holds upright row 2y, which the pattern check expects.
        if (opts.yInvert && scale > 1)
            opts.height = 49;
        QVERIFY(fake_.start(opts));
        fake_.useCompositor();
        LastFrame last;
        WlrScreencopyCapture cap;
        // The same limit is used for width and height.
        cap.setMaxResolution(maxWidth, maxWidth);
        QVERIFY2(cap.init(), cap.takeDiagnostics().c_str());
        // The reported width is the decimated width rounded down to even: 64 at scale 1, and 32 at
        // scale 2.
        QCOMPARE(cap.width(), (64 / scale) & ~1);
        QVERIFY(cap.start(100, [&last](const CapturedFrame& f) { last.record(f); }));
        // The test waits for any frame at all; its size and pixels are checked after stop so that
        // the last frame is final.
        QTRY_VERIFY_WITH_TIMEOUT(last.get().width > 0, kWaitMs);
        cap.stop();
        const CapturedFrame f = last.get();
        QCOMPARE(f.width, (64 / scale) & ~1);
        QCOMPARE(f.height, (opts.height / scale) & ~1);
        const QString bad = patternMismatch(f, scale);
        QVERIFY2(bad.isEmpty(), qPrintable(bad));
        // A successful run must leave no diagnostics behind.
        QVERIFY(cap.takeDiagnostics().empty());
    }

    // A buffer is reused only while its whole layout matches: same byte count with
    // width and height swapped must not reuse the old one.
    void layoutChangeGetsAFreshBuffer() {
        // The defaults give a 64 x 48 buffer with a 256-byte pitch, which is 12288 bytes.
        QVERIFY(fake_.start(FakeWaylandCompositor::Options{}));
        fake_.useCompositor();
        LastFrame last;
        WlrScreencopyCapture cap;
        QVERIFY2(cap.init(), cap.takeDiagnostics().c_str());
        QVERIFY(cap.start(100, [&last](const CapturedFrame& f) { last.record(f); }));
        // Several copies must have run before buffer reuse can be judged.
        QTRY_VERIFY_WITH_TIMEOUT(fake_.copies() >= 4, kWaitMs);
        QCOMPARE(fake_.distinctBuffers(), 1);  // reused while the layout stays
        fake_.setLayout(48, 64, 48 * 4);       // 12288 bytes, as before
        // The first 48 x 64 frame shows the new layout has reached the capture.
        QTRY_VERIFY_WITH_TIMEOUT(last.get().width == 48 && last.get().height == 64, kWaitMs);
        const int copies = fake_.copies();
        // Three more copies after the switch make sure the new buffer is in steady use.
        QTRY_VERIFY_WITH_TIMEOUT(fake_.copies() >= copies + 3, kWaitMs);
        cap.stop();
        // The fake switches layout at once, so a copy already under way with the
        // old buffer can be refused once; every later one fits.
        QVERIFY2(fake_.refusedCopies() <= 1, qPrintable(QString::number(fake_.refusedCopies())));
        QCOMPARE(fake_.distinctBuffers(), 2);
        const QString bad = patternMismatch(last.get(), 1);
        QVERIFY2(bad.isEmpty(), qPrintable(bad));
        QCOMPARE(cap.width(), 48);
        QCOMPARE(cap.height(), 64);
    }

    // Each row names an environment set up below and the capture class the factory must return for
    // it.
    void createPicksTheBackend_data() {
        QTest::addColumn<QString>("environment");
        QTest::addColumn<QString>("backend");
        QTest::newRow("compositor with screencopy") << "fake"
                                                    << "wlr";
        QTest::newRow("compositor without screencopy") << "fake-noscreencopy"
                                                       << "portal";
        QTest::newRow("display without a compositor") << "dead-display"
                                                      << "portal";
        QTest::newRow("wayland session type, no display") << "session-type"
                                                          << "portal";
        QTest::newRow("not wayland") << "none"
                                     << "x11";
    }

    void createPicksTheBackend() {
        QFETCH(QString, environment);
        QFETCH(QString, backend);
        // Both variables are cleared first so that the host session cannot steer the choice.
        qunsetenv("WAYLAND_DISPLAY");
        qunsetenv("XDG_SESSION_TYPE");
        if (environment.startsWith(QLatin1String("fake"))) {
            FakeWaylandCompositor::Options o;
            // Only the "fake" row offers the screencopy global; "fake-noscreencopy" starts the
            // same compositor without it.
            o.screencopy = environment == QLatin1String("fake");
            QVERIFY(fake_.start(o));
            fake_.useCompositor();
        } else if (environment == QLatin1String("dead-display")) {
            qputenv("WAYLAND_DISPLAY", "/nonexistent/wayland-socket");
        } else if (environment == QLatin1String("session-type")) {
            qputenv("XDG_SESSION_TYPE", "wayland");  // no wayland-0 in the private runtime dir
        }
        // The factory reads the environment when it is called, so the variables are cleared right
        // after for the tests that follow.
        const std::unique_ptr<vexora::ScreenCapture> cap = vexora::ScreenCapture::create();
        qunsetenv("WAYLAND_DISPLAY");
        qunsetenv("XDG_SESSION_TYPE");
        QVERIFY(cap);
        QString got = QStringLiteral("other");
        // The concrete type is found by dynamic_cast; an unmatched type stays "other", which fails
        // the comparison.
        if (dynamic_cast<WlrScreencopyCapture*>(cap.get()))
            got = QStringLiteral("wlr");
        else if (dynamic_cast<vexora::PortalScreenCapture*>(cap.get()))
            got = QStringLiteral("portal");
        else if (dynamic_cast<vexora::X11ScreenCapture*>(cap.get()))
            got = QStringLiteral("x11");
        QCOMPARE(got, backend);
    }
};

VEXORA_TEST_MAIN(TestWlrScreencopyProtocol)
#include "tst_WlrScreencopyProtocol.moc"
