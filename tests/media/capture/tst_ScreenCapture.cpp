// Rules shared by every capture backend and the choice of backend per session.
#include "media/capture/ScreenCapture.h"
#include "media/capture/UnbuiltScreenCapture.h"
#include "media/capture/X11ScreenCapture.h"
#include "tests/support/TestMain.h"

#include <QtTest>

using vexora::ScreenCapture;

class TestScreenCapture : public QObject {
    Q_OBJECT

private slots:
    void downscaling_data();
    void downscaling();
    void startInterval_data();
    void startInterval();
    void setInterval_data();
    void setInterval();
    void backendChoice_data();
    void backendChoice();
    void baseDefaults();

private:
    // "<unset>" removes the variable. An empty value sets it to the empty string, which the rows
    // treat as a different case.
    static void setOrUnset(const char* name, const QByteArray& value);
};

void TestScreenCapture::downscaling_data() {
    QTest::addColumn<int>("srcW");
    QTest::addColumn<int>("srcH");
    QTest::addColumn<int>("maxW");
    QTest::addColumn<int>("maxH");
    QTest::addColumn<int>("scale");
    QTest::addColumn<int>("outW");
    QTest::addColumn<int>("outH");
    // scale is the smallest power of two that brings both sides within the limits. The output is
    // the source divided by it, rounded down to even. "height decides": 3 would already fit, but 4
    // gives 250 x 750. "tiny limit": 1920/1024 = 1, rounded to 0.
    QTest::newRow("4k to host limit") << 3840 << 2160 << 2560 << 1600 << 2 << 1920 << 1080;
    QTest::newRow("5k to host limit") << 5120 << 2880 << 2560 << 1600 << 2 << 2560 << 1440;
    QTest::newRow("exactly the limit") << 2560 << 1600 << 2560 << 1600 << 1 << 2560 << 1600;
    QTest::newRow("4k to 1080p") << 3840 << 2160 << 1920 << 1080 << 2 << 1920 << 1080;
    // With maxW 0, the height limit alone does not scale either.
    QTest::newRow("odd size, no limit") << 1367 << 769 << 0 << 0 << 1 << 1366 << 768;
    QTest::newRow("one limit missing") << 3840 << 2160 << 0 << 1080 << 1 << 3840 << 2160;
    QTest::newRow("height decides") << 1000 << 3000 << 1920 << 1080 << 4 << 250 << 750;
    QTest::newRow("odd after scaling") << 2050 << 1030 << 1100 << 1100 << 2 << 1024 << 514;
    QTest::newRow("tiny limit") << 1920 << 1080 << 1 << 1 << 1024 << 0 << 0;
}

void TestScreenCapture::downscaling() {
    QFETCH(int, srcW);
    QFETCH(int, srcH);
    QFETCH(int, maxW);
    QFETCH(int, maxH);
    const ScreenCapture::ScaledSize s = ScreenCapture::scaleFor(srcW, srcH, maxW, maxH);
    QTEST(s.scale, "scale");
    QTEST(s.width, "outW");
    QTEST(s.height, "outH");
}

void TestScreenCapture::startInterval_data() {
    QTest::addColumn<int>("fps");
    QTest::addColumn<int>("interval");
    // 1000 / fps, truncated: 30 gives 33 and 60 gives 16. Zero or negative fps counts as 30, and
    // small rates are not clamped.
    QTest::newRow("zero") << 0 << 33;
    QTest::newRow("negative") << -5 << 33;
    QTest::newRow("30") << 30 << 33;
    QTest::newRow("60") << 60 << 16;
    QTest::newRow("5, not clamped") << 5 << 200;
    QTest::newRow("2, not clamped") << 2 << 500;
}

void TestScreenCapture::startInterval() {
    QFETCH(int, fps);
    QTEST(ScreenCapture::intervalForFps(fps), "interval");
}

void TestScreenCapture::setInterval_data() {
    QTest::addColumn<int>("ms");
    QTest::addColumn<int>("interval");
    // clampInterval keeps 10..200 ms: -1 becomes 10, 500 becomes 200.
    QTest::newRow("below") << 5 << 10;
    QTest::newRow("above") << 500 << 200;
    QTest::newRow("inside") << 40 << 40;
    QTest::newRow("negative") << -1 << 10;
}

void TestScreenCapture::setInterval() {
    QFETCH(int, ms);
    QTEST(ScreenCapture::clampInterval(ms), "interval");
}

void TestScreenCapture::setOrUnset(const char* name, const QByteArray& value) {
    if (value == "<unset>")
        qunsetenv(name);
    else
        qputenv(name, value);
}

