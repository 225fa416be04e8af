// X11 capture against a real Xvfb: pixels with and without shared memory, scaling,
// monitors, unusable displays, the capture thread's pacing, and a screen or monitors
// that change while capture runs.
#include "media/capture/X11ScreenCapture.h"
#include "tests/media/capture/FrameSink.h"
#include "tests/media/capture/X11TestClient.h"
#include "tests/support/TestMain.h"
#include "tests/support/XvfbFixture.h"

#include <QtTest>

#include <atomic>
#include <thread>

using vexora::CapturedFrame;
using vexora::X11ScreenCapture;
using vexora::test::FrameSink;
using vexora::test::X11TestClient;
using vexora::test::XvfbFixture;

namespace {

// Extra Xvfb arguments that turn off the MIT-SHM extension, so rows that pass them test capture
// without shared memory, which the row names call the fallback.
const QStringList kNoShm{QStringLiteral("-extension"), QStringLiteral("MIT-SHM")};

// First pixel where the frame differs from pattern(originX + x * scale, ...), alpha
// ignored; empty when none does.
QString firstMismatch(const CapturedFrame& f, int originX, int originY, int scale) {
    // Rows are found through f.stride rather than width * 4, so the check would also handle padded
    // rows.
    for (int y = 0; y < f.height; ++y) {
        const uint8_t* row = f.data.data() + static_cast<size_t>(y) * f.stride;
        for (int x = 0; x < f.width; ++x) {
            // With scale 2, frame pixel (10, 5) is compared with pattern(20, 10), so a downscaled
            // frame must hold exactly the sampled source pixels, not blended ones.
            const uint32_t want = X11TestClient::pattern(originX + x * scale, originY + y * scale);
            // Bytes 0, 1 and 2 of the pixel become the low, middle and high byte of the value; the
            // fourth byte is never read.
            const uint32_t got = row[x * 4] | (row[x * 4 + 1] << 8) | (row[x * 4 + 2] << 16);
            // Only the first differing pixel is reported, with both values as six hex digits.
            if (got != want)
                return QStringLiteral("(%1, %2): got %3, want %4")
                    .arg(x)
                    .arg(y)
                    .arg(got, 6, 16, QLatin1Char('0'))
                    .arg(want, 6, 16, QLatin1Char('0'));
        }
    }
    // An empty string means every pixel of the frame matched.
    return QString();
}

}  // namespace

// Most slots start their own Xvfb, so no server state is shared between slots.
class TestX11ScreenCapture : public QObject {
    Q_OBJECT

private slots:
    void frameEqualsRoot_data();
    void frameEqualsRoot();
    void serverWithoutXinerama();
    void monitorsAndSwitching_data();
    void monitorsAndSwitching();
    void pixelSizeOtherThan32Fails_data();
    void pixelSizeOtherThan32Fails();
    void noDisplay();
    void secondInitKeepsState();
    void framesArriveAtTheRequestedRate();
    void stopJoinsAndRestarts();
    void lateFrameDoesNotCatchUp();
    void captureFollowsTheScreen_data();
    void captureFollowsTheScreen();
    void monitorsChangedDuringCapture();

private:
    void startServer(XvfbFixture& xvfb, int w, int h, const QStringList& extra = {},
                     int depth = 24);
};

// Depth defaults to 24, and extra carries arguments such as kNoShm. If the server fails to start,
// the message is xvfb.error().
void TestX11ScreenCapture::startServer(XvfbFixture& xvfb, int w, int h, const QStringList& extra,
                                       int depth) {
    XvfbFixture::Options opts;
    opts.width = w;
    opts.height = h;
    opts.depth = depth;
    opts.extraArgs = extra;
    QVERIFY2(xvfb.start(opts), qPrintable(xvfb.error()));
}

