// The shipped controller in a session with the shipped agent (the demo's set-up)
// while the agent's X screen changes its mode, as games do when they start and
// end: the operator's picture takes the new size and shows what the screen shows
// now, and a screen that cannot be sent shows as a picture that stopped, not as a
// still picture passed off as live.
#include "tests/app/ProgramRun.h"
#include "tests/demo/DemoPattern.h"
#include "tests/demo/DemoRun.h"
#include "tests/media/capture/X11TestClient.h"
#include "tests/support/TestMain.h"

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <memory>

using namespace vexora::test;

namespace {

// How soon the picture must follow a change, counted to the end of the screenshot
// that shows it (taking one costs up to a few hundred ms).
constexpr qint64 kFollowMs = 2000;
// Waits for what must come, generous for a loaded machine.
constexpr int kWaitMs = 20000;
// Long enough for the viewer's warning (5 s without a picture), plus slack.
constexpr int kStallWatchMs = 8000;
constexpr int kTolerance = 48;
const QColor kBand(0x8a, 0x5a, 0x00);  // the canvas's band after 5 s without a picture
const QString kSessionTitle = QStringLiteral("^远程会话 — ");

bool close(QRgb p, const QColor& c, int tolerance) {
    return std::abs(qRed(p) - c.red()) <= tolerance &&
           std::abs(qGreen(p) - c.green()) <= tolerance &&
           std::abs(qBlue(p) - c.blue()) <= tolerance;
}

// A checkerboard of 8 x 5 cells over the whole screen, whose top-left 2 x 2 cells
// are all `a`: a picture of another size, a turned or a shifted one does not pass.
struct Board {
    QSize size;
    QColor a;
    QColor b;

    QColor at(int x, int y) const {
        const int col = x * 8 / size.width();
        const int row = y * 5 / size.height();
        return ((col < 2 && row < 2) || (col + row) % 2 == 0) ? a : b;
    }
    QByteArray xbm() const {
        const int w = size.width();
        const int h = size.height();
        QByteArray out = "#define board_width " + QByteArray::number(w) +
                         "\n#define board_height " + QByteArray::number(h) +
                         "\nstatic unsigned char board_bits[] = {";
        const int rowBytes = (w + 7) / 8;
        for (int i = 0; i < rowBytes * h; ++i) {
            const int y = i / rowBytes;
            const int x0 = (i % rowBytes) * 8;
            int byte = 0;
            for (int bit = 0; bit < 8 && x0 + bit < w; ++bit) {
                if (at(x0 + bit, y) == a)
                    byte |= 1 << bit;
            }
            out += (i % 12 == 0) ? "\n   " : " ";
            out += "0x" + QByteArray::number(byte, 16).rightJustified(2, '0') + ",";
        }
        out.chop(1);
        return out + "};\n";
    }
    // Where `shot` shows the board inside `within`: rows and columns with at least
    // 40 pixels of its colours.
    QRect area(const QImage& shot, const QRect& within) const {
        const QRect r = within.intersected(shot.rect());
        int top = -1, bottom = -1, left = -1, right = -1;
        for (int y = r.top(); y <= r.bottom(); ++y) {
            int n = 0;
            for (int x = r.left(); x <= r.right(); ++x)
                n += close(shot.pixel(x, y), a, kTolerance) ||
                     close(shot.pixel(x, y), b, kTolerance);
            if (n >= 40) {
                top = top < 0 ? y : top;
                bottom = y;
            }
        }
        for (int x = r.left(); x <= r.right(); ++x) {
            int n = 0;
            for (int y = r.top(); y <= r.bottom(); ++y)
                n += close(shot.pixel(x, y), a, kTolerance) ||
                     close(shot.pixel(x, y), b, kTolerance);
            if (n >= 40) {
                left = left < 0 ? x : left;
                right = x;
            }
        }
        if (top < 0 || left < 0)
            return {};
        return QRect(QPoint(left, top), QPoint(right, bottom));
    }
    // Empty when `area` of `shot` shows the board at `sent` (the size the frames
    // have), else what differs.
    QString mismatch(const QImage& shot, const QRect& area, const QSize& sent) const {
        if (area.isEmpty())
            return QStringLiteral("no picture of the board");
        const double want = double(sent.width()) / sent.height();
        const double seen = double(area.width()) / area.height();
        if (std::abs(seen / want - 1) > 0.02)
            return QStringLiteral("picture %1x%2, not of the shape of %3x%4")
                .arg(area.width())
                .arg(area.height())
                .arg(sent.width())
                .arg(sent.height());
        // The middle of each cell and four points around it.
        for (int row = 0; row < 5; ++row) {
            for (int col = 0; col < 8; ++col) {
                const double cx = (col + 0.5) / 8, cy = (row + 0.5) / 5;
                for (const QPointF d : {QPointF(0, 0), QPointF(-0.25, -0.25), QPointF(0.25, -0.25),
                                        QPointF(-0.25, 0.25), QPointF(0.25, 0.25)}) {
                    const double fx = cx + d.x() / 8, fy = cy + d.y() / 5;
                    const QPoint s(area.x() + int(fx * area.width()),
                                   area.y() + int(fy * area.height()));
                    const QColor wantColour = at(int(fx * size.width()), int(fy * size.height()));
                    if (!close(shot.pixel(s), wantColour, kTolerance))
                        return QStringLiteral("at (%1,%2) %3 instead of %4")
                            .arg(s.x())
                            .arg(s.y())
                            .arg(QColor(shot.pixel(s)).name(), wantColour.name());
                }
            }
        }
        return {};
    }
};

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
    bool paint(const Board& board);
    bool switchTo(const QSize& size);
    QRect sessionWindow();
    int agentLogLines(const QString& containing = QString());

