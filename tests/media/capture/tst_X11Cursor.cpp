// The pointer through X11 capture: shape ids from cursor names, the normalised
// position, and the pointer blended into frames at edges and across monitors.
#include "media/capture/X11ScreenCapture.h"
#include "tests/media/capture/FrameSink.h"
#include "tests/media/capture/X11TestClient.h"
#include "tests/support/TestMain.h"
#include "tests/support/XvfbFixture.h"

#include <QtTest>

using vexora::CapturedFrame;
using vexora::CursorInfo;
using vexora::X11ScreenCapture;
using vexora::test::FrameSink;
using vexora::test::X11TestClient;
using vexora::test::XvfbFixture;

namespace {

// The whole root window is painted this gray, so any other colour in a frame comes from the
// pointer.
constexpr uint32_t kGray = 0x808080;
// This is ARGB with full alpha and pure red.
constexpr uint32_t kOpaqueRed = 0xffff0000;

// This builds w * h pixels of one ARGB value, in the form setCursor takes.
std::vector<uint32_t> solid(int w, int h, uint32_t argb) {
    return std::vector<uint32_t>(static_cast<size_t>(w) * h, argb);
}

// Frame bytes are blue, green, red, then alpha. The result is 0xRRGGBB, with the fourth byte
// ignored.
uint32_t rgbAt(const CapturedFrame& f, int x, int y) {
    const uint8_t* p = f.data.data() + static_cast<size_t>(y) * f.stride + x * 4;
    return p[0] | (p[1] << 8) | (p[2] << 16);
}

// Output pixels whose colour differs from the gray background.
QList<QPoint> touched(const CapturedFrame& f) {
    QList<QPoint> out;
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x)
            if (rgbAt(f, x, y) != kGray)
                out.append(QPoint(x, y));
    return out;
}

// This lists a rectangle's points row by row, left to right.
QList<QPoint> block(int x0, int y0, int w, int h) {
    QList<QPoint> out;
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x)
            out.append(QPoint(x, y));
    return out;
}

}  // namespace

class TestX11Cursor : public QObject {
    Q_OBJECT

private slots:
    void shapeForName_data();
    void shapeForName();
    void shapeFromServer_data();
    void shapeFromServer();
    void transparentPointerIsHidden();
    void positionIsNormalised();
    void positionOnSecondMonitor();
    void blendedAtEdges_data();
    void blendedAtEdges();
    void halfTransparentPixel();
    void drawingDisabled();
    void pointerAcrossMonitorEdge_data();
    void pointerAcrossMonitorEdge();

private:
    // The client connects after the server starts and must be closed before it stops:
    // Xlib ends the process when a connection breaks.
    void startServer(XvfbFixture& xvfb, X11TestClient& client, int w, int h);
    void twoMonitors();
    CapturedFrame oneFrame(X11ScreenCapture& capture);
};

// Painting the root gray makes touched() report only pointer pixels.
void TestX11Cursor::startServer(XvfbFixture& xvfb, X11TestClient& client, int w, int h) {
    XvfbFixture::Options opts;
    opts.width = w;
    opts.height = h;
    QVERIFY2(xvfb.start(opts), qPrintable(xvfb.error()));
    QVERIFY(client.open());
    QVERIFY(client.paintRoot([](int, int) { return kGray; }));
}

// Two monitors side by side: 640 x 800 at 0, 0 and 640 x 480 at 640, 0.
void TestX11Cursor::twoMonitors() {
    // Each call defines a monitor as width/mm x height/mm + x + y; xrandr must exit with 0.
    QCOMPARE(X11TestClient::xrandr({"--setmonitor", "L", "640/100x800/100+0+0", "screen"}), 0);
    QCOMPARE(X11TestClient::xrandr({"--setmonitor", "R", "640/100x480/100+640+0", "none"}), 0);
}

// A frame captured after everything set up so far has reached the server; empty when
// none arrives.
CapturedFrame TestX11Cursor::oneFrame(X11ScreenCapture& capture) {
    // Each call starts a fresh capture at 50, polls every 10 ms for up to 20 s, and stops the
    // capture before returning.
    FrameSink sink;
    if (!capture.start(50, sink.callback()))
        return {};
    // Not a QTRY macro, which cannot return a value; an empty frame fails the caller.
    QDeadlineTimer deadline(20000);
    while (sink.count() < 1 && !deadline.hasExpired())
        QTest::qWait(10);
    capture.stop();
    // The sink's last frame is returned, which is empty if none came.
    return sink.last();
}