// A limit of 0 x 0 leaves the output at screen size. A 3840x2160 screen limited to 1920x1080 gives
// 1920x1080, which is a scale of 2. The odd 1367x769 screen gives 1366x768, one less in each odd
// dimension.
void TestX11ScreenCapture::frameEqualsRoot_data() {
    QTest::addColumn<int>("screenW");
    QTest::addColumn<int>("screenH");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<int>("maxW");
    QTest::addColumn<int>("maxH");
    QTest::addColumn<int>("outW");
    QTest::addColumn<int>("outH");
    QTest::addColumn<int>("scale");
    QTest::newRow("shm") << 1280 << 800 << QStringList() << 0 << 0 << 1280 << 800 << 1;
    QTest::newRow("fallback") << 1280 << 800 << kNoShm << 0 << 0 << 1280 << 800 << 1;
    QTest::newRow("4k limited, shm")
        << 3840 << 2160 << QStringList() << 1920 << 1080 << 1920 << 1080 << 2;
    QTest::newRow("4k limited, fallback")
        << 3840 << 2160 << kNoShm << 1920 << 1080 << 1920 << 1080 << 2;
    QTest::newRow("odd size, shm") << 1367 << 769 << QStringList() << 0 << 0 << 1366 << 768 << 1;
    QTest::newRow("odd size, fallback") << 1367 << 769 << kNoShm << 0 << 0 << 1366 << 768 << 1;
}

