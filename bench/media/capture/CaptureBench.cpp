// Milliseconds per captured frame from a private Xvfb, with shared memory and with
// the XGetImage fallback, against a memcpy of the same bytes in the same run.
#include "bench/support/BenchTable.h"
#include "media/capture/X11ScreenCapture.h"

#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// A private Xvfb; DISPLAY points at it while it runs.
class Xvfb {
public:
    // With -displayfd 1, Xvfb prints its chosen display number and a newline on stdout. Without
    // shared memory, MIT-SHM is disabled, so capture takes the XGetImage path.
    bool start(int w, int h, bool sharedMemory) {
        QStringList args{
            "-displayfd", "1",   "-screen", "0", QStringLiteral("%1x%2x24").arg(w).arg(h),
            "-nolisten",  "tcp", "-noreset"};
        if (!sharedMemory)
            args << "-extension"
                 << "MIT-SHM";
        proc_.start(QStandardPaths::findExecutable("Xvfb"), args);
        QByteArray out;
        // Reads until the newline arrives, giving up after 10 s with no output, so a partial
        // number is never used.
        while (!out.contains('\n') && proc_.waitForReadyRead(10000))
            out += proc_.readAllStandardOutput();
        if (!out.contains('\n'))
            return false;
        // Each row starts a new server and overwrites DISPLAY before its capture calls init().
        qputenv("DISPLAY", ":" + out.trimmed());
        return true;
    }
    ~Xvfb() {
        // Ask first, kill after 5 s, then wait up to 2 s more for the process to go.
        proc_.terminate();
        if (!proc_.waitForFinished(5000))
            proc_.kill();
        proc_.waitForFinished(2000);
    }

private:
    QProcess proc_;
};

double medianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // Upper middle for an even count; 0 when no gaps were collected.
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Median time between consecutive frames of a capture that is never paced (interval 0).
double millisPerFrame(int w, int h, bool sharedMemory, int maxW, int maxH) {
    Xvfb xvfb;
    if (!xvfb.start(w, h, sharedMemory))
        return -1;
    vexora::X11ScreenCapture capture;
    capture.setMaxResolution(maxW, maxH);
    if (!capture.init())
        return -1;
    // 41 timestamps give 40 gaps.
    constexpr int kFrames = 41;
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::chrono::steady_clock::time_point> t;
    t.reserve(kFrames);
    capture.start(1000000, [&](const vexora::CapturedFrame&) {
        std::lock_guard<std::mutex> lock(mutex);
        // Frames after the 41st are ignored, and the waiter is notified once the count is reached.
        if (t.size() < kFrames)
            t.push_back(std::chrono::steady_clock::now());
        if (t.size() == kFrames)
            done.notify_one();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Gives up after 120 s; the median then covers whatever gaps were collected, and is 0 if
        // fewer than two frames came.
        done.wait_for(lock, std::chrono::seconds(120), [&] { return t.size() == kFrames; });
    }
    capture.stop();
    std::vector<double> gaps;
    for (size_t i = 1; i < t.size(); ++i)
        gaps.push_back(std::chrono::duration<double, std::milli>(t[i] - t[i - 1]).count());
    return medianOf(gaps);
}

double memcpyMillis(int w, int h) {
    // Four bytes per pixel: 1920x1080 is 8294400 bytes.
    const size_t bytes = static_cast<size_t>(w) * h * 4;
    std::vector<uint8_t> a(bytes, 1), b(bytes, 0);
    // Microseconds divided by 1000 so the reference sits beside the per-frame figure in
    // milliseconds.
    return vexora::bench::medianMicros(21, [&] { std::memcpy(b.data(), a.data(), bytes); }) /
           1000.0;
}

void row(const char* name, int w, int h, bool shm, int maxW = 0, int maxH = 0) {
    const double frame = millisPerFrame(w, h, shm, maxW, maxH);
    // Every row starts its own Xvfb, so no capture state carries from one row to the next.
    vexora::bench::printRow(name, frame, "ms", "memcpy same source bytes", memcpyMillis(w, h));
}

}  // namespace

int main() {
    row("X11 capture 1920x1080, shared memory", 1920, 1080, true);
    row("X11 capture 1920x1080, XGetImage", 1920, 1080, false);
    row("X11 capture 3840x2160, shared memory", 3840, 2160, true);
    row("X11 capture 3840x2160, XGetImage", 3840, 2160, false);
    // Capture is capped at 1920x1080 from a 3840x2160 screen, while the memcpy reference still
    // copies the full 3840x2160 bytes.
    row("X11 capture 3840x2160 to 1920x1080, shm", 3840, 2160, true, 1920, 1080);
    return 0;
}