// Unknown and empty names fall back to 32512, the same id as left_ptr. Each id takes both a
// traditional X cursor name and a CSS-style alias.
void TestX11Cursor::shapeForName_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("shape");
    QTest::newRow("empty") << QByteArray("") << 32512;
    QTest::newRow("left_ptr") << QByteArray("left_ptr") << 32512;
    QTest::newRow("default") << QByteArray("default") << 32512;
    QTest::newRow("xterm") << QByteArray("xterm") << 32513;
    QTest::newRow("text") << QByteArray("text") << 32513;
    QTest::newRow("watch") << QByteArray("watch") << 32514;
    QTest::newRow("wait") << QByteArray("wait") << 32514;
    QTest::newRow("left_ptr_watch") << QByteArray("left_ptr_watch") << 32650;
    QTest::newRow("progress") << QByteArray("progress") << 32650;
    QTest::newRow("crosshair") << QByteArray("crosshair") << 32515;
    QTest::newRow("tcross") << QByteArray("tcross") << 32515;
    QTest::newRow("hand2") << QByteArray("hand2") << 32649;
    QTest::newRow("pointer") << QByteArray("pointer") << 32649;
    QTest::newRow("fleur") << QByteArray("fleur") << 32646;
    QTest::newRow("grabbing") << QByteArray("grabbing") << 32646;
    QTest::newRow("sb_h_double_arrow") << QByteArray("sb_h_double_arrow") << 32644;
    QTest::newRow("ew-resize") << QByteArray("ew-resize") << 32644;
    QTest::newRow("col-resize") << QByteArray("col-resize") << 32644;
    QTest::newRow("sb_v_double_arrow") << QByteArray("sb_v_double_arrow") << 32645;
    QTest::newRow("row-resize") << QByteArray("row-resize") << 32645;
    QTest::newRow("bottom_right_corner") << QByteArray("bottom_right_corner") << 32642;
    QTest::newRow("nwse-resize") << QByteArray("nwse-resize") << 32642;
    QTest::newRow("top_right_corner") << QByteArray("top_right_corner") << 32643;
    QTest::newRow("size_bdiag") << QByteArray("size_bdiag") << 32643;
    QTest::newRow("dnd-no-drop") << QByteArray("dnd-no-drop") << 32648;
    QTest::newRow("crossed_circle") << QByteArray("crossed_circle") << 32648;
    QTest::newRow("question_arrow") << QByteArray("question_arrow") << 32651;
    QTest::newRow("help") << QByteArray("help") << 32651;
    QTest::newRow("unknown") << QByteArray("pirate") << 32512;
    // "is" rows match the whole name only.
    QTest::newRow("xterm with suffix") << QByteArray("xterm2") << 32512;
    // Side names map to the same ids as the horizontal and vertical double arrows.
    QTest::newRow("left_side") << QByteArray("left_side") << 32644;
    QTest::newRow("bottom_side") << QByteArray("bottom_side") << 32645;
}

void TestX11Cursor::shapeForName() {
    QFETCH(QByteArray, name);
    QTEST(int(X11ScreenCapture::shapeForCursorName(name.constData())), "shape");
    // A null name is treated like an empty one.
    QCOMPARE(int(X11ScreenCapture::shapeForCursorName(nullptr)), 32512);
}

void TestX11Cursor::shapeFromServer_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("shape");
    QTest::newRow("no name") << QString() << 32512;
    QTest::newRow("xterm") << QStringLiteral("xterm") << 32513;
    QTest::newRow("hand2") << QStringLiteral("hand2") << 32649;
    QTest::newRow("sb_h_double_arrow") << QStringLiteral("sb_h_double_arrow") << 32644;
    QTest::newRow("dnd-no-drop") << QStringLiteral("dnd-no-drop") << 32648;
    QTest::newRow("unknown") << QStringLiteral("pirate") << 32512;
}

void TestX11Cursor::shapeFromServer() {
    QFETCH(QString, name);
    QFETCH(int, shape);
    XvfbFixture xvfb;
    X11TestClient client;
    startServer(xvfb, client, 640, 480);
    X11ScreenCapture capture;
    QVERIFY(capture.init());
    // The arguments are name, width, height, hot-spot x and y, and ARGB pixels; a null QString
    // sets a cursor with no name.
    QVERIFY(client.setCursor(name, 8, 8, 0, 0, solid(8, 8, kOpaqueRed)));
    QVERIFY(client.warpPointer(100, 100));
    // The shape is read from the server as the pointer changes, so the test waits for it.
    QTRY_COMPARE_WITH_TIMEOUT(int(capture.cursorInfo().shape), shape, 10000);
    const CursorInfo info = capture.cursorInfo();
    QVERIFY(info.valid);
    QVERIFY(!info.hidden);
}