void TestX11ScreenCapture::frameEqualsRoot() {
    QFETCH(int, screenW);
    QFETCH(int, screenH);
    QFETCH(QStringList, extra);
    QFETCH(int, maxW);
    QFETCH(int, maxH);
    QFETCH(int, outW);
    QFETCH(int, outH);
    QFETCH(int, scale);
    XvfbFixture xvfb;
    startServer(xvfb, screenW, screenH, extra);
    X11TestClient client;
    QVERIFY(client.open());
    QVERIFY(client.paintRoot(&X11TestClient::pattern));

    X11ScreenCapture capture;
    // Cursor drawing is off so that the pixels compared come only from the painted root.
    capture.setCursorEnabled(false);
    capture.setMaxResolution(maxW, maxH);
    QVERIFY(capture.init());
    QCOMPARE(capture.width(), outW);
    QCOMPARE(capture.height(), outH);
    QCOMPARE(capture.monitorCount(), 1);
    int x = -1, y = -1, w = 0, h = 0;
    QVERIFY(capture.geometry(&x, &y, &w, &h));
    // The geometry is the captured screen area in screen pixels, even where the frames are scaled:
    // 3840x2160 here, while width() is 1920.
    QCOMPARE(QRect(x, y, w, h), QRect(0, 0, screenW, screenH));

    FrameSink sink;
    QVERIFY(capture.start(30, sink.callback()));
    // Capture is stopped before the last frame is read, so the frame checked is the final one.
    QTRY_VERIFY_WITH_TIMEOUT(sink.count() >= 1, 20000);
    capture.stop();
    const CapturedFrame f = sink.last();
    QCOMPARE(f.width, outW);
    QCOMPARE(f.height, outH);
    // Delivered rows are packed with no padding: stride is exactly four bytes per output pixel.
    QCOMPARE(f.stride, outW * 4);
    QCOMPARE(f.data.size(), size_t(outW) * outH * 4);
    const QString mismatch = firstMismatch(f, 0, 0, scale);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

// Without RandR the server offers no Xinerama: the root window is the one monitor.
void TestX11ScreenCapture::serverWithoutXinerama() {
    XvfbFixture xvfb;
    startServer(xvfb, 800, 600, {QStringLiteral("-extension"), QStringLiteral("RANDR")});
    X11ScreenCapture capture;
    // Before init no monitors are known, so the count is 0.
    QCOMPARE(capture.monitorCount(), 0);
    QVERIFY(capture.init());
    QCOMPARE(capture.monitorCount(), 1);
    int x = -1, y = -1, w = 0, h = 0;
    QVERIFY(capture.geometry(&x, &y, &w, &h));
    QCOMPARE(QRect(x, y, w, h), QRect(0, 0, 800, 600));
}

// Each row runs the monitor test both with and without MIT-SHM.
void TestX11ScreenCapture::monitorsAndSwitching_data() {
    QTest::addColumn<QStringList>("extra");
    QTest::newRow("shm") << QStringList();
    QTest::newRow("fallback") << kNoShm;
}

void TestX11ScreenCapture::monitorsAndSwitching() {
    QFETCH(QStringList, extra);
    XvfbFixture xvfb;
    startServer(xvfb, 1280, 800, extra);
    // Xvfb's one output goes to the first monitor, which replaces the output's own.
    QCOMPARE(X11TestClient::xrandr({"--setmonitor", "L", "640/100x800/100+0+0", "screen"}), 0);
    // In xrandr's syntax, 640/100x480/100+640+0 is a 640x480 pixel monitor (100 mm each way) at x
    // 640. With "none" it is bound to no output.
    QCOMPARE(X11TestClient::xrandr({"--setmonitor", "R", "640/100x480/100+640+0", "none"}), 0);
    QString monitors;
    QCOMPARE(X11TestClient::xrandr({"--listmonitors"}, &monitors), 0);
    // Confirms that the server reports both monitors before capture starts.
    QVERIFY2(monitors.startsWith(QStringLiteral("Monitors: 2")), qPrintable(monitors));
    X11TestClient client;
    QVERIFY(client.open());
    QVERIFY(client.paintRoot(&X11TestClient::pattern));

    X11ScreenCapture capture;
    capture.setCursorEnabled(false);
    QVERIFY(capture.init());
    QCOMPARE(capture.monitorCount(), 2);
    int x = -1, y = -1, w = 0, h = 0;
    QVERIFY(capture.geometry(&x, &y, &w, &h));
    // After init, capture is on the first monitor, L, at 640x800.
    QCOMPARE(QRect(x, y, w, h), QRect(0, 0, 640, 800));

    FrameSink sink;
    QVERIFY(capture.start(50, sink.callback()));
    capture.selectMonitor(-1);  // no request: nothing changes
    int seen = sink.count();
    // The test waits for two more frames, so at least one whole frame was grabbed after the
    // selectMonitor call.
    QTRY_VERIFY_WITH_TIMEOUT(sink.count() >= seen + 2, 20000);
    QCOMPARE(sink.last().height, 800);
    QCOMPARE(capture.width(), 640);

    // The index is taken modulo the monitor count: 3 % 2 = 1 selects R.
    capture.selectMonitor(3);  // 3 mod 2: the second monitor
    // The switch shows up on a later frame, so the size is polled instead of being read at once.
    QTRY_COMPARE_WITH_TIMEOUT(capture.height(), 480, 20000);
    QVERIFY(capture.geometry(&x, &y, &w, &h));
    QCOMPARE(QRect(x, y, w, h), QRect(640, 0, 640, 480));
    QCOMPARE(capture.width(), 640);
    seen = sink.count();
    QTRY_VERIFY_WITH_TIMEOUT(sink.count() >= seen + 2, 20000);
    CapturedFrame f = sink.last();
    QCOMPARE(f.height, 480);
    // The pixels of monitor R start at root x 640, so the pattern is checked from that origin.
    QString mismatch = firstMismatch(f, 640, 0, 1);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));

    capture.selectMonitor(-4);  // negative: ignored, the capture stays on monitor 1
    capture.selectMonitor(0);
    QTRY_COMPARE_WITH_TIMEOUT(capture.height(), 800, 20000);
    seen = sink.count();
    QTRY_VERIFY_WITH_TIMEOUT(sink.count() >= seen + 2, 20000);
    capture.stop();
    f = sink.last();
    QCOMPARE(f.height, 800);
    mismatch = firstMismatch(f, 0, 0, 1);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

void TestX11ScreenCapture::pixelSizeOtherThan32Fails_data() {
    QTest::addColumn<int>("depth");
    QTest::newRow("16 bit") << 16;
    QTest::newRow("8 bit") << 8;
}

// Frames are copied four bytes a pixel; a 16- or 8-bit screen would be misread.
void TestX11ScreenCapture::pixelSizeOtherThan32Fails() {
    QFETCH(int, depth);
    XvfbFixture xvfb;
    startServer(xvfb, 640, 480, {}, depth);
    X11ScreenCapture capture;
    QVERIFY(!capture.init());
    const std::string diag = capture.takeDiagnostics();
    QVERIFY2(diag.find("32 bits per pixel") != std::string::npos, diag.c_str());
    QVERIFY2(diag.find("depth " + std::to_string(depth)) != std::string::npos, diag.c_str());
    // takeDiagnostics drains the queue, so a second call returns nothing.
    QVERIFY(capture.takeDiagnostics().empty());
    FrameSink sink;
    // A failed init also makes start fail, and the width stays 0.
    QVERIFY(!capture.start(30, sink.callback()));
    QCOMPARE(capture.width(), 0);
}

