// The desktop-portal backend against the real portal: headless sway, PipeWire,
// WirePlumber, xdg-desktop-portal and the wlroots portal. The capture runs in a probe
// process as the desktop's user (the portal refuses root callers).
#include "tests/support/TestMain.h"
#include "tests/support/WaylandSessionFixture.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <memory>

using vexora::test::WaylandSessionFixture;

namespace {
constexpr int kWaitMs = 30000;
}

class TestPortalScreenCapture : public QObject {
    Q_OBJECT

private:
    WaylandSessionFixture session_;
    std::unique_ptr<QProcess> probe_;
    QStringList lines_;

    // Waits for an output line of the probe that starts with `prefix`; returns it.
    // `repaint`, when set, is painted alternately with the background meanwhile: the
    // wlroots portal only sends a frame when the screen changes.
    QString waitFor(const QString& prefix, const QString& repaint = {}, int timeoutMs = kWaitMs) {
        QElapsedTimer t;
        t.start();
        int flip = 0;
        while (t.elapsed() < timeoutMs) {
            for (int i = 0; i < lines_.size(); ++i) {
                if (lines_[i].startsWith(prefix))
                    return lines_.takeAt(i);
            }
            if (!repaint.isEmpty())
                session_.paint(++flip % 2 ? repaint : QStringLiteral("204060"));
            if (probe_->state() != QProcess::Running && !probe_->canReadLine())
                break;
            probe_->waitForReadyRead(repaint.isEmpty() ? 500 : 100);
            while (probe_->canReadLine())
                lines_ << QString::fromUtf8(probe_->readLine()).trimmed();
        }
        qWarning("probe output so far: %s | stderr: %s",
                 qPrintable(lines_.join(QLatin1String(" / "))),
                 probe_->readAllStandardError().constData());
        return {};
    }

    void send(const char* command) {
        probe_->write(command);
        probe_->write("\n");
        probe_->waitForBytesWritten(5000);
    }

    void startProbe(const QStringList& args = {}) {
        WaylandSessionFixture::Options o;
        o.mode = WaylandSessionFixture::Mode::Portal;
        QVERIFY2(session_.start(o), qPrintable(session_.error()));
        probe_ = session_.startAsUser(qEnvironmentVariable("VEXORA_PORTAL_PROBE"), args);
        QVERIFY(probe_->waitForStarted(10000));
    }

private slots:
    void cleanup() {
        if (probe_) {
            send("quit");
            const bool ended = probe_->waitForFinished(15000);
            if (!ended)
                probe_->kill();
            const QByteArray err = probe_->readAllStandardError();
            const int code = probe_->exitCode();
            probe_.reset();
            lines_.clear();
            session_.stop();
            // Sanitizer reports of the probe end up here.
            QVERIFY2(ended && code == 0, err.constData());
        }
        lines_.clear();
        session_.stop();
    }

    void handshakeReachesFramesWithTheScreensPixels() {
        startProbe();
        const QString init = waitFor(QStringLiteral("INIT "));
        const QString diag = waitFor(QStringLiteral("DIAG "));
        QVERIFY2(init == QLatin1String("INIT 1 1280 720"),
                 qPrintable(init + QLatin1Char(' ') + diag));
        // The entries of a complete handshake, in order.
        QRegularExpression order(QStringLiteral(
            "^DIAG CreateSession code=0 \\| sess=\\S+ \\| caps ver=\\d+ cursor=\\d+ types=\\d+ \\| "
            "SelectSources code=0 \\| Start code=0 \\| node=\\d+ \\| pw_fd=\\d+ \\| "
            "fmt_wait got=1 1280x720 \\|$"));
        QVERIFY2(order.match(diag).hasMatch(), qPrintable(diag));

        send("start 30");
        QCOMPARE(waitFor(QStringLiteral("STARTED")), QStringLiteral("STARTED 1"));
        QVERIFY(!waitFor(QStringLiteral("FRAME 1280x720 packed=1 opaque=1 [604020]"),
                         QStringLiteral("604020"))
                     .isEmpty());
        QVERIFY(!waitFor(QStringLiteral("FRAME 1280x720 packed=1 opaque=1 [204060]"),
                         QStringLiteral("604020"))
                     .isEmpty());
    }

    void downscalesToTheLimits() {
        startProbe({QStringLiteral("--max"), QStringLiteral("640x400")});
        const QString init = waitFor(QStringLiteral("INIT "));
        QVERIFY2(init == QLatin1String("INIT 1 640 360"),
                 qPrintable(init + QLatin1Char(' ') + waitFor(QStringLiteral("DIAG "))));
        send("start 30");
        QVERIFY(!waitFor(QStringLiteral("FRAME 640x360 packed=1 opaque=1 [c08020]"),
                         QStringLiteral("c08020"))
                     .isEmpty());
    }

    // stop() must not return while a frame callback runs, nor let one start afterwards:
    // the owner frees what the callback uses right after stop().
    void stopWaitsForTheCallback() {
        startProbe();
        QCOMPARE(waitFor(QStringLiteral("INIT ")), QStringLiteral("INIT 1 1280 720"));
        send("start 60");
        QCOMPARE(waitFor(QStringLiteral("STARTED")), QStringLiteral("STARTED 1"));
        send("stopcheck");
        QCOMPARE(waitFor(QStringLiteral("STOPCHECK"), QStringLiteral("806040")),
                 QStringLiteral("STOPCHECK inside=0 after=0"));
        // The stream stays connected: start again and frames flow.
        send("start 30");
        QCOMPARE(waitFor(QStringLiteral("STARTED")), QStringLiteral("STARTED 1"));
        QVERIFY(!waitFor(QStringLiteral("FRAME 1280x720 packed=1 opaque=1 [40a0c0]"),
                         QStringLiteral("40a0c0"))
                     .isEmpty());
    }

    void followsAnOutputModeChange_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("frames");
        QTest::newRow("control: same mode")
            << QStringLiteral("1280x720") << QStringLiteral("1280x720");
        QTest::newRow("shrunk, odd size") << QStringLiteral("801x601") << QStringLiteral("800x600");
    }

    // The output's mode changes during the session: the stream's format is negotiated
    // again and the frames take the new size, with what the screen shows now.
    void followsAnOutputModeChange() {
        QFETCH(QString, mode);
        QFETCH(QString, frames);
        startProbe();
        QCOMPARE(waitFor(QStringLiteral("INIT ")), QStringLiteral("INIT 1 1280 720"));
        send("start 30");
        QCOMPARE(waitFor(QStringLiteral("STARTED")), QStringLiteral("STARTED 1"));
        QVERIFY(!waitFor(QStringLiteral("FRAME 1280x720 packed=1 opaque=1 [604020]"),
                         QStringLiteral("604020"))
                     .isEmpty());
        QVERIFY2(session_.swaymsg({QStringLiteral("output"), QStringLiteral("HEADLESS-1"),
                                   QStringLiteral("resolution"), mode}),
                 qPrintable(session_.error()));
        const QString want = QStringLiteral("FRAME %1 packed=1 opaque=1 [a0c040]").arg(frames);
        QVERIFY(!waitFor(want, QStringLiteral("a0c040")).isEmpty());
    }
};

VEXORA_TEST_MAIN(TestPortalScreenCapture)
#include "tst_PortalScreenCapture.moc"
