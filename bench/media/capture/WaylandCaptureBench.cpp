// Milliseconds per frame through wlr-screencopy and through the desktop portal with
// PipeWire, on a private headless sway, against X11 capture from Xvfb and memcpy of
// the same bytes in the same run.
//
// wlr-screencopy and X11: the median gap between consecutive frames of an unpaced
// capture. The portal only sends a frame when the screen changes, so for it (and for
// wlr-screencopy as its reference) the median time from a repaint request to the frame
// with the new colour. The portal refuses callers running as root: that part runs in a
// copy of this program started as the desktop's user ("--portal-child").
#include "bench/support/BenchTable.h"
#include "media/capture/FrameConverter.h"
#include "media/capture/PortalScreenCapture.h"
#include "media/capture/WlrScreencopyCapture.h"
#include "media/capture/X11ScreenCapture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

namespace {

// 31 frame times give 30 gaps; 9 repaints give at most 9 latency samples.
constexpr int kFrames = 31;
constexpr int kRepaints = 9;

int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // CLOCK_MONOTONIC is shared by all processes on the machine, so times printed by the portal
    // child can be subtracted from the parent's.
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double medianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // -1 when nothing was measured, the same failure value the other helpers return.
    return v.empty() ? -1.0 : v[v.size() / 2];
}

QString centreColour(const vexora::CapturedFrame& f) {
    // Takes the centre pixel, using stride for rows and 4 bytes per pixel. Bytes 2, 1, 0 are
    // printed as hex, giving the same rrggbb text that paint() sends, e.g. "208040".
    const uint8_t* p =
        f.data.data() + size_t(f.height / 2) * size_t(f.stride) + size_t(f.width / 2) * 4;
    return QString::asprintf("%02x%02x%02x", p[2], p[1], p[0]);
}

