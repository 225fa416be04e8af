// The controller program as it ships, in a session with the agent program as
// it ships, each on an X desktop of its own with openbox and the test server
// between them, both driven by X input as their users drive them: the
// picture the controller shows, where a click on that picture lands on the
// agent's desktop, and the self-heal of a picture that stops coming.
#include "tests/app/ProgramRun.h"
#include "tests/demo/DemoPattern.h"
#include "tests/demo/DemoRun.h"
#include "tests/session/fixtures/VideoRoadFixture.h"
#include "tests/session/fixtures/XevSink.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <memory>

#include <signal.h>

using namespace vexora::test;

namespace {

constexpr double kMatchDb = 30.0;
constexpr int kPictureWaitMs = 60000;
// A stall is healed on the first 10-second refresh tick after 15 s without a
// decoded frame: at most 25 s after the last frame, plus slack for a loaded machine.
constexpr int kHealWaitMs = 60000;
// Long enough for six refresh ticks after a stall of more than 15 s.
constexpr int kNoHealWaitMs = 75000;
// The heal looks at a stall of more than 15 s; the host sends a still
// screen at least every 3 s.
constexpr qint64 kNoHealBeforeMs = 11000;

const QString kHealLine =
    QStringLiteral("🩹 会话断流自愈(第 %1 次):重新申请授权并呼叫 %2");
const QString kSignallingOpen = QStringLiteral("websocket open — sending hello");
const QString kHealPrefix = QStringLiteral("🩹 会话断流自愈");

QString sessionStatus() {
    return QStringLiteral("ℹ 会话进行中:%1(远程控制)").arg(DemoRun::agentId());
}

QString outDir(const QTemporaryDir& fallback) {
    const QString dir = qEnvironmentVariable("VEXORA_SCREENSHOT_DIR");
    return dir.isEmpty() ? fallback.path() : dir;
}

// Reports of button presses in xev's output: "... root:(x,y), state ..., button 1, ...".
QList<QPoint> pressesAt(const QString& xev) {
    QList<QPoint> out;
    static const QRegularExpression press(
        QStringLiteral("^ButtonPress event,.*?root:\\((\\d+),(\\d+)\\).*?button 1,"),
        QRegularExpression::DotMatchesEverythingOption);
    for (const QString& report : xev.split(QStringLiteral("\n\n"), Qt::SkipEmptyParts)) {
        const auto m = press.match(report.trimmed());
        if (m.hasMatch())
            out << QPoint(m.captured(1).toInt(), m.captured(2).toInt());
    }
    return out;
}

// The colour-block estimate of where the picture shows can be a pixel off at
// an edge: the place within two pixels of it where the agent's screen, scaled
// to that size, matches best. The canvas keeps the picture's shape.
QRect alignPlacement(const QImage& shot, const QRect& estimate, const QImage& agent) {
    QRect best = estimate;
    double bestDb = -1;
    for (int dw = -2; dw <= 2; ++dw) {
        const int w = estimate.width() + dw;
        const int h = int(std::lround(double(w) * agent.height() / agent.width()));
        const QImage ref = agent.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        for (int dx = -2; dx <= 2; ++dx) {
            for (int dy = -2; dy <= 2; ++dy) {
                const QRect r(estimate.x() + dx, estimate.y() + dy, w, h);
                const double db = shot.rect().contains(r) ? psnr(shot.copy(r), ref) : -1;
                if (db > bestDb) {
                    bestDb = db;
                    best = r;
                }
            }
        }
    }
    return best;
}

}  // namespace

class CtlProgramSession : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void pictureMatchesAgentScreen();
    void canvasClickLandsOnAgentPixel_data();
    void canvasClickLandsOnAgentPixel();
    void stalledPictureHealsAtMostThreeTimes();

private:
    QStringList logLines(const QString& prefix);
    bool waitLogCount(const QString& prefix, int count, int timeoutMs);
    bool waitPicture(QRect* area, QImage* shot);
    bool signalAgent(int sig);

    QTemporaryDir scratch_;
    std::unique_ptr<DemoRun> demo_;
    // Where the agent's screen shows on the controller's, found while the
    // whole pattern was there.
    QRect placement_;
    // The agent's screen as its X server shows it.
    QImage agent_;
    bool agentStopped_ = false;
};