void TestX11ScreenCapture::noDisplay() {
    const QByteArray old = qgetenv("DISPLAY");
    const bool had = qEnvironmentVariableIsSet("DISPLAY");
    qunsetenv("DISPLAY");
    X11ScreenCapture capture;
    const bool initialised = capture.init();
    FrameSink sink;
    const bool started = capture.start(30, sink.callback());
    // DISPLAY is restored before any QVERIFY. A failing check returns early, and this order keeps
    // it from leaving the variable unset for later slots.
    if (had)
        qputenv("DISPLAY", old);
    QVERIFY(!initialised);
    QVERIFY(!started);
    // A missing display fails without queuing any diagnostic, and no cursor information is valid.
    QVERIFY(capture.takeDiagnostics().empty());
    QCOMPARE(capture.cursorInfo().valid, false);
}

void TestX11ScreenCapture::secondInitKeepsState() {
    XvfbFixture xvfb;
    startServer(xvfb, 640, 480);
    X11ScreenCapture capture;
    QVERIFY(capture.init());
    // A limit set after init applies at once: 640x480 limited to 320x240 gives 320.
    capture.setMaxResolution(320, 240);
    QCOMPARE(capture.width(), 320);
    // A second init succeeds without starting over, so the limit set after the first one still
    // holds.
    QVERIFY(capture.init());  // no reopening: the limits still hold
    QCOMPARE(capture.width(), 320);
    QCOMPARE(capture.height(), 240);
}

void TestX11ScreenCapture::framesArriveAtTheRequestedRate() {
    XvfbFixture xvfb;
    startServer(xvfb, 320, 240);
    X11ScreenCapture capture;
    FrameSink sink;
    // start is called without init and still succeeds. 20 frames per second is a 50 ms interval.
    QVERIFY(capture.start(20, sink.callback()));  // 50 ms
    QTRY_VERIFY_WITH_TIMEOUT(sink.count() >= 11, 30000);
    capture.setIntervalMs(120);
    // Only frames after the next one are sure to use 120 ms, so the slow span is measured from
    // this index.
    const int changed = sink.count() + 1;  // the frame in flight may use the old interval
    QTRY_VERIFY_WITH_TIMEOUT(sink.count() >= changed + 6, 30000);
    capture.stop();
    const std::vector<qint64> t = sink.arrivals();
    // Pacing only ever delays, so the lower bounds hold on a loaded machine too; the
    // upper bound only says that frames keep coming.
    const double first = (t[10] - t[0]) / 1e6;
    QVERIFY2(first >= 10 * 50 * 0.8 && first < 10 * 1000, qPrintable(QString::number(first)));
    const double second = (t[changed + 5] - t[changed]) / 1e6;
    // Five gaps of 120 ms are 600 ms, so at least 480 ms with the same slack.
    QVERIFY2(second >= 5 * 120 * 0.8, qPrintable(QString::number(second)));
}

void TestX11ScreenCapture::stopJoinsAndRestarts() {
    XvfbFixture xvfb;
    startServer(xvfb, 320, 240);
    X11ScreenCapture capture;
    std::atomic<bool> inside{false};
    std::atomic<int> count{0};
    // Each frame takes 100 ms in the callback, and inside is true only while a call is in
    // progress.
    auto slow = [&](const CapturedFrame&) {
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        count.fetch_add(1);
        inside = false;
    };
    QVERIFY(capture.start(100, slow));
    // start returns false while capture is running.
    QVERIFY(!capture.start(100, slow));  // already running
    QTRY_VERIFY_WITH_TIMEOUT(count.load() >= 2, 20000);
    capture.stop();
    // inside is false right after stop, which shows that stop waited for a running callback to
    // return.
    QVERIFY(!inside.load());
    const int after = count.load();
    QTest::qWait(300);
    // No callback runs in the 300 ms after stop.
    QCOMPARE(count.load(), after);

    FrameSink sink;
    QVERIFY(capture.start(100, sink.callback()));
    QTRY_VERIFY_WITH_TIMEOUT(sink.count() >= 2, 20000);
    capture.stop();
    // The count of the first callback is unchanged, so the restart delivered only to the new
    // callback.
    QCOMPARE(count.load(), after);  // the old callback was replaced
}