    QTemporaryDir scratch_;
    std::unique_ptr<DemoRun> demo_;
    // Closed before the agent's X server stops.
    std::unique_ptr<X11TestClient> agentX_;
    int boards_ = 0;
};

void CtlProgramResize::initTestCase() {
    const QString dir = qEnvironmentVariable("VEXORA_SCREENSHOT_DIR");
    demo_ = std::make_unique<DemoRun>(dir.isEmpty() ? scratch_.path() : dir,
                                      ProgramRun::path(ProgramRun::Role::Agent),
                                      ProgramRun::path(ProgramRun::Role::Controller));
    QVERIFY2(demo_->setUp(), qPrintable(demo_->error()));
    agentX_ = std::make_unique<X11TestClient>();
    QVERIFY(agentX_->open(demo_->agentScreen().display()));
}

void CtlProgramResize::cleanupTestCase() {
    agentX_.reset();
    demo_.reset();
}

bool CtlProgramResize::paint(const Board& board) {
    QFile xbm(scratch_.filePath(QStringLiteral("board-%1.xbm").arg(++boards_)));
    if (!xbm.open(QIODevice::WriteOnly) || xbm.write(board.xbm()) < 0)
        return false;
    xbm.close();
    QProcess set;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), demo_->agentScreen().display());
    set.setProcessEnvironment(env);
    set.start(QStringLiteral("xsetroot"),
              {"-bitmap", xbm.fileName(), "-fg", board.a.name(), "-bg", board.b.name()});
    return set.waitForFinished(kWaitMs) && set.exitCode() == 0;
}

bool CtlProgramResize::switchTo(const QSize& size) {
    if (size == QSize(agentX_->rootWidth(), agentX_->rootHeight()))
        return true;
    return agentX_->switchMode(size.width(), size.height());
}

