/*
 * Changes the agent's X screen from outside and measures how long the controller's picture of the
 * session takes to show the change. follow runs switchTo, then paint, then takes controller
 * screenshots until ScreenBoard finds no mismatch or the limit passes. paint writes each board as
 * a new numbered bitmap in the scratch folder, so boards_ counts paints across calls.
 */
#include "tests/app/PictureFollow.h"

#include "tests/demo/DemoRun.h"
#include "tests/media/capture/X11TestClient.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

namespace vexora::test {
namespace {

// A paint whose xsetroot takes longer than this counts as failed.
constexpr int kToolMs = 20000;  // xsetroot, generous for a loaded machine
const QString kSessionTitle = QStringLiteral("^远程会话 — ");

}  // namespace

PictureFollow::PictureFollow(DemoRun& demo, X11TestClient& agentX, const QString& scratch)
    : demo_(demo), agentX_(agentX), scratch_(scratch) {}

bool PictureFollow::switchTo(const QSize& size) {
    // A request for the current size succeeds without touching the server.
    if (size == QSize(agentX_.rootWidth(), agentX_.rootHeight()))
        return true;
    return agentX_.switchMode(size.width(), size.height());
}

bool PictureFollow::paint(const ScreenBoard& board) {
    // ++boards_ gives each paint its own file (board-1.xbm, board-2.xbm, ...), so an earlier
    // bitmap is never rewritten.
    QFile xbm(QDir(scratch_).filePath(QStringLiteral("board-%1.xbm").arg(++boards_)));
    if (!xbm.open(QIODevice::WriteOnly) || xbm.write(board.xbm()) < 0)
        return false;
    xbm.close();
    QProcess set;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // xsetroot must draw on the agent's display, not on this process's DISPLAY.
    env.insert(QStringLiteral("DISPLAY"), demo_.agentScreen().display());
    set.setProcessEnvironment(env);
    set.start(QStringLiteral("xsetroot"),
              {"-bitmap", xbm.fileName(), "-fg", board.a.name(), "-bg", board.b.name()});
    return set.waitForFinished(kToolMs) && set.exitCode() == 0;
}

PictureFollow::Shown PictureFollow::follow(const ScreenBoard& board, int limitMs) {
    Shown out;
    if (!switchTo(board.size)) {
        out.why = QStringLiteral("the agent's screen did not take %1x%2")
                      .arg(board.size.width())
                      .arg(board.size.height());
        return out;
    }
    if (!paint(board)) {
        out.why = QStringLiteral("xsetroot failed");
        return out;
    }
    QElapsedTimer since;
    since.start();
    // Frames have even sizes: the last column or row of an odd screen is not sent.
    const QSize sent(board.size.width() & ~1, board.size.height() & ~1);
    while (since.elapsed() < limitMs) {
        (void)demo_.sessionPicture(&out.shot);
        // When the screenshot is complete: what it shows was there by then.
        const qint64 taken = since.elapsed();
        const QRect window = sessionWindow();
        // out.why is replaced every round, so on timeout it holds the last reason while ms stays
        // -1.
        out.why = window.isNull() ? QStringLiteral("no session window")
                                  : board.mismatch(out.shot, board.area(out.shot, window), sent);
        if (out.why.isEmpty()) {
            out.ms = taken;
            break;
        }
    }
    return out;
}

QRect PictureFollow::sessionWindow() {
    DemoScreen& b = demo_.ctlScreen();
    const QString id = b.findWindow(kSessionTitle, demo_.ctlProcess().processId());
    // Null when the controller process has no window with the session title.
    return id.isEmpty() ? QRect() : b.geometry(id);
}

}  // namespace vexora::test
