// Runs PortalScreenCapture in a process of its own: the portal refuses callers that
// run as root, so the tests start this as the desktop's user and drive it by lines.
//
// Arguments: [--max WxH]. Output lines:
//   INIT <ok> <width> <height>      after init()
//   DIAG <text>                     the diagnostics taken after init()
//   FRAME <summary>                 whenever the delivered frames' size or colours change
//   STOPCHECK inside=<0|1> after=<n> see "stopcheck"
// Commands on standard input: "start <fps>", "stop", "stopcheck", "quit".
// stopcheck: makes every callback take 300 ms, waits until one is running, calls
// stop(), and reports whether a callback was still inside when stop() returned and how
// many callbacks started during the following second.
#include "media/capture/PortalScreenCapture.h"
#include "tests/media/capture/FrameRecorder.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace {

using vexora::test::FrameRecorder;

std::mutex outMutex;

void say(const QString& line) {
    std::lock_guard<std::mutex> lock(outMutex);
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

struct Probe {
    std::atomic<bool> slow{false};
    std::atomic<bool> inside{false};
    std::atomic<int> calls{0};
    std::mutex lastMutex;
    QString last;
    vexora::PortalScreenCapture cap;  // last: goes first, before what its callback uses

    void onFrame(const vexora::CapturedFrame& f) {
        inside = true;
        ++calls;
        if (slow)
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        FrameRecorder::Summary s = FrameRecorder::summarise(f);
        const QString text = s.describe().section(QLatin1Char(' '), 1);  // without the count
        bool changed = false;
        {
            std::lock_guard<std::mutex> lock(lastMutex);
            changed = text != last;
            last = text;
        }
        if (changed)
            say(QStringLiteral("FRAME ") + text);
        inside = false;
    }

    void stopCheck() {
        slow = true;
        for (int i = 0; i < 200 && !inside; ++i)
            QThread::msleep(50);
        if (!inside) {
            say(QStringLiteral("STOPCHECK no-callback"));
            return;
        }
        cap.stop();
        const bool stillInside = inside;
        const int before = calls;
        QThread::msleep(1000);
        say(QStringLiteral("STOPCHECK inside=%1 after=%2").arg(stillInside).arg(calls - before));
        slow = false;
    }

    void command(const QByteArray& line) {
        const QList<QByteArray> words = line.trimmed().split(' ');
        if (words.value(0) == "start") {
            const bool ok = cap.start(words.value(1).toInt(),
                                      [this](const vexora::CapturedFrame& f) { onFrame(f); });
            say(QStringLiteral("STARTED %1").arg(ok));
        } else if (words.value(0) == "stop") {
            cap.stop();
            say(QStringLiteral("STOPPED"));
        } else if (words.value(0) == "stopcheck") {
            stopCheck();
        } else if (words.value(0) == "quit") {
            QCoreApplication::quit();
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Probe probe;
    const QStringList args = app.arguments();
    const int max = args.indexOf(QStringLiteral("--max"));
    if (max > 0) {
        const QStringList wh = args.value(max + 1).split(QLatin1Char('x'));
        probe.cap.setMaxResolution(wh.value(0).toInt(), wh.value(1).toInt());
    }
    const bool ok = probe.cap.init();
    say(QStringLiteral("INIT %1 %2 %3").arg(ok).arg(probe.cap.width()).arg(probe.cap.height()));
    say(QStringLiteral("DIAG ") + QString::fromStdString(probe.cap.takeDiagnostics()));

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[256];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            QCoreApplication::quit();  // the test went away
            return;
        }
        pending.append(buf, int(n));
        int nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            probe.command(pending.left(nl));
            pending.remove(0, nl + 1);
        }
    });
    return app.exec();
}
