#include "tests/demo/DemoScreen.h"
#include "tests/demo/DemoPattern.h"
#include "tests/support/DesktopFixture.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <functional>

namespace vexora::test {
namespace {

constexpr int kToolMs = 60000;
using PixelTest = std::function<bool(QRgb)>;

bool near(QRgb p, const QColor& c, int tolerance) {
    return qAbs(qRed(p) - c.red()) <= tolerance && qAbs(qGreen(p) - c.green()) <= tolerance &&
           qAbs(qBlue(p) - c.blue()) <= tolerance;
}

// The longest run of indexes whose count reaches `min`, as [first, last]; first > last when none.
QPair<int, int> longestRun(const QList<int>& counts, int min) {
    QPair<int, int> best(1, 0);
    int start = -1;
    for (int i = 0; i <= counts.size(); ++i) {
        const bool in = i < counts.size() && counts.at(i) >= min;
        if (in && start < 0)
            start = i;
        if (!in && start >= 0) {
            if (i - start > best.second - best.first + 1)
                best = {start, i - 1};
            start = -1;
        }
    }
    return best;
}

// The largest block of `within` whose rows hold at least `rowMin` matching
// pixels for at least `minRows` rows in a row; its columns are those matching
// in at least half of those rows.
QRect block(const QImage& shot, const QRect& within, const PixelTest& match, int rowMin,
            int minRows) {
    const QRect r = within.intersected(shot.rect());
    if (r.isEmpty())
        return {};
    const QImage img = shot.convertToFormat(QImage::Format_RGB32);
    QList<int> rows(r.height(), 0);
    for (int y = 0; y < r.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(r.top() + y));
        for (int x = r.left(); x <= r.right(); ++x)
            rows[y] += match(line[x]) ? 1 : 0;
    }
    const QPair<int, int> ys = longestRun(rows, rowMin);
    const int height = ys.second - ys.first + 1;
    if (height < minRows)
        return {};
    QList<int> cols(r.width(), 0);
    for (int y = ys.first; y <= ys.second; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(r.top() + y));
        for (int x = 0; x < r.width(); ++x)
            cols[x] += match(line[r.left() + x]) ? 1 : 0;
    }
    const QPair<int, int> xs = longestRun(cols, height / 2);
    if (xs.second < xs.first)
        return {};
    return QRect(QPoint(r.left() + xs.first, r.top() + ys.first),
                 QPoint(r.left() + xs.second, r.top() + ys.second));
}

}  // namespace

DemoScreen::DemoScreen(const QString& display, const QString& scratch)
    : display_(display), scratch_(scratch) {}

QString DemoScreen::xdotool(const QStringList& args) {
    // A click (a double click too) is its own gesture, never the end of the last one.
    const bool click = args.contains(QStringLiteral("click"));
    if (click)
        DesktopFixture::waitPastDoubleClick(args.last());
    QString out;
    const bool ok = run(QStringLiteral("xdotool"), args, &out);
    if (click)
        DesktopFixture::clickedNow(args.last());
    if (!ok)
        return {};
    // Empty but not null: the command worked.
    return out.isNull() ? QStringLiteral("") : out;
}

QString DemoScreen::findWindow(const QString& pattern, qint64 pid) {
    QStringList args{"search", "--onlyvisible"};
    if (pid > 0)
        args << "--pid" << QString::number(pid);
    args << "--name"
         << ".";
    QString out;
    // xdotool exits 1 when nothing matches: that is no failure here. Titles
    // are matched here, not by xdotool, which would depend on the locale.
    run(QStringLiteral("xdotool"), args, &out);
    const QRegularExpression title(pattern);
    for (const QString& id : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        QString name;
        if (run(QStringLiteral("xdotool"), {"getwindowname", id}, &name) &&
            title.match(name.trimmed()).hasMatch())
            return id;
    }
    return {};
}

QRect DemoScreen::geometry(const QString& window) {
    const QString out = xdotool({"getwindowgeometry", "--shell", window});
    const QRegularExpression re(QStringLiteral("^(X|Y|WIDTH|HEIGHT)=(-?\\d+)$"),
                                QRegularExpression::MultilineOption);
    int v[4] = {0, 0, 0, 0};
    int found = 0;
    for (auto it = re.globalMatch(out); it.hasNext();) {
        const auto m = it.next();
        const int i = QStringList{"X", "Y", "WIDTH", "HEIGHT"}.indexOf(m.captured(1));
        v[i] = m.captured(2).toInt();
        ++found;
    }
    return found == 4 ? QRect(v[0], v[1], v[2], v[3]) : QRect();
}

bool DemoScreen::click(const QPoint& p) {
    return !xdotool({"mousemove", "--sync", QString::number(p.x()), QString::number(p.y()), "click",
                     "1"})
                .isNull();
}

bool DemoScreen::type(const QString& text, const QString& key) {
    if (!run(QStringLiteral("xdotool"), {"type", "--delay", "40", text}))
        return false;
    return key.isEmpty() || run(QStringLiteral("xdotool"), {"key", key});
}

QImage DemoScreen::screenshot(const QString& name) {
    const QString base = scratch_ + QLatin1Char('/') + name;
    if (!run(QStringLiteral("xwd"), {"-root", "-silent", "-out", base + ".xwd"}) ||
        !run(QStringLiteral("ffmpeg"),
             {"-nostdin", "-loglevel", "error", "-y", "-i", base + ".xwd", base + ".png"}))
        return {};
    QImage shot(base + ".png");
    // ffmpeg reads the unused fourth byte of a 24-bit X pixel as alpha, which
    // is 0 where the root background shows; the screen itself is opaque.
    if (shot.hasAlphaChannel() && shot.format() == QImage::Format_ARGB32 &&
        shot.reinterpretAsFormat(QImage::Format_RGB32))
        shot = shot.convertToFormat(QImage::Format_RGB888).convertToFormat(QImage::Format_RGB32);
    return shot;
}

QRect DemoScreen::primaryButton(const QImage& shot, const QRect& within) {
    // The button's fill, also as it looks under the pointer.
    const PixelTest fill = [](QRgb p) {
        return near(p, QColor(0x63, 0x66, 0xf1), 2) || near(p, QColor(0x76, 0x7c, 0xff), 2);
    };
    // Rows of a filled button, not the one-pixel borders of a focused field or a tab.
    return block(shot, within, fill, 30, 20);
}

QRect DemoScreen::pictureArea(const QImage& shot, const QRect& within) {
    const QColor fg = DemoPattern::foreground();
    const QColor bg = DemoPattern::background();
    const PixelTest inPicture = [fg, bg](QRgb p) { return near(p, fg, 48) || near(p, bg, 48); };
    return block(shot, within, inPicture, 40, 40);
}

bool DemoScreen::run(const QString& program, const QStringList& args, QString* out) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display_);
    p.setProcessEnvironment(env);
    p.start(program, args);
    const bool ok =
        p.waitForFinished(kToolMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (out)
        *out = QString::fromLocal8Bit(p.readAllStandardOutput());
    if (!ok) {
        error_ = program + QStringLiteral(" failed: ") +
                 (p.error() == QProcess::FailedToStart
                      ? p.errorString()
                      : QString::fromLocal8Bit(p.readAllStandardError()).trimmed());
        p.kill();
        p.waitForFinished(5000);
    }
    return ok;
}

}  // namespace vexora::test
