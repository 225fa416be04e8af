/*
 * Runs xev on the given display in a window with a fixed name, finds that window with xdotool to
 * read its real geometry, and activates it so keys reach it. Each text() call appends new xev
 * output to out_, and count() splits all of it into reports. start must come first, and stop ends
 * the process.
 */
#include "tests/session/XevSink.h"

#include "tests/session/HostDesktop.h"
#include "tests/support/StopProcess.h"

#include <QProcessEnvironment>
#include <QRegularExpression>

namespace vexora::test {

namespace {
const QString kName = QStringLiteral("vexora-xev-sink");
}

bool XevSink::start(const QString& display, const QRect& place) {
    display_ = display;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    proc_.setProcessEnvironment(env);
    // Line-buffered: the test reads each report as it happens.
    proc_.start(QStringLiteral("stdbuf"),
                {QStringLiteral("-oL"), QStringLiteral("xev"), QStringLiteral("-name"), kName,
                 QStringLiteral("-geometry"),
                 QStringLiteral("%1x%2+%3+%4")
                     .arg(place.width())
                     .arg(place.height())
                     .arg(place.x())
                     .arg(place.y()),
                 QStringLiteral("-event"), QStringLiteral("keyboard"), QStringLiteral("-event"),
                 QStringLiteral("button")});
    if (!proc_.waitForStarted(30000))
        return false;
    QString shell;
    // The --sync search waits until the named window exists, and --shell prints its geometry as
    // KEY=value lines.
    if (!HostDesktop::xdotool(
            display, {"search", "--sync", "--name", kName, "getwindowgeometry", "--shell"}, &shell))
        return false;
    // A missing key yields -1, so a failed parse gives a negative x or a non-positive width, and
    // start then returns false.
    auto field = [&shell](const char* key) {
        const auto m =
            QRegularExpression(QStringLiteral("%1=(\\d+)").arg(QLatin1String(key))).match(shell);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    geometry_ = QRect(field("X"), field("Y"), field("WIDTH"), field("HEIGHT"));
    // Keys go to it from the start, whatever the clicks do to the focus.
    return geometry_.x() >= 0 && geometry_.width() > 0 &&
           HostDesktop::xdotool(display, {"search", "--name", kName, "windowactivate", "--sync"});
}

void XevSink::stop() {
    if (proc_.state() != QProcess::NotRunning)
        stopProcess(proc_);
}

QString XevSink::text() {
    // Output only grows: each call adds what arrived since the last one, so earlier reports stay
    // countable.
    out_ += proc_.readAllStandardOutput();
    return QString::fromLocal8Bit(out_);
}

int XevSink::count(const QString& event, const QString& detail) {
    int n = 0;
    // One report per event, separated by an empty line.
    for (const QString& report : text().split(QStringLiteral("\n\n"), Qt::SkipEmptyParts)) {
        const QString r = report.trimmed();
        // For example, a report starting "KeyPress event, serial ..." that contains "keysym 0x61,"
        // counts once.
        if (r.startsWith(event + QStringLiteral(" event,")) && r.contains(detail))
            ++n;
    }
    return n;
}

}  // namespace vexora::test
