#pragma once

#include "tests/app/ScreenBoard.h"

#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>

namespace vexora::test {

class DemoRun;
class X11TestClient;

// The agent's screen changed from outside (its mode, then new content) in a
// running demo session, and how long the operator's picture takes to show it:
// screenshots of the controller's display until the session window shows the
// new content with the shape of the new size.
class PictureFollow {
public:
    struct Shown {
        // From the change to the end of the screenshot that showed it; -1: not shown.
        qint64 ms = -1;
        QString why;  // what the last screenshot showed instead
        QImage shot;  // the last screenshot
    };

    // `agentX`: a client of the agent's X server; `scratch`: a folder for the bitmaps.
    PictureFollow(DemoRun& demo, X11TestClient& agentX, const QString& scratch);

    // The agent's screen to `size` (nothing when it has it already).
    bool switchTo(const QSize& size);
    // `board` as the agent's desktop background.
    bool paint(const ScreenBoard& board);
    // Switches to the board's size, paints it, and waits up to `limitMs` for the
    // operator's picture to show it.
    Shown follow(const ScreenBoard& board, int limitMs);
    // The session window on the controller's display; null while there is none.
    QRect sessionWindow();

private:
    DemoRun& demo_;
    X11TestClient& agentX_;
    QString scratch_;
    int boards_ = 0;
};

}  // namespace vexora::test
