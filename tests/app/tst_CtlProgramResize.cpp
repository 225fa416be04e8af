// The shipped controller in a session with the shipped agent (the demo's set-up)
// while the agent's X screen changes its mode, as games do when they start and
// end: the operator's picture takes the new size and shows what the screen shows
// now, and a screen that cannot be sent shows as a picture that stopped, not as a
// still picture passed off as live.
#include "tests/app/PictureFollow.h"
#include "tests/app/ProgramRun.h"
#include "tests/demo/DemoPattern.h"
#include "tests/demo/DemoRun.h"
#include "tests/media/capture/X11TestClient.h"
#include "tests/support/TestMain.h"

#include <QColor>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <memory>

using namespace vexora::test;

namespace {

// Waits for what must come, generous for a loaded machine: a picture that does
// not follow at all misses it; how fast it follows is the benchmark's
// (bench_session_resize).
constexpr int kWaitMs = 20000;
// How long a screen that can be sent is watched for the viewer's warning, which
// comes after 5 s without a picture.
constexpr int kStallWatchMs = 8000;
const QColor kBand(0x8a, 0x5a, 0x00);  // the canvas's band after 5 s without a picture

bool close(QRgb p, const QColor& c, int tolerance) {
    return std::abs(qRed(p) - c.red()) <= tolerance &&
           std::abs(qGreen(p) - c.green()) <= tolerance &&
           std::abs(qBlue(p) - c.blue()) <= tolerance;
}

}  // namespace

class CtlProgramResize : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void pictureFollowsTheScreen_data();
    void pictureFollowsTheScreen();
    void screenTooSmallToSendShowsAsStopped_data();
    void screenTooSmallToSendShowsAsStopped();

private:
    int agentLogLines(const QString& containing = QString());

    QTemporaryDir scratch_;
    std::unique_ptr<DemoRun> demo_;
    // Closed before the agent's X server stops.
    std::unique_ptr<X11TestClient> agentX_;
    std::unique_ptr<PictureFollow> follow_;
};

void CtlProgramResize::initTestCase() {
    const QString dir = qEnvironmentVariable("VEXORA_SCREENSHOT_DIR");
    demo_ = std::make_unique<DemoRun>(dir.isEmpty() ? scratch_.path() : dir,
                                      ProgramRun::path(ProgramRun::Role::Agent),
                                      ProgramRun::path(ProgramRun::Role::Controller));
    QVERIFY2(demo_->setUp(), qPrintable(demo_->error()));
    agentX_ = std::make_unique<X11TestClient>();
    QVERIFY(agentX_->open(demo_->agentScreen().display()));
    follow_ = std::make_unique<PictureFollow>(*demo_, *agentX_, scratch_.path());
}

void CtlProgramResize::cleanupTestCase() {
    follow_.reset();
    agentX_.reset();
    demo_.reset();
}

int CtlProgramResize::agentLogLines(const QString& containing) {
    QFile f(demo_->agentLogPath());
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    return int(containing.isEmpty() ? lines.size() : lines.filter(containing).size());
}

void CtlProgramResize::pictureFollowsTheScreen_data() {
    QTest::addColumn<QList<QSize>>("sizes");  // the agent's screen in turn
    const QSize start = DemoPattern::size();
    QTest::newRow("control: no resize") << QList<QSize>{start, start};
    QTest::newRow("shrink, then grow") << QList<QSize>{QSize(801, 601), start};
    QTest::newRow("shrink to a sliver, then grow") << QList<QSize>{QSize(1001, 201), start};
}

// After each change the agent's desktop gets new content; the operator's
// picture shows it, with the shape of the new size.
void CtlProgramResize::pictureFollowsTheScreen() {
    QFETCH(QList<QSize>, sizes);
    static const QColor colours[][2] = {{QColor(0x20, 0xc0, 0x40), QColor(0xc0, 0x20, 0xa0)},
                                        {QColor(0xf0, 0xe0, 0x20), QColor(0x20, 0x30, 0x90)}};
    int step = 0;
    for (const QSize& size : sizes) {
        const ScreenBoard board{size, colours[step % 2][0], colours[step % 2][1]};
        ++step;
        const PictureFollow::Shown shown = follow_->follow(board, kWaitMs);
        const QString name = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
        if (shown.ms < 0)
            shown.shot.save(scratch_.filePath(name + QStringLiteral(".png")));
        QVERIFY2(shown.ms >= 0, qPrintable(name + QStringLiteral(": ") + shown.why));
        qInfo("%s shown %lld ms after the change", qPrintable(name), shown.ms);
    }
}

void CtlProgramResize::screenTooSmallToSendShowsAsStopped_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("sendable");
    QTest::newRow("control: no resize") << DemoPattern::size() << true;
    // 2 x 2 frames, which the encoder refuses.
    QTest::newRow("3x3") << QSize(3, 3) << false;
}

// A screen whose frames the encoder refuses sends nothing: the operator's canvas
// shows its warning that no picture comes, the agent says so once, not once a
// frame, and the picture comes back with a size that can be sent.
void CtlProgramResize::screenTooSmallToSendShowsAsStopped() {
    QFETCH(QSize, size);
    QFETCH(bool, sendable);
    const int linesBefore = agentLogLines();
    const int warningsBefore = agentLogLines(QStringLiteral("⚠"));
    QVERIFY(follow_->switchTo(size));
    QElapsedTimer since;
    since.start();
    bool band = false;
    QImage shot;
    // The warning is waited for as long as anything that must come.
    const int watchMs = sendable ? kStallWatchMs : kWaitMs;
    while (since.elapsed() < watchMs && !band) {
        (void)demo_->sessionPicture(&shot);
        const QRect window = follow_->sessionWindow().intersected(shot.rect());
        int n = 0;
        for (int y = window.top(); y <= window.bottom() && !window.isNull(); ++y)
            for (int x = window.left(); x <= window.right(); ++x)
                n += close(shot.pixel(x, y), kBand, 16);
        band = n >= 2000;
        QTest::qWait(500);
    }
    const int lines = agentLogLines() - linesBefore;
    const int warnings = agentLogLines(QStringLiteral("⚠")) - warningsBefore;
    qInfo("%d agent log lines, %d warnings; warning band %s after %lld ms", lines, warnings,
          band ? "shown" : "not shown", since.elapsed());
    QCOMPARE(band, !sendable);
    // A log line a frame would be some hundred in this time; the agent's own
    // lines without a resize are about twenty.
    QVERIFY2(warnings <= 2, qPrintable(QString::number(warnings)));
    QVERIFY2(lines <= 100, qPrintable(QString::number(lines)));

    // Back to the start: the picture comes again.
    const QSize start = DemoPattern::size();
    const ScreenBoard board{start, QColor(0x10, 0xa0, 0xa0), QColor(0xa0, 0x40, 0x10)};
    const PictureFollow::Shown shown = follow_->follow(board, kWaitMs);
    QVERIFY2(shown.ms >= 0, qPrintable(shown.why));
    qInfo("the picture came back %lld ms after the change", shown.ms);
}

VEXORA_TEST_MAIN(CtlProgramResize)
#include "tst_CtlProgramResize.moc"
