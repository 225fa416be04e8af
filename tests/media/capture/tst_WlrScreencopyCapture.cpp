// wlr-screencopy capture against a real headless sway.
#include "media/capture/WlrScreencopyCapture.h"
#include "tests/media/capture/FrameRecorder.h"
#include "tests/support/TestMain.h"
#include "tests/support/WaylandSessionFixture.h"

#include <QTest>

#include <memory>

using vexora::WlrScreencopyCapture;
using vexora::test::FrameRecorder;
using vexora::test::WaylandSessionFixture;

namespace {
// This is the QTRY timeout for frames from a real compositor, which can take seconds to start and
// to follow output changes.
constexpr int kWaitMs = 20000;
}

class TestWlrScreencopyCapture : public QObject {
    Q_OBJECT

private:
    // One session object serves every test function; cleanup stops it after each function, so each
    // test starts its own compositor.
    WaylandSessionFixture session_;

    // Each test calls this helper first; outputs default to 1280 x 720 unless a size string is
    // passed.
    void startSession(const QString& size = QStringLiteral("1280x720")) {
        WaylandSessionFixture::Options o;
        o.size = size;
        QVERIFY2(session_.start(o), qPrintable(session_.error()));
        session_.useCompositor();
    }

private slots:
    // This runs after each test function, whether the function passed or failed.
    void cleanup() { session_.stop(); }

    void probeSeesSway() {
        startSession();
        QVERIFY(vexora::probeWlrScreencopy());
    }

    void framesHaveTheOutputsPixels() {
        startSession();
        // The recorder is declared before the capture, so it is destroyed after it and the
        // callback's reference stays valid until the capture is gone.
        FrameRecorder rec;  // outlives the capture thread
        WlrScreencopyCapture cap;
        QVERIFY2(cap.init(), cap.takeDiagnostics().c_str());
        QCOMPARE(cap.width(), 1280);
        QCOMPARE(cap.height(), 720);
        QCOMPARE(cap.monitorCount(), 1);
        // A second init on an initialised capture still succeeds.
        QVERIFY(cap.init());  // idempotent
        QVERIFY(cap.start(30, [&rec](const vexora::CapturedFrame& f) { rec.record(f); }));
        // Starting a running capture again is refused.
        QVERIFY(!cap.start(30, [](const vexora::CapturedFrame&) {}));
        // Frames must first match the output's size and the colour the session paints it with at
        // start.
        QTRY_VERIFY2_WITH_TIMEOUT(rec.last().is(1280, 720, "204060"),
                                  qPrintable(rec.last().describe()), kWaitMs);
        // Repainting must reach later frames, so frames are taken live and not from a single
        // snapshot.
        QVERIFY(session_.paint(QStringLiteral("a0c0e0")));
        QTRY_VERIFY2_WITH_TIMEOUT(rec.last().is(1280, 720, "a0c0e0"),
                                  qPrintable(rec.last().describe()), kWaitMs);
        cap.stop();
        const int count = rec.last().count;
        // If any capture work were still running after stop, the recorded count would grow during
        // this pause.
        QTest::qWait(200);
        QCOMPARE(rec.last().count, count);  // stop() joined the thread
        // Restartable after stop.
        QVERIFY(cap.start(30, [&rec](const vexora::CapturedFrame& f) { rec.record(f); }));
        QTRY_VERIFY_WITH_TIMEOUT(rec.last().count > count, kWaitMs);
    }

    void followsOutputChanges_data() {
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        // Each row is a sway output command and the frame size expected after it.
        QTest::newRow("resize") << QStringList{QStringLiteral("resolution"),
                                               QStringLiteral("1024x768")}
                                << 1024 << 768;
        // An odd mode gives frames rounded down to even dimensions: 801 x 601 arrives as 800 x
        // 600.
        QTest::newRow("odd size") << QStringList{QStringLiteral("resolution"),
                                                 QStringLiteral("801x601")}
                                  << 800 << 600;
    }