QRect CtlProgramResize::sessionWindow() {
    DemoScreen& b = demo_->ctlScreen();
    const QString id = b.findWindow(kSessionTitle, demo_->ctlProcess().processId());
    return id.isEmpty() ? QRect() : b.geometry(id);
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

// After each change the agent's desktop gets new content; within the bound the
// operator's picture shows it, with the shape of the new size.
void CtlProgramResize::pictureFollowsTheScreen() {
    QFETCH(QList<QSize>, sizes);
    static const QColor colours[][2] = {{QColor(0x20, 0xc0, 0x40), QColor(0xc0, 0x20, 0xa0)},
                                        {QColor(0xf0, 0xe0, 0x20), QColor(0x20, 0x30, 0x90)}};
    int step = 0;
    for (const QSize& size : sizes) {
        const Board board{size, colours[step % 2][0], colours[step % 2][1]};
        ++step;
        QVERIFY2(switchTo(size),
                 qPrintable(QStringLiteral("%1x%2").arg(size.width()).arg(size.height())));
        QVERIFY(paint(board));
        QElapsedTimer since;
        since.start();
        // Frames have even sizes: the last column or row of an odd screen is not sent.
        const QSize sent(size.width() & ~1, size.height() & ~1);
        QString why;
        qint64 shownAt = -1;
        QImage shot;
        while (since.elapsed() < kWaitMs) {
            (void)demo_->sessionPicture(&shot);
            // When the screenshot is complete: what it shows was there by then.
            const qint64 taken = since.elapsed();
            const QRect window = sessionWindow();
            why = window.isNull() ? QStringLiteral("no session window")
                                  : board.mismatch(shot, board.area(shot, window), sent);
            if (why.isEmpty()) {
                shownAt = taken;
                break;
            }
        }
        const QString name = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
        if (shownAt < 0 || shownAt > kFollowMs)
            shot.save(scratch_.filePath(name + QStringLiteral(".png")));
        QVERIFY2(shownAt >= 0, qPrintable(name + QStringLiteral(": ") + why));
        qInfo("%s shown %lld ms after the change", qPrintable(name), shownAt);
        QVERIFY2(shownAt <= kFollowMs,
                 qPrintable(QStringLiteral("%1 shown only after %2 ms").arg(name).arg(shownAt)));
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
    QVERIFY(switchTo(size));
    QElapsedTimer since;
    since.start();
    bool band = false;
    QImage shot;
    while (since.elapsed() < kStallWatchMs && !band) {
        (void)demo_->sessionPicture(&shot);
        const QRect window = sessionWindow().intersected(shot.rect());
        int n = 0;
        for (int y = window.top(); y <= window.bottom() && !window.isNull(); ++y)
            for (int x = window.left(); x <= window.right(); ++x)
                n += close(shot.pixel(x, y), kBand, 16);
        band = n >= 2000;
        QTest::qWait(500);
    }
    const int lines = agentLogLines() - linesBefore;
    const int warnings = agentLogLines(QStringLiteral("⚠")) - warningsBefore;
    qInfo("%d agent log lines, %d warnings; warning band %s", lines, warnings,
          band ? "shown" : "not shown");
    QCOMPARE(band, !sendable);
    // A log line a frame would be some hundred in this time; the agent's own
    // lines without a resize are about twenty.
    QVERIFY2(warnings <= 2, qPrintable(QString::number(warnings)));
    QVERIFY2(lines <= 100, qPrintable(QString::number(lines)));

    // Back to the start: the picture comes again.
    const QSize start = DemoPattern::size();
    QVERIFY(switchTo(start));
    const Board board{start, QColor(0x10, 0xa0, 0xa0), QColor(0xa0, 0x40, 0x10)};
    QVERIFY(paint(board));
    QString why;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     (void)demo_->sessionPicture(&shot);
                     why = board.mismatch(shot, board.area(shot, sessionWindow()), start);
                     return why.isEmpty();
                 },
                 kWaitMs),
             qPrintable(why));
}

VEXORA_TEST_MAIN(CtlProgramResize)
#include "tst_CtlProgramResize.moc"
