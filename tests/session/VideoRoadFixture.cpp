/*
 * Supports video-path tests. The fixture starts a separate X server for the host agent, drives
 * peer processes through commands that answer with "done" events, captures the agent's screen with
 * xwd and the controller's picture through its commands, and scores images by PSNR. setUp() must
 * run before the test joins its network namespace. startSession() paints the agent's screen before
 * connecting, so the session starts on a known picture. Every scratch file name carries the
 * increasing files_ counter, so no capture overwrites another.
 */
#include "tests/session/VideoRoadFixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QLinearGradient>
#include <QPainter>
#include <QProcess>
#include <QRadialGradient>

#include <cmath>
#include <cstring>

namespace vexora::test {
namespace {

// The viewer threshold sits below the painted one, since the viewer's picture has passed through
// the video path.
constexpr double kMatchDb = 30.0;
constexpr double kPaintedDb = 40.0;  // the screen shows what was painted, bar rounding

// Both output channels are merged, so the error text holds whatever the tool printed. A 60 s
// timeout, a crash and a non-zero exit all count as failure.
bool run(const QString& program, const QStringList& args, QString* error) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        if (error)
            *error = program + QStringLiteral(": ") + QString::fromLocal8Bit(p.readAll());
        return false;
    }
    return true;
}

}  // namespace

double psnr(const QImage& a, const QImage& b, const QRect& skip) {
    // A null image or a size mismatch scores 0, the same value as a complete mismatch.
    if (a.isNull() || a.size() != b.size())
        return 0.0;
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    double sum = 0.0;
    qint64 n = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            // Pixels inside `skip` are left out entirely, both from the sum and from the sample
            // count.
            if (skip.contains(col, row))
                continue;
            const int dr = qRed(p[col]) - qRed(q[col]);
            const int dg = qGreen(p[col]) - qGreen(q[col]);
            const int db = qBlue(p[col]) - qBlue(q[col]);
            sum += dr * dr + dg * dg + db * db;
            n += 3;
        }
    }
    // If `skip` covers every pixel, n stays 0 and the result is 99, as for identical images.
    if (n == 0 || sum == 0.0)
        return 99.0;
    // For example, a mean squared error of 65.025 gives 10*log10(65025/65.025) = 30 dB, exactly
    // kMatchDb.
    return 10.0 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