// Median gap between consecutive frames of an unpaced capture.
double unpacedMillis(vexora::ScreenCapture& cap) {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<int64_t> t;
    cap.start(1000000, [&](const vexora::CapturedFrame&) {
        std::lock_guard<std::mutex> lock(mutex);
        if (t.size() < kFrames)
            t.push_back(monotonicNs());
        if (t.size() == kFrames)
            done.notify_one();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // If 120 s pass first, the median covers whatever gaps were collected.
        done.wait_for(lock, std::chrono::seconds(120), [&] { return t.size() == kFrames; });
    }
    cap.stop();
    std::vector<double> gaps;
    for (size_t i = 1; i < t.size(); ++i)
        gaps.push_back(double(t[i] - t[i - 1]) / 1e6);
    return medianOf(gaps);
}

bool runQuiet(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    // A timeout, crash or non-zero exit all count as failure. The ten-minute limit leaves room for
    // the helper build.
    return p.waitForFinished(600000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A private headless sway (with the portal stack when asked), through the test scripts.
class Session {
public:
    // Brings the session up through wayland-session.sh in the temporary directory. It then reads
    // the env file there to learn the sway IPC socket and the runtime directory.
    bool start(int w, int h, bool portal) {
        const QString src = QStringLiteral(VEXORA_SOURCE_DIR);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (portal) {
            QString xdpw = env.value(QStringLiteral("VEXORA_XDPW"),
                                     QStringLiteral("/usr/local/libexec/vexora-xdpw-shm"));
            // The helper at VEXORA_XDPW is built only when it is not already executable; its path
            // is passed to the session either way.
            if (!QFileInfo(xdpw).isExecutable() &&
                !runQuiet(src + QStringLiteral("/tests/support/build-xdpw-shm.sh"), {xdpw}, env))
                return false;
            env.insert(QStringLiteral("VEXORA_XDPW"), xdpw);
        }
        env.insert(QStringLiteral("VEXORA_SIZE"), QStringLiteral("%1x%2").arg(w).arg(h));
        script_ = src + QStringLiteral("/tests/support/wayland-session.sh");
        if (!runQuiet(script_,
                      {QStringLiteral("up"), dir_.path(),
                       portal ? QStringLiteral("portal") : QStringLiteral("sway")},
                      env))
            return false;
        QFile f(dir_.path() + QStringLiteral("/env"));
        if (!f.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (line.startsWith("SWAYSOCK="))
                swaysock_ = QString::fromLocal8Bit(line.mid(9));
            if (line.startsWith("XDG_RUNTIME_DIR="))
                socket_ = QString::fromLocal8Bit(line.mid(16)) + QStringLiteral("/wayland-1");
        }
        // Only a session that reached this point is taken down by the destructor.
        up_ = true;
        return true;
    }
    ~Session() {
        // The destructor body runs before dir_ is destroyed, so "down" still finds its directory.
        if (up_)
            runQuiet(script_, {QStringLiteral("down"), dir_.path()},
                     QProcessEnvironment::systemEnvironment());
    }
    void paint(const QString& colour) {
        // Sets every output's background to a solid colour and waits for swaymsg to exit; the
        // result is ignored.
        runQuiet(QStringLiteral("swaymsg"),
                 {QStringLiteral("-s"), swaysock_, QStringLiteral("output"), QStringLiteral("*"),
                  QStringLiteral("bg"), QLatin1Char('#') + colour, QStringLiteral("solid_color")},
                 QProcessEnvironment::systemEnvironment());
    }
    QString socket() const { return socket_; }
    QString dir() const { return dir_.path(); }
    QString script() const { return script_; }

private:
    // QTemporaryDir fills the XXXXXX with a unique name and by default removes the directory with
    // the object.
    QTemporaryDir dir_{QStringLiteral("/tmp/vexora-wlbench-XXXXXX")};
    QString script_, swaysock_, socket_;
    bool up_ = false;
};

// Repaint -> frame latency, with `arrival` telling when the colour arrived.
template <typename Arrival>
double repaintMillis(Session& s, Arrival arrival) {
    std::vector<double> v;
    for (int i = 0; i < kRepaints; ++i) {
        // Red steps by 16 per repaint, from 0x20 to 0xa0 at i = 8, so each repaint differs from
        // the one before.
        const QString colour = QString::asprintf("%02x%02x%02x", 0x20 + i * 16, 0x80, 0x40);
        // t0 is taken before swaymsg starts, so the latency includes its start-up and its IPC
        // round trip.
        const int64_t t0 = monotonicNs();
        s.paint(colour);
        const int64_t t1 = arrival(colour);
        // Timed-out repaints (-1) are left out of the median.
        if (t1 > 0)
            v.push_back(double(t1 - t0) / 1e6);
    }
    return medianOf(v);
}

// Shared between the capture thread and the waiting thread.
struct ColourLog {
    std::mutex mutex;
    std::condition_variable changed;
    QString colour;
    int64_t at = 0;
    void note(const vexora::CapturedFrame& f) {
        const QString c = centreColour(f);
        std::lock_guard<std::mutex> lock(mutex);
        // Only changes are stamped, so `at` is the first frame showing a colour, not the most
        // recent one.
        if (c != colour) {
            colour = c;
            at = monotonicNs();
            changed.notify_all();
        }
    }
    int64_t waitFor(const QString& c) {
        std::unique_lock<std::mutex> lock(mutex);
        // Allows 20 s per repaint; the predicate also covers a colour that arrived before the wait
        // began.
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return colour == c; });
        return colour == c ? at : -1;
    }
};

void wlrRows(int w, int h, double x11, double* repaint) {
    Session s;
    *repaint = -1;
    if (!s.start(w, h, false))
        return vexora::bench::printRow("wlr-screencopy: no session", -1, "ms", "", 0);
    // Points the capture backends at the private compositor; it is unset again at the end.
    qputenv("WAYLAND_DISPLAY", QFile::encodeName(s.socket()));
    {
        // Scoped, so the unpaced capture is destroyed before the second capture is created for the
        // repaint test.
        vexora::WlrScreencopyCapture cap;
        const double gap = cap.init() ? unpacedMillis(cap) : -1;
        vexora::bench::printRow(
            QString::asprintf("wlr-screencopy %dx%d, unpaced", w, h).toStdString(), gap, "ms",
            QString::asprintf("X11 shm %dx%d", w, h).toStdString(), x11);
    }
    ColourLog log;
    vexora::WlrScreencopyCapture cap;
    if (cap.init() && cap.start(1000, [&log](const vexora::CapturedFrame& f) { log.note(f); }))
        *repaint = repaintMillis(s, [&log](const QString& c) { return log.waitFor(c); });
    // Called whether or not init() or start() succeeded.
    cap.stop();
    qunsetenv("WAYLAND_DISPLAY");
}

void portalRow(int w, int h, double wlrRepaint) {
    Session s;
    double ms = -1;
    if (s.start(w, h, true)) {
        // A copy the desktop's user can run.
        const QString copy = s.dir() + QStringLiteral("/bench-portal");
        // The portal refuses root, so the script's run command starts this copy, placed in the
        // session directory and made readable and executable by others.
        QFile::copy(QCoreApplication::applicationFilePath(), copy);
        QFile::setPermissions(copy, QFile::permissions(copy) | QFile::ExeOther | QFile::ReadOther);
        QProcess child;
        child.start(s.script(),
                    {QStringLiteral("run"), s.dir(), copy, QStringLiteral("--portal-child")});
        QByteArray out;
        // Each read waits up to 30 s for READY or FAIL.
        while (!out.contains("READY") && !out.contains("FAIL") && child.waitForReadyRead(30000))
            out += child.readAllStandardOutput();
        if (out.contains("READY")) {
            // Parses the child's "COLOUR rrggbb ns" lines. The timestamp comes from the child's
            // monotonic clock and is compared with t0 taken here.
            ms = repaintMillis(s, [&child, &out](const QString& c) -> int64_t {
                const QByteArray want = "COLOUR " + c.toLatin1() + ' ';
                const int64_t deadline = monotonicNs() + 20000000000LL;
                while (monotonicNs() < deadline) {
                    // out keeps growing across all repaints, so lastIndexOf finds the newest
                    // report of this colour.
                    const int at = out.lastIndexOf(want);
                    if (at >= 0) {
                        const int end = out.indexOf('\n', at);
                        // Parses only once the line's newline has arrived, so the number is
                        // complete.
                        if (end > at)
                            return out.mid(at + want.size(), end - at - want.size()).toLongLong();
                    }
                    child.waitForReadyRead(100);
                    out += child.readAllStandardOutput();
                }
                return -1;
            });
        }
        // Closing stdin ends the child's fgets loop, which lets it stop capture and exit; after 10
        // s it is killed.
        child.closeWriteChannel();
        if (!child.waitForFinished(10000))
            child.kill();
    }
    vexora::bench::printRow(
        QString::asprintf("portal %dx%d, repaint to frame", w, h).toStdString(), ms, "ms",
        QString::asprintf("wlr-screencopy %dx%d, same", w, h).toStdString(), wlrRepaint);
}

// Runs in the copy started as the desktop user. It prints READY or FAIL, then one COLOUR line per
// change of centre colour, flushed at once so the parent sees it without buffering delay. This
// goes on until stdin closes.
int portalChild() {
    vexora::PortalScreenCapture cap;
    if (!cap.init()) {
        std::printf("FAIL %s\n", cap.takeDiagnostics().c_str());
        return 1;
    }
    std::mutex mutex;
    QString last;
    cap.start(1000, [&](const vexora::CapturedFrame& f) {
        const QString c = centreColour(f);
        std::lock_guard<std::mutex> lock(mutex);
        if (c != last) {
            last = c;
            std::printf("COLOUR %s %lld\n", qPrintable(c), static_cast<long long>(monotonicNs()));
            std::fflush(stdout);
        }
    });
    std::printf("READY\n");
    std::fflush(stdout);
    char buf[64];
    // Only waits for end of input; the lines read are ignored.
    while (std::fgets(buf, sizeof buf, stdin)) {
    }
    cap.stop();
    return 0;
}

// X11 capture from a private Xvfb with shared memory, unpaced.
double x11Millis(int w, int h) {
    QProcess xvfb;
    xvfb.start(QStandardPaths::findExecutable(QStringLiteral("Xvfb")),
               {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                QStringLiteral("0"), QStringLiteral("%1x%2x24").arg(w).arg(h),
                QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    QByteArray out;
    // Reads the display number that -displayfd 1 prints, giving up after 10 s without output.
    while (!out.contains('\n') && xvfb.waitForReadyRead(10000))
        out += xvfb.readAllStandardOutput();
    double ms = -1;
    if (out.contains('\n')) {
        // Left set after Xvfb stops; each call overwrites it before capture starts.
        qputenv("DISPLAY", ":" + out.trimmed());
        vexora::X11ScreenCapture cap;
        if (cap.init())
            ms = unpacedMillis(cap);
    }
    xvfb.terminate();
    if (!xvfb.waitForFinished(5000))
        xvfb.kill();
    return ms;
}

double memcpyMillis(int w, int h) {
    // Four bytes per pixel, the same byte count as one captured frame.
    const size_t bytes = size_t(w) * size_t(h) * 4;
    std::vector<uint8_t> a(bytes, 1), b(bytes, 0);
    return vexora::bench::medianMicros(21, [&] { std::memcpy(b.data(), a.data(), bytes); }) /
           1000.0;
}

// The per-buffer conversion both Wayland backends run.
double convertMillis(int w, int h) {
    std::vector<uint8_t> src(size_t(w) * size_t(h) * 4, 0x40);
    // A uniform 0x40 source with stride w * 4, converted to an output of the same w by h.
    vexora::FrameConverter::Source s{src.data(), src.size(), w, h, w * 4};
    vexora::CapturedFrame f;
    return vexora::bench::medianMicros(21,
                                       [&] { vexora::FrameConverter::convert(s, 1, w, h, &f); }) /
           1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The child copy enters here and never runs the benchmarks.
    if (app.arguments().contains(QStringLiteral("--portal-child")))
        return portalChild();
    // For each size, the X11 figure feeds the wlr row and the wlr repaint figure feeds the portal
    // row, so the calls must stay in this order.
    for (const auto& [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
        const double copy = memcpyMillis(w, h);
        const double x11 = x11Millis(w, h);
        vexora::bench::printRow(QString::asprintf("X11 shm %dx%d, unpaced", w, h).toStdString(),
                                x11, "ms", "memcpy same bytes", copy);
        double wlrRepaint = -1;
        wlrRows(w, h, x11, &wlrRepaint);
        vexora::bench::printRow(
            QString::asprintf("wlr-screencopy %dx%d, repaint to frame", w, h).toStdString(),
            wlrRepaint, "ms", "memcpy same bytes", copy);
        portalRow(w, h, wlrRepaint);
        vexora::bench::printRow(
            QString::asprintf("Wayland frame conversion %dx%d", w, h).toStdString(),
            convertMillis(w, h), "ms", "memcpy same bytes", copy);
    }
    return 0;
}