// After one slow frame the schedule restarts from that moment: the frames that follow
// keep their interval instead of coming in a burst.
void TestX11ScreenCapture::lateFrameDoesNotCatchUp() {
    XvfbFixture xvfb;
    startServer(xvfb, 320, 240);
    X11ScreenCapture capture;
    capture.setCursorEnabled(false);
    FrameSink sink;
    std::atomic<int> frames{0};
    auto cb = sink.callback();
    QVERIFY(capture.start(20, [&](const CapturedFrame& f) {
        // Only the first frame sleeps, for 400 ms, which is eight intervals at 20 frames per
        // second.
        if (frames.fetch_add(1) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        cb(f);
    }));
    QTRY_VERIFY_WITH_TIMEOUT(sink.count() >= 5, 30000);
    capture.stop();
    // Single gaps after the slow frame depend on how long each grab took (a slow grab
    // followed by a quick one arrives closer than one interval), but three frames on a
    // moved schedule span at least two intervals, 100 ms at 20 fps, however loaded the
    // machine is; frames that catch up arrive back to back.
    const std::vector<qint64> t = sink.arrivals();
    // t[1] to t[4] spans three gaps. The 95 ms bound leaves 5 ms of slack under two 50 ms
    // intervals.
    const double span = (t[4] - t[1]) / 1e6;
    QVERIFY2(span >= 95, qPrintable(QStringLiteral("frames 1-4 within %1 ms").arg(span)));
}

// The screen starts at 1280x800, so an entry of that size needs no mode switch. The control rows
// therefore only repaint.
void TestX11ScreenCapture::captureFollowsTheScreen_data() {
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QList<QSize>>("sizes");  // the screen's sizes in turn
    const QList<QSize> shrinkGrow{QSize(1001, 601), QSize(1280, 800)};
    // 33x17 gives 32x16 frames, and 3x3 gives 2x2 frames.
    const QList<QSize> tiny{QSize(33, 17), QSize(3, 3), QSize(1280, 800)};
    const QList<QSize> same{QSize(1280, 800), QSize(1280, 800)};
    QTest::newRow("shrink, grow, shm") << QStringList() << shrinkGrow;
    QTest::newRow("shrink, grow, fallback") << kNoShm << shrinkGrow;
    QTest::newRow("tiny, back, shm") << QStringList() << tiny;
    QTest::newRow("tiny, back, fallback") << kNoShm << tiny;
    QTest::newRow("control: no resize, shm") << QStringList() << same;
    QTest::newRow("control: no resize, fallback") << kNoShm << same;
}

// After a mode switch the frames take the screen's new size and show what it shows
// now: a shrunk screen refuses the grab of the old rectangle (which must neither end
// the process nor deliver the old pixels again), and a grown one would still grant it.
void TestX11ScreenCapture::captureFollowsTheScreen() {
    QFETCH(QStringList, extra);
    QFETCH(QList<QSize>, sizes);
    XvfbFixture xvfb;
    startServer(xvfb, 1280, 800, extra);
    X11TestClient client;
    QVERIFY(client.open());
    QVERIFY(client.paintRoot(&X11TestClient::pattern));
    X11ScreenCapture capture;
    capture.setCursorEnabled(false);
    FrameSink sink;
    QVERIFY(capture.start(50, sink.callback()));
    QTRY_VERIFY_WITH_TIMEOUT(sink.count() >= 2, 20000);
    uint32_t tint = 0;
    for (const QSize& size : sizes) {
        // The mode is switched only when the size differs from the current root, so the control
        // rows keep 1280x800 throughout.
        if (size != QSize(client.rootWidth(), client.rootHeight()))
            QVERIFY2(client.switchMode(size.width(), size.height()),
                     qPrintable(QStringLiteral("%1x%2").arg(size.width()).arg(size.height())));
        // New content, so that a frame of old pixels cannot pass for it.
        tint += 0x402010;
        const auto tinted = [tint](int x, int y) {
            return (X11TestClient::pattern(x, y) ^ tint) & 0xffffff;
        };
        QVERIFY(client.paintRoot(tinted));
        // Clearing the low bit rounds each side down to even: 1001x601 gives 1000x600, and 3x3
        // gives 2x2.
        const int outW = size.width() & ~1;
        const int outH = size.height() & ~1;
        // The latest frame must have the rounded size, and every pixel must equal the tinted
        // pattern from origin 0, 0 at scale 1.
        const auto showsIt = [&] {
            const CapturedFrame f = sink.last();
            if (f.width != outW || f.height != outH)
                return false;
            for (int y = 0; y < f.height; ++y) {
                const uint8_t* row = f.data.data() + size_t(y) * size_t(f.stride);
                for (int x = 0; x < f.width; ++x) {
                    const uint32_t got =
                        row[x * 4] | (row[x * 4 + 1] << 8) | (row[x * 4 + 2] << 16);
                    if (got != tinted(x, y))
                        return false;
                }
            }
            return true;
        };
        // The check is polled for up to 20 s. On failure the message names the expected size and
        // the size of the last frame.
        QTRY_VERIFY2_WITH_TIMEOUT(showsIt(),
                                  qPrintable(QStringLiteral("%1x%2, last frame %3x%4")
                                                 .arg(outW)
                                                 .arg(outH)
                                                 .arg(sink.last().width)
                                                 .arg(sink.last().height)),
                                  20000);
        QCOMPARE(capture.width(), outW);
        QCOMPARE(capture.height(), outH);
        int x = -1, y = -1, w = 0, h = 0;
        QVERIFY(capture.geometry(&x, &y, &w, &h));
        // The geometry keeps the unrounded screen size, such as 1001x601, while width() and
        // height() report 1000x600.
        QCOMPARE(QRect(x, y, w, h), QRect(QPoint(0, 0), size));
        // Frames keep coming at the new size.
        const int seen = sink.count();
        // Two more frames must arrive and still match, so capture keeps running at the new size
        // rather than matching once.
        QTRY_VERIFY_WITH_TIMEOUT(sink.count() >= seen + 2, 20000);
        QVERIFY(showsIt());
    }
    capture.stop();
}

// Monitors defined while capture runs are taken like a new screen size.
void TestX11ScreenCapture::monitorsChangedDuringCapture() {
    XvfbFixture xvfb;
    startServer(xvfb, 1280, 800);
    X11TestClient client;
    QVERIFY(client.open());
    QVERIFY(client.paintRoot(&X11TestClient::pattern));
    X11ScreenCapture capture;
    capture.setCursorEnabled(false);
    FrameSink sink;
    QVERIFY(capture.start(50, sink.callback()));
    QTRY_VERIFY_WITH_TIMEOUT(sink.count() >= 2, 20000);
    // With no monitors defined yet, the whole screen counts as one monitor.
    QCOMPARE(capture.monitorCount(), 1);
    QCOMPARE(X11TestClient::xrandr({"--setmonitor", "L", "640/100x800/100+0+0", "screen"}), 0);
    QCOMPARE(X11TestClient::xrandr({"--setmonitor", "R", "640/100x480/100+640+0", "none"}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(capture.monitorCount(), 2, 20000);
    // Once the monitors appear, frames switch to the first one, L, at 640 wide.
    QTRY_COMPARE_WITH_TIMEOUT(sink.last().width, 640, 20000);
    const int seen = sink.count();
    QTRY_VERIFY_WITH_TIMEOUT(sink.count() >= seen + 2, 20000);
    capture.stop();
    const CapturedFrame f = sink.last();
    // After the change, frames are monitor L's 640x800, with pixels taken from root origin 0, 0.
    QCOMPARE(QSize(f.width, f.height), QSize(640, 800));
    const QString mismatch = firstMismatch(f, 0, 0, 1);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

VEXORA_TEST_MAIN(TestX11ScreenCapture)
#include "tst_X11ScreenCapture.moc"