    void followsOutputChanges() {
        QFETCH(QStringList, command);
        QFETCH(int, width);
        QFETCH(int, height);
        startSession();
        FrameRecorder rec;
        WlrScreencopyCapture cap;
        QVERIFY2(cap.init(), cap.takeDiagnostics().c_str());
        QVERIFY(cap.start(30, [&rec](const vexora::CapturedFrame& f) { rec.record(f); }));
        QTRY_VERIFY2_WITH_TIMEOUT(rec.last().is(1280, 720, "204060"),
                                  qPrintable(rec.last().describe()), kWaitMs);
        // The command is sent to the first output while capture runs, so the capture must follow a
        // mode change on the fly.
        QVERIFY2(session_.swaymsg(
                     QStringList{QStringLiteral("output"), QStringLiteral("HEADLESS-1")} + command),
                 qPrintable(session_.error()));
        QTRY_VERIFY2_WITH_TIMEOUT(rec.last().is(width, height, "204060"),
                                  qPrintable(rec.last().describe()), kWaitMs);
        cap.stop();
        // After stop, the reported size is the new mode's (rounded to even), not the size seen at
        // init.
        QCOMPARE(cap.width(), width);
        QCOMPARE(cap.height(), height);
        const std::string diag = cap.takeDiagnostics();
        // The resize must be absorbed without any failed capture being logged.
        QVERIFY2(diag.find("cap-fail") == std::string::npos, diag.c_str());
    }

    void downscalesByDecimation() {
        startSession(QStringLiteral("1920x1080"));
        FrameRecorder rec;
        WlrScreencopyCapture cap;
        // A 1920 x 1080 output is too large for 1280 x 720. The expected 960 x 540 shows the size
        // is halved, not scaled to fit the limit exactly.
        cap.setMaxResolution(1280, 720);
        QVERIFY2(cap.init(), cap.takeDiagnostics().c_str());
        QCOMPARE(cap.width(), 960);
        QCOMPARE(cap.height(), 540);
        QVERIFY(cap.start(30, [&rec](const vexora::CapturedFrame& f) { rec.record(f); }));
        QTRY_VERIFY2_WITH_TIMEOUT(rec.last().is(960, 540, "204060"),
                                  qPrintable(rec.last().describe()), kWaitMs);
    }

    // The index is taken modulo the number of outputs: with two outputs, 1 and 5 pick the second
    // and 4 picks the first.
    void selectsOutputsModuloTheirCount_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("colour");
        QTest::newRow("second") << 1 << QStringLiteral("30c050");
        QTest::newRow("5 mod 2") << 5 << QStringLiteral("30c050");
        QTest::newRow("4 mod 2") << 4 << QStringLiteral("204060");
    }

    void selectsOutputsModuloTheirCount() {
        QFETCH(int, index);
        QFETCH(QString, colour);
        startSession();
        // This adds a second headless output, sets it to 640 x 480 and paints it a distinct colour
        // before the capture is initialised.
        QVERIFY2(session_.swaymsg({QStringLiteral("create_output")}), qPrintable(session_.error()));
        QVERIFY(session_.swaymsg({QStringLiteral("output"), QStringLiteral("HEADLESS-2"),
                                  QStringLiteral("resolution"), QStringLiteral("640x480")}));
        QVERIFY(session_.paint(QStringLiteral("30c050"), QStringLiteral("HEADLESS-2")));
        FrameRecorder rec;
        WlrScreencopyCapture cap;
        QVERIFY2(cap.init(), cap.takeDiagnostics().c_str());
        // Both outputs must be found at init.
        QCOMPARE(cap.monitorCount(), 2);
        QVERIFY(cap.start(30, [&rec](const vexora::CapturedFrame& f) { rec.record(f); }));
        // Before any selection, frames come from the first output.
        QTRY_VERIFY2_WITH_TIMEOUT(rec.last().is(1280, 720, "204060"),
                                  qPrintable(rec.last().describe()), kWaitMs);
        cap.selectMonitor(index);
        // The expected size and colour follow the index modulo 2.
        const bool second = index % 2 == 1;
        QTRY_VERIFY2_WITH_TIMEOUT(
            rec.last().is(second ? 640 : 1280, second ? 480 : 720, colour.toLatin1().constData()),
            qPrintable(rec.last().describe()), kWaitMs);
        // A negative index must not change the selected output.
        cap.selectMonitor(-1);  // ignored
        QTest::qWait(100);
        // After the pause, the latest record must still show the colour of the output selected
        // before the negative index.
        QVERIFY(rec.last().colours.count(colour.toStdString()) == 1);
    }
};

VEXORA_TEST_MAIN(TestWlrScreencopyCapture)
#include "tst_WlrScreencopyCapture.moc"