void CtlProgramSession::initTestCase() {
    demo_ = std::make_unique<DemoRun>(outDir(scratch_), ProgramRun::path(ProgramRun::Role::Agent),
                                      ProgramRun::path(ProgramRun::Role::Controller));
    // Typed as an operator copies it from a card: grouped, with spaces around.
    demo_->setTypedId(QStringLiteral(" 100 000 001 "));
    QVERIFY2(demo_->setUp(), qPrintable(demo_->error()));
    QImage shot;
    QRect estimate;
    QVERIFY2(waitPicture(&estimate, &shot), "no picture of the agent on the controller");
    agent_ = demo_->agentScreen().screenshot(QStringLiteral("agent-screen"));
    QCOMPARE(agent_.size(), DemoPattern::size());
    // The canvas keeps the agent's shape: a stretched picture is a wrong placement.
    QVERIFY2(std::abs(estimate.width() * agent_.height() - estimate.height() * agent_.width()) <=
                 2 * agent_.width(),
             qPrintable(QStringLiteral("%1x%2").arg(estimate.width()).arg(estimate.height())));
    placement_ = alignPlacement(shot, estimate, agent_);
    qInfo("picture of the agent at %d,%d %dx%d on the controller's display (estimate %d,%d %dx%d)",
          placement_.x(), placement_.y(), placement_.width(), placement_.height(), estimate.x(),
          estimate.y(), estimate.width(), estimate.height());
}

void CtlProgramSession::cleanupTestCase() {
    if (agentStopped_)
        (void)signalAgent(SIGCONT);
    demo_.reset();
}

QStringList CtlProgramSession::logLines(const QString& prefix) {
    QFile f(demo_->ctlLogPath());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList out;
    // Each line: a time stamp, then the message.
    for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
        const int at = line.indexOf(prefix);
        if (at >= 0)
            out << line.mid(at);
    }
    return out;
}

bool CtlProgramSession::waitLogCount(const QString& prefix, int count, int timeoutMs) {
    return QTest::qWaitFor([&] { return logLines(prefix).size() >= count; }, timeoutMs);
}

bool CtlProgramSession::waitPicture(QRect* area, QImage* shot) {
    return QTest::qWaitFor(
        [&] {
            *area = demo_->sessionPicture(shot);
            return !area->isNull() && DemoPattern::mismatches(*shot, *area) == 0;
        },
        kPictureWaitMs);
}

bool CtlProgramSession::signalAgent(int sig) {
    if (::kill(pid_t(demo_->agentProcess().processId()), sig) != 0)
        return false;
    agentStopped_ = sig == SIGSTOP;
    return true;
}