void TestScreenCapture::backendChoice_data() {
    QTest::addColumn<QByteArray>("waylandDisplay");
    QTest::addColumn<QByteArray>("sessionType");
    QTest::addColumn<bool>("wayland");
    const QByteArray unset("<unset>");
    // A non-empty WAYLAND_DISPLAY chooses Wayland whatever the session type. Otherwise
    // XDG_SESSION_TYPE must equal "wayland" in any case; a trailing space or an empty display does
    // not count.
    QTest::newRow("both unset") << unset << unset << false;
    QTest::newRow("x11 session") << unset << QByteArray("x11") << false;
    QTest::newRow("wayland display") << QByteArray("wayland-0") << unset << true;
    QTest::newRow("display wins over x11 type")
        << QByteArray("wayland-1") << QByteArray("x11") << true;
    QTest::newRow("empty display, x11") << QByteArray("") << QByteArray("x11") << false;
    QTest::newRow("empty display, unset") << QByteArray("") << unset << false;
    QTest::newRow("type Wayland") << unset << QByteArray("Wayland") << true;
    QTest::newRow("type WAYLAND, empty display") << QByteArray("") << QByteArray("WAYLAND") << true;
    QTest::newRow("type tty") << unset << QByteArray("tty") << false;
    QTest::newRow("type wayland with suffix") << unset << QByteArray("wayland ") << false;
}

void TestScreenCapture::backendChoice() {
    QFETCH(QByteArray, waylandDisplay);
    QFETCH(QByteArray, sessionType);
    QFETCH(bool, wayland);
    // Whether each variable was set is saved as well as its value, since unset and empty differ.
    // Both are restored right after create(), before any check can return early and leave the
    // row's environment to later rows.
    const QByteArray oldDisplay = qgetenv("WAYLAND_DISPLAY");
    const bool hadDisplay = qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
    const QByteArray oldType = qgetenv("XDG_SESSION_TYPE");
    const bool hadType = qEnvironmentVariableIsSet("XDG_SESSION_TYPE");
    setOrUnset("WAYLAND_DISPLAY", waylandDisplay);
    setOrUnset("XDG_SESSION_TYPE", sessionType);
    std::unique_ptr<ScreenCapture> capture = ScreenCapture::create();
    hadDisplay ? qputenv("WAYLAND_DISPLAY", oldDisplay) : qunsetenv("WAYLAND_DISPLAY");
    hadType ? qputenv("XDG_SESSION_TYPE", oldType) : qunsetenv("XDG_SESSION_TYPE");

    QVERIFY(capture);
    // Reads the restored variables, which the run expects to describe a non-Wayland session.
    QCOMPARE(ScreenCapture::isWaylandSession(), false);  // environment restored
    // A Wayland choice must never yield the X11 backend, and every other row must yield it.
    QCOMPARE(dynamic_cast<vexora::X11ScreenCapture*>(capture.get()) == nullptr, wayland);
    if (auto* unbuilt = dynamic_cast<vexora::UnbuiltScreenCapture*>(capture.get())) {
        // Until a Wayland backend is built in, the choice must fail loudly, not capture X.
        QVERIFY(!unbuilt->init());
        QVERIFY(!unbuilt->start(30, [](const vexora::CapturedFrame&) {}));
        const std::string diag = unbuilt->takeDiagnostics();
        QVERIFY2(diag.find("Wayland") != std::string::npos, diag.c_str());
        QVERIFY2(diag.find("not built") != std::string::npos, diag.c_str());
        // takeDiagnostics() empties what it returns, so a second call gives nothing.
        QVERIFY(unbuilt->takeDiagnostics().empty());
        QCOMPARE(unbuilt->width(), 0);
    }
}

// The operations a backend may leave alone behave as the interface promises.
void TestScreenCapture::baseDefaults() {
    // The defaults: the cursor info is invalid, not hidden, at the origin, with shape 32512.
    // monitorCount() is 1. geometry() fails, accepts null outputs and leaves the given one
    // untouched (x stays -7).
    vexora::UnbuiltScreenCapture capture("Test");
    const vexora::CursorInfo info = capture.cursorInfo();
    QCOMPARE(info.valid, false);
    QCOMPARE(info.hidden, false);
    QCOMPARE(info.shape, 32512);
    QCOMPARE(info.x, 0.0);
    QCOMPARE(info.y, 0.0);
    QCOMPARE(capture.monitorCount(), 1);
    int x = -7;
    QVERIFY(!capture.geometry(&x, nullptr, nullptr, nullptr));
    QCOMPARE(x, -7);
    QVERIFY(capture.takeDiagnostics().empty());
}

VEXORA_TEST_MAIN(TestScreenCapture)
#include "tst_ScreenCapture.moc"