QImage knownImage(int variant, const QSize& size) {
    QImage img(size, QImage::Format_RGB32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Stepping the hue by 97 spreads the variants: 0 gives 0, 1 gives 97, and 4 gives 388 % 360 =
    // 28.
    const int hue = (variant * 97) % 360;
    QLinearGradient bg(0, 0, size.width(), size.height());
    bg.setColorAt(0, QColor::fromHsv(hue, 160, 230));
    bg.setColorAt(1, QColor::fromHsv((hue + 140) % 360, 200, 70));
    p.fillRect(img.rect(), bg);
    for (int i = 0; i < 6; ++i) {
        // The modulo keeps every centre inside the picture, and the radius falls between 50 and
        // 129.
        const int x = (i * 173 + variant * 61) % size.width();
        const int y = (i * 101 + variant * 37) % size.height();
        const int r = 50 + (i * 23 + variant * 11) % 80;
        QRadialGradient g(x, y, r);
        g.setColorAt(0, QColor::fromHsv((hue + i * 50) % 360, 220, 255));
        g.setColorAt(1, QColor::fromHsv((hue + i * 50 + 30) % 360, 255, 110));
        p.setBrush(g);
        p.setPen(QPen(Qt::black, 3));
        // Even shapes are circles and odd ones rounded rectangles, each with a 3-pixel black
        // outline, so the picture has hard edges as well as gradients.
        if (i % 2 == 0)
            p.drawEllipse(QPoint(x, y), r, r);
        else
            p.drawRoundedRect(x - r, y - r / 2, 2 * r, r, 12, 12);
    }
    QFont font = p.font();
    font.setPixelSize(size.height() / 9);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    // The variant number is drawn into the text, so two variants differ even where the shapes
    // coincide.
    p.drawText(img.rect(), Qt::AlignCenter, QStringLiteral("画面 %1 VEXORA").arg(variant));
    return img;
}

QList<QImage> ffmpegDecode(const QByteArray& annexB, const QSize& size, QString* error) {
    // The directory and both files go away when `dir` leaves scope; `error` must not be null,
    // since this function writes it directly.
    QTemporaryDir dir;
    QFile in(dir.filePath(QStringLiteral("in.h264")));
    if (!in.open(QIODevice::WriteOnly) || in.write(annexB) != annexB.size()) {
        *error = QStringLiteral("cannot write the stream");
        return {};
    }
    in.close();
    const QString out = dir.filePath(QStringLiteral("out.raw"));
    // Every decoded picture, one after another, none dropped or repeated.
    if (!run(QStringLiteral("ffmpeg"),
             {"-nostdin", "-loglevel", "error", "-f", "h264", "-i", in.fileName(), "-fps_mode",
              "passthrough", "-f", "rawvideo", "-pix_fmt", "bgra", out},
             error))
        return {};
    QFile raw(out);
    if (!raw.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("ffmpeg wrote nothing");
        return {};
    }
    // One frame is width*height*4 bytes; 320x240 gives 307200.
    const qint64 bytes = qint64(size.width()) * size.height() * 4;
    QList<QImage> pictures;
    for (;;) {
        const QByteArray one = raw.read(bytes);
        // A short read at the end stops the loop, so a trailing partial frame is dropped.
        if (one.size() != bytes)
            break;
        QImage img(size, QImage::Format_RGB32);
        std::memcpy(img.bits(), one.constData(), size_t(bytes));
        pictures.append(img);
    }
    return pictures;
}

QString VideoRoadFixture::setUp(bool* skip) {
    *skip = false;
    // Started before the test joins its network namespace: X servers choose
    // their display numbers by their abstract sockets, which are per namespace,
    // so only there does this one see the others running on the machine.
    // XvfbFixture points DISPLAY at its server; the test's own desktop stays DISPLAY.
    const QByteArray desktop = qgetenv("DISPLAY");
    XvfbFixture::Options o;
    o.width = kWidth;
    o.height = kHeight;
    const bool started = hostX_.start(o);
    qputenv("DISPLAY", desktop);
    if (!started)
        return hostX_.error();
    // The agent is told to use the host X server, whose screen xwd() then captures.
    peers_.setAgentDisplay(hostX_.display());
    return peers_.setUp(skip);
}

void VideoRoadFixture::tearDown() {
    peers_.tearDown();
    hostX_.stop();
}

QJsonObject VideoRoadFixture::command(SessionPeerProcess& p, const char* name,
                                      const QJsonObject& args) {
    // The count is taken before the command, so only a "done" printed in reply to this command can
    // match.
    const int from = p.eventCount();
    p.command(peerCommand(name, args));
    // The "done" event must name the same command; on timeout the object is empty and its "ok"
    // reads false.
    return p.waitEvent(
        QStringLiteral("done"),
        [name](const QJsonObject& e) {
            return e.value(QLatin1String("cmd")).toString() == QLatin1String(name);
        },
        from, kPeerWaitMs);
}

bool VideoRoadFixture::startSession(const QImage& image, bool ticker,
                                    std::unique_ptr<SessionPeerProcess>* agent,
                                    std::unique_ptr<SessionPeerProcess>* ctl) {
    *agent = peers_.startPeer("agent", "b", {"--password", kPeerPassword});
    *ctl = peers_.startPeer("ctl", "a");
    if (!*agent || !*ctl) {
        error_ = QStringLiteral("a peer did not come online");
        return false;
    }
    // The agent's screen shows the picture before the call starts, so the first frames the
    // controller gets are already the known image.
    if (!paint(**agent, image, ticker))
        return false;
    if (!peers_.connectPeers(**ctl, **agent)) {
        error_ = QStringLiteral("the call did not start both sessions");
        return false;
    }
    return true;
}

bool VideoRoadFixture::paint(SessionPeerProcess& agent, const QImage& image, bool ticker) {
    const QString path = scratch_.filePath(QStringLiteral("paint-%1.png").arg(++files_));
    if (!image.save(path)) {
        error_ = QStringLiteral("cannot save ") + path;
        return false;
    }
    if (!command(agent, "paint", {{"path", path}, {"ticker", ticker}})
             .value(QLatin1String("ok"))
             .toBool()) {
        error_ = QStringLiteral("the agent did not paint");
        return false;
    }
    // The ticker region changes by itself and is left out of the comparison.
    const QRect skip = ticker ? tickerRect() : QRect();
    const QDeadlineTimer deadline(kPeerWaitMs);
    double last = 0.0;
    while (!deadline.hasExpired()) {
        // The host screen is polled until it matches closely. A failed capture gives a null image
        // and scores 0, so the loop keeps trying until the deadline.
        last = psnr(xwd(), image, skip);
        if (last >= kPaintedDb)
            return true;
        // The event loop is run for up to 100 ms between captures.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    }
    error_ = QStringLiteral("the host screen does not show the picture (%1 dB)").arg(last);
    return false;
}

QImage VideoRoadFixture::xwd() {
    const QString base = scratch_.filePath(QStringLiteral("xwd-%1").arg(++files_));
    // The root window is dumped with xwd and converted to PNG with ffmpeg. If either step fails,
    // error_ gets the tool output and a null image is returned.
    if (!run(QStringLiteral("xwd"),
             {"-root", "-silent", "-display", hostX_.display(), "-out", base + ".xwd"}, &error_) ||
        !run(QStringLiteral("ffmpeg"),
             {"-nostdin", "-loglevel", "error", "-y", "-i", base + ".xwd", base + ".png"}, &error_))
        return {};
    // Only the intermediate dump is removed; the PNG stays in the scratch directory.
    QFile::remove(base + ".xwd");
    return QImage(base + ".png");
}

QImage VideoRoadFixture::dump(SessionPeerProcess& ctl, QJsonObject* reply) {
    const QString path = scratch_.filePath(QStringLiteral("dump-%1.png").arg(++files_));
    // The index is taken before the dump command, so the "stats" event waited for below is one
    // printed after it.
    const int from = ctl.eventCount();
    const bool ok = command(ctl, "dump", {{"path", path}}).value(QLatin1String("ok")).toBool();
    if (reply)
        *reply = ctl.waitEvent(QStringLiteral("stats"), {}, from, kPeerWaitMs);
    return ok ? QImage(path) : QImage();
}

QImage VideoRoadFixture::grab(SessionPeerProcess& ctl) {
    const QString path = scratch_.filePath(QStringLiteral("grab-%1.png").arg(++files_));
    return command(ctl, "grab", {{"path", path}}).value(QLatin1String("ok")).toBool() ? QImage(path)
                                                                                      : QImage();
}

QJsonObject VideoRoadFixture::stats(SessionPeerProcess& p) {
    const int from = p.eventCount();
    command(p, "stats", {});
    return p.waitEvent(QStringLiteral("stats"), {}, from, kPeerWaitMs);
}

double VideoRoadFixture::waitPicture(SessionPeerProcess& ctl, const QImage& reference, int ms,
                                     const QRect& skip) {
    const QDeadlineTimer deadline(ms);
    double last = 0.0;
    // The do-while takes at least one sample even when `ms` has already run out.
    do {
        last = psnr(dump(ctl), reference, skip);
        if (last >= kMatchDb)
            return last;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    } while (!deadline.hasExpired());
    // The last score is returned even on failure, so a caller can report how close the picture
    // came.
    return last;
}

}  // namespace vexora::test