void CtlProgramSession::pictureMatchesAgentScreen() {
    QVERIFY2(waitLogCount(sessionStatus(), 1, kPictureWaitMs),
             qPrintable(logLines(QStringLiteral("ℹ ")).join(QLatin1Char('\n'))));
    QCOMPARE(logLines(QStringLiteral("ℹ 会话进行中")).first(), sessionStatus());

    double db = 0;
    QImage shot;
    // The first pictures may still be coarse; the still screen is refined.
    const QImage reference =
        agent_.scaled(placement_.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    (void)QTest::qWaitFor(
        [&] {
            (void)demo_->sessionPicture(&shot);
            db = psnr(shot.copy(placement_), reference);
            return db >= kMatchDb;
        },
        kPictureWaitMs);
    qInfo("controller's picture against the agent's screen: %.1f dB", db);
    if (db < kMatchDb) {
        const QDir out(outDir(scratch_));
        shot.save(out.filePath(QStringLiteral("weak-picture.png")));
        agent_.save(out.filePath(QStringLiteral("agent-screen.png")));
    }
    QVERIFY2(db >= kMatchDb, qPrintable(QString::number(db)));
}

void CtlProgramSession::canvasClickLandsOnAgentPixel_data() {
    QTest::addColumn<QPoint>("agentPixel");
    // Apart from the middle, points near two opposite corners of the sink
    // window and one off both axes' middles: a wrong offset, scale or
    // swapped axis moves them.
    QTest::newRow("middle") << QPoint(512, 320);
    QTest::newRow("near top left") << QPoint(90, 110);
    QTest::newRow("near bottom right") << QPoint(950, 580);
    QTest::newRow("off-centre") << QPoint(733, 181);
}

void CtlProgramSession::canvasClickLandsOnAgentPixel() {
    QFETCH(QPoint, agentPixel);
    // A plain X client on the agent's desktop records where the presses land.
    XevSink sink;
    QVERIFY(sink.start(demo_->agentScreen().display(), QRect(40, 60, 960, 560)));
    QVERIFY2(sink.geometry().contains(agentPixel), qPrintable(QStringLiteral("sink at %1,%2 %3x%4")
                                                                  .arg(sink.geometry().x())
                                                                  .arg(sink.geometry().y())
                                                                  .arg(sink.geometry().width())
                                                                  .arg(sink.geometry().height())));
    // Raises the session window over anything that opened on top of it.
    QImage shot;
    (void)demo_->sessionPicture(&shot);
    const QSize agent = DemoPattern::size();
    const double sx = double(placement_.width()) / agent.width();
    const double sy = double(placement_.height()) / agent.height();
    const QPoint onCanvas(placement_.x() + int(std::floor((agentPixel.x() + 0.5) * sx)),
                          placement_.y() + int(std::floor((agentPixel.y() + 0.5) * sy)));
    QVERIFY2(demo_->ctlScreen().click(onCanvas), qPrintable(demo_->ctlScreen().error()));
    QVERIFY2(QTest::qWaitFor([&] { return !pressesAt(sink.text()).isEmpty(); }, 20000),
             qPrintable(sink.text()));
    const QPoint landed = pressesAt(sink.text()).constFirst();
    // Two agent pixels, or one canvas pixel's worth plus one where the
    // canvas shows the picture at half its size or less.
    const int slack = 1 + std::max(1, int(std::lround(1.0 / std::min(sx, sy))));
    qInfo("canvas %d,%d -> agent %d,%d (wanted %d,%d, slack %d)", onCanvas.x(), onCanvas.y(),
          landed.x(), landed.y(), agentPixel.x(), agentPixel.y(), slack);
    QVERIFY2(std::abs(landed.x() - agentPixel.x()) <= slack &&
                 std::abs(landed.y() - agentPixel.y()) <= slack,
             qPrintable(QStringLiteral("landed at %1,%2").arg(landed.x()).arg(landed.y())));
    QCOMPARE(pressesAt(sink.text()).size(), 1);
}

void CtlProgramSession::stalledPictureHealsAtMostThreeTimes() {
    // A still desktop keeps the picture coming: nothing healed so far.
    QCOMPARE(logLines(kHealPrefix), QStringList());
    QRect area;
    QImage shot;
    for (int heal = 1; heal <= 3; ++heal) {
        QVERIFY2(waitPicture(&area, &shot), qPrintable(QStringLiteral("before heal %1").arg(heal)));
        // The stopped agent keeps its signalling socket open: the server sees
        // it online, only pictures and answers stop.
        QVERIFY(signalAgent(SIGSTOP));
        QElapsedTimer stopped;
        stopped.start();
        QVERIFY2(waitLogCount(kHealPrefix, heal, kHealWaitMs),
                 qPrintable(QStringLiteral("no heal %1").arg(heal)));
        // Not before 15 s without a picture; the still screen may have sent
        // its last frame up to a few seconds before the stop.
        QVERIFY2(stopped.elapsed() >= kNoHealBeforeMs,
                 qPrintable(QString::number(stopped.elapsed())));
        QCOMPARE(logLines(kHealPrefix).constLast(), kHealLine.arg(heal).arg(DemoRun::agentId()));
        // The heal's call waits for the agent, which answers it once it runs.
        QVERIFY(signalAgent(SIGCONT));
        QVERIFY2(waitLogCount(sessionStatus(), heal + 1, kPictureWaitMs),
                 qPrintable(QStringLiteral("no session after heal %1").arg(heal)));
    }
    QVERIFY2(waitPicture(&area, &shot), "no picture after the third heal");
    QVERIFY(signalAgent(SIGSTOP));
    QTest::qWait(kNoHealWaitMs);
    QCOMPARE(logLines(kHealPrefix).size(), 3);
    // Signalling stayed up all along: every heal came from the stalled
    // picture, and none was left out for want of a connection.
    QCOMPARE(logLines(kSignallingOpen).size(), 1);
    QVERIFY(demo_->ctlProcess().state() == QProcess::Running);
    QVERIFY(signalAgent(SIGCONT));
}

VEXORA_TEST_MAIN(CtlProgramSession)
#include "tst_CtlProgramSession.moc"