void TestX11Cursor::transparentPointerIsHidden() {
    XvfbFixture xvfb;
    X11TestClient client;
    startServer(xvfb, client, 640, 480);
    X11ScreenCapture capture;
    QVERIFY(capture.init());
    // Every pixel of this pointer has alpha 0.
    QVERIFY(client.setCursor(QStringLiteral("xterm"), 8, 8, 0, 0, solid(8, 8, 0)));
    QVERIFY(client.warpPointer(10, 10));
    QTRY_VERIFY_WITH_TIMEOUT(capture.cursorInfo().hidden, 10000);
    const CursorInfo info = capture.cursorInfo();
    QVERIFY(info.valid);
    QCOMPARE(info.shape, 32512);  // not the I-beam that the name says
}

void TestX11Cursor::positionIsNormalised() {
    XvfbFixture xvfb;
    X11TestClient client;
    startServer(xvfb, client, 1920, 1080);
    X11ScreenCapture capture;
    QVERIFY(capture.init());
    // The 4 x 4 pointer has its hot spot at 1, 1, but the position reported is the pointer's own
    // position, not the image's corner.
    QVERIFY(client.setCursor(QString(), 4, 4, 1, 1, solid(4, 4, kOpaqueRed)));
    QVERIFY(client.warpPointer(1919, 540));
    // x is divided by the full width, not width - 1: column 1919 gives 1919 / 1920, just under 1,
    // and row 540 gives 0.5.
    QTRY_COMPARE_WITH_TIMEOUT(capture.cursorInfo().x, 1919.0 / 1920.0, 10000);
    QCOMPARE(capture.cursorInfo().y, 0.5);
    QVERIFY(client.warpPointer(0, 1079));
    QTRY_COMPARE_WITH_TIMEOUT(capture.cursorInfo().x, 0.0, 10000);
    QCOMPARE(capture.cursorInfo().y, 1079.0 / 1080.0);
}

// Relative to the captured monitor, and kept to 0..1 while the pointer is elsewhere.
void TestX11Cursor::positionOnSecondMonitor() {
    XvfbFixture xvfb;
    X11TestClient client;
    startServer(xvfb, client, 1280, 800);
    twoMonitors();
    X11ScreenCapture capture;
    QVERIFY(capture.init());
    // Index 1 is the right monitor: 640 x 480 at 640, 0.
    capture.selectMonitor(1);
    oneFrame(capture);  // the switch happens on the capture thread
    int x = 0;
    // Any of the four outputs may be null when it isn't wanted.
    QVERIFY(capture.geometry(&x, nullptr, nullptr, nullptr));
    QCOMPARE(x, 640);
    QVERIFY(client.warpPointer(960, 240));
    // Pointer 960, 240 lies 320 and 240 pixels into the right monitor, which is half of 640 and
    // half of 480.
    QTRY_COMPARE_WITH_TIMEOUT(capture.cursorInfo().x, 0.5, 10000);
    QCOMPARE(capture.cursorInfo().y, 0.5);
    QVERIFY(client.warpPointer(100, 700));
    // At 100, 700 the pointer is on the left monitor: x would be negative and is held at 0, while
    // 700 / 480 is above 1 and is held at 1.
    QTRY_COMPARE_WITH_TIMEOUT(capture.cursorInfo().x, 0.0, 10000);
    QCOMPARE(capture.cursorInfo().y, 1.0);
}

void TestX11Cursor::blendedAtEdges_data() {
    QTest::addColumn<int>("maxW");
    QTest::addColumn<int>("maxH");
    QTest::addColumn<QPoint>("pointer");
    QTest::addColumn<QList<QPoint>>("expected");
    // 640 x 480 screen, 4 x 4 opaque pointer with its hot spot at its top-left.
    QTest::newRow("inside") << 0 << 0 << QPoint(100, 50) << block(100, 50, 4, 4);
    // Columns 638 to 641 hit a 640-wide screen, so only 638 and 639 remain.
    QTest::newRow("right edge") << 0 << 0 << QPoint(638, 50) << block(638, 50, 2, 4);
    QTest::newRow("bottom edge") << 0 << 0 << QPoint(100, 478) << block(100, 478, 4, 2);
    QTest::newRow("bottom right") << 0 << 0 << QPoint(639, 479) << block(639, 479, 1, 1);
    // At scale 2, each expected point is the pointer pixel's coordinates halved. For example, at
    // 637, 477 the pixels 637 to 639 map to output columns 318 and 319 and rows 238 and 239, and
    // the rest fall off the 640 x 480 screen.
    QTest::newRow("right edge, scale 2") << 320 << 240 << QPoint(638, 50) << block(319, 25, 1, 2);
    QTest::newRow("bottom right, scale 2")
        << 320 << 240 << QPoint(637, 477) << block(318, 238, 2, 2);
}

void TestX11Cursor::blendedAtEdges() {
    QFETCH(int, maxW);
    QFETCH(int, maxH);
    QFETCH(QPoint, pointer);
    QFETCH(QList<QPoint>, expected);
    XvfbFixture xvfb;
    X11TestClient client;
    startServer(xvfb, client, 640, 480);
    QVERIFY(client.setCursor(QString(), 4, 4, 0, 0, solid(4, 4, kOpaqueRed)));
    QVERIFY(client.warpPointer(pointer.x(), pointer.y()));
    X11ScreenCapture capture;
    capture.setMaxResolution(maxW, maxH);
    QVERIFY(capture.init());
    // The test waits until capture has seen the warp, so the frame shows the pointer where it was
    // placed.
    QTRY_VERIFY_WITH_TIMEOUT(capture.cursorInfo().x == pointer.x() / 640.0, 10000);
    const CapturedFrame f = oneFrame(capture);
    QCOMPARE(touched(f), expected);
    for (const QPoint& p : expected)
        QCOMPARE(rgbAt(f, p.x(), p.y()), 0xff0000u);
}

// Premultiplied alpha over the frame: (old * (255 - A) + 127) / 255 + channel.
void TestX11Cursor::halfTransparentPixel() {
    XvfbFixture xvfb;
    X11TestClient client;
    startServer(xvfb, client, 640, 480);
    // The pixel has alpha 0x80 and premultiplied red 0x40. Over gray 128: (128 * 127 + 127) / 255
    // = 64, so red is 64 + 64 = 0x80 and green and blue stay 0x40.
    QVERIFY(client.setCursor(QString(), 1, 1, 0, 0, {0x80400000}));
    QVERIFY(client.warpPointer(20, 30));
    X11ScreenCapture capture;
    QVERIFY(capture.init());
    QTRY_VERIFY_WITH_TIMEOUT(capture.cursorInfo().x == 20 / 640.0, 10000);
    const CapturedFrame f = oneFrame(capture);
    QCOMPARE(touched(f), block(20, 30, 1, 1));
    QCOMPARE(rgbAt(f, 20, 30), 0x804040u);
}

void TestX11Cursor::drawingDisabled() {
    XvfbFixture xvfb;
    X11TestClient client;
    startServer(xvfb, client, 640, 480);
    QVERIFY(client.setCursor(QString(), 4, 4, 0, 0, solid(4, 4, kOpaqueRed)));
    QVERIFY(client.warpPointer(100, 100));
    X11ScreenCapture capture;
    // Drawing is switched off before init.
    capture.setCursorEnabled(false);
    QVERIFY(capture.init());
    QTRY_VERIFY_WITH_TIMEOUT(capture.cursorInfo().x == 100 / 640.0, 10000);
    QCOMPARE(touched(oneFrame(capture)), QList<QPoint>{});
    QVERIFY(capture.cursorInfo().valid);  // still reported, only not drawn
}

void TestX11Cursor::pointerAcrossMonitorEdge_data() {
    QTest::addColumn<int>("scale");
    QTest::addColumn<QList<QPoint>>("expected");
    // At scale 1 the pointer covers columns 638 to 641. Only 640 and 641 are on the captured
    // monitor, giving output columns 0 and 1 for rows 10 to 13.
    QTest::newRow("scale 1") << 1 << block(0, 10, 2, 4);
    // Source columns -2 and -1 of the right monitor lie on the left one; they must not
    // fold onto output column 0, where only transparent pointer pixels land.
    QTest::newRow("scale 2") << 2 << QList<QPoint>{};
}

// The pointer straddles the left edge of the captured (right) monitor.
void TestX11Cursor::pointerAcrossMonitorEdge() {
    QFETCH(int, scale);
    QFETCH(QList<QPoint>, expected);
    XvfbFixture xvfb;
    X11TestClient client;
    startServer(xvfb, client, 1280, 800);
    twoMonitors();
    // 4 x 4, hot spot top-left: columns 0 and 1 opaque red; columns 2 and 3 opaque at
    // scale 1 and transparent at scale 2.
    std::vector<uint32_t> argb;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            argb.push_back(c < 2 || scale == 1 ? kOpaqueRed : 0);
    QVERIFY(client.setCursor(QString(), 4, 4, 0, 0, argb));
    // The pointer's first two columns lie on the left monitor and its last two on the right.
    QVERIFY(client.warpPointer(638, 10));
    X11ScreenCapture capture;
    if (scale == 2)
        capture.setMaxResolution(320, 240);
    QVERIFY(capture.init());
    capture.selectMonitor(1);
    // The first frame only lets the capture thread apply the monitor switch; the second is the one
    // checked.
    oneFrame(capture);
    QCOMPARE(capture.width(), 640 / scale);
    const CapturedFrame f = oneFrame(capture);
    QCOMPARE(f.width, 640 / scale);
    QCOMPARE(touched(f), expected);
}

VEXORA_TEST_MAIN(TestX11Cursor)
#include "tst_X11Cursor.moc"
