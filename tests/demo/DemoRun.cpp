#include "tests/demo/DemoRun.h"
#include "tests/demo/DemoPattern.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTest>

#include <cstdio>

namespace vexora::test {
namespace {

constexpr int kWaitMs = 60000;
const QString kAgentId = QStringLiteral("B00000001");
const QString kCtlId = QStringLiteral("A00000001");
// The server vouches for calls that carry this grant; the agent has no fixed
// password, so nothing else would open it.
const QString kGrant = QStringLiteral("demo-grant");

void say(const QString& line) {
    std::printf("demo: %s\n", qPrintable(line));
    std::fflush(stdout);
}

bool hasEvent(SessionPeerProcess& p, const QString& ev, int from) {
    const QList<QJsonObject> all = p.events();
    for (qsizetype i = from; i < all.size(); ++i) {
        if (all.at(i).value(QLatin1String("ev")).toString() == ev)
            return true;
    }
    return false;
}

}  // namespace

DemoRun::DemoRun(const QString& outDir) : outDir_(outDir) {}

DemoRun::~DemoRun() {
    stopAll();
}

int DemoRun::run() {
    struct Step {
        const char* name;
        bool (DemoRun::*fn)();
    };
    static const Step steps[] = {
        {"X displays with openbox", &DemoRun::startDesktops},
        {"known picture on the agent's display", &DemoRun::showPicture},
        {"test server with a throw-away CA", &DemoRun::startServer},
        {"agent peer", &DemoRun::startAgent},
        {"controller peer", &DemoRun::startController},
        {"call with a grant", &DemoRun::call},
        {"agent's picture on the controller's display", &DemoRun::awaitPicture},
        {"hang up", &DemoRun::hangUp},
    };
    for (const Step& s : steps) {
        say(QString::fromLatin1(s.name));
        if (!(this->*s.fn)()) {
            say(QStringLiteral("FAILED at step \"%1\": %2").arg(QLatin1String(s.name), error_));
            stopAll();
            return 1;
        }
    }
    stopAll();
    say(QStringLiteral("screenshot of the controller's display: ") + shotPath_);
    return 0;
}

bool DemoRun::startDesktops() {
    XvfbFixture::Options a;
    a.width = DemoPattern::kWidth;
    a.height = DemoPattern::kHeight;
    // Each window manager starts on the display just started (DISPLAY points there).
    if (!displayA_.start(a) || !openboxA_.start() || !displayB_.start() || !openboxB_.start()) {
        error_ = displayA_.error() + openboxA_.error() + displayB_.error() + openboxB_.error();
        return false;
    }
    say(QStringLiteral("  display A %1 (agent), display B %2 (controller)")
            .arg(displayA_.display(), displayB_.display()));
    return true;
}

bool DemoRun::showPicture() {
    QFile xbm(scratch_.filePath(QStringLiteral("pattern.xbm")));
    if (!xbm.open(QIODevice::WriteOnly) || xbm.write(DemoPattern::xbm()) < 0) {
        error_ = QStringLiteral("cannot write ") + xbm.fileName();
        return false;
    }
    xbm.close();
    if (!runTool(QStringLiteral("xsetroot"),
                 {"-display", displayA_.display(), "-bitmap", xbm.fileName(), "-fg",
                  DemoPattern::foreground().name(), "-bg", DemoPattern::background().name()}))
        return false;
    const QDeadlineTimer deadline(kWaitMs);
    QString first;
    int misses = 0;
    do {
        const QImage shot = screenshot(displayA_.display(), QStringLiteral("display-a"));
        misses = DemoPattern::mismatches(shot, QRect(QPoint(0, 0), DemoPattern::size()), &first);
        if (misses == 0)
            return true;
        QTest::qWait(200);
    } while (!deadline.hasExpired());
    error_ = QStringLiteral("display A does not show the pattern (%1 samples differ, first %2)")
                 .arg(misses)
                 .arg(first);
    return false;
}

bool DemoRun::startServer() {
    if (!server_.start({{QStringLiteral("grants"), QJsonArray{kGrant}}})) {
        error_ = server_.error();
        return false;
    }
    // The peers trust the server's CA through the file that this points them at.
    server_.trustCa();
    // No sound server: the peers' audio fails at once instead of spawning a
    // daemon that would outlive the demo.
    qputenv("PULSE_SERVER", "unix:/nonexistent/vexora-demo-pulse");
    say(QStringLiteral("  signalling %1, REST %2")
            .arg(server_.signalUrl().toString(), server_.apiUrl()));
    return true;
}

bool DemoRun::startAgent() {
    agent_ = std::make_unique<SessionPeerProcess>();
    agent_->setDisplay(displayA_.display());
    agent_->start(kAgentId, {"--role", "agent", "--url", server_.signalUrl().toString()});
    if (!agent_->waitOnline(kWaitMs)) {
        error_ = QStringLiteral("the agent peer did not come online");
        return false;
    }
    say(QStringLiteral("  agent %1 (stand-in) online on display A (pid %2)")
            .arg(kAgentId)
            .arg(agent_->pid()));
    return true;
}

bool DemoRun::startController() {
    ctl_ = std::make_unique<SessionPeerProcess>();
    ctl_->setDisplay(displayB_.display());
    ctl_->start(kCtlId, {"--role", "ctl", "--url", server_.signalUrl().toString()});
    if (!ctl_->waitOnline(kWaitMs)) {
        error_ = QStringLiteral("the controller peer did not come online");
        return false;
    }
    say(QStringLiteral("  controller %1 (stand-in) online on display B (pid %2)")
            .arg(kCtlId)
            .arg(ctl_->pid()));
    return peersAlive();
}

bool DemoRun::call() {
    const int ctlFrom = ctl_->eventCount();
    const int agentFrom = agent_->eventCount();
    ctl_->command({{"cmd", "call"},
                   {"peer", kAgentId},
                   {"mode", "control"},
                   {"name", "Demo operator"},
                   {"grant", kGrant}});
    ctl_->waitFor(
        [&] {
            return !agent_->running() || hasEvent(*ctl_, QStringLiteral("started"), ctlFrom) ||
                   hasEvent(*ctl_, QStringLiteral("rejected"), ctlFrom);
        },
        kWaitMs);
    if (!peersAlive())
        return false;
    const QJsonObject rejected = ctl_->waitEvent(QStringLiteral("rejected"), {}, ctlFrom, 0);
    if (!rejected.isEmpty()) {
        error_ = QStringLiteral("the call was rejected: ") + rejected.value("reason").toString();
        return false;
    }
    if (!hasEvent(*ctl_, QStringLiteral("started"), ctlFrom) ||
        agent_->waitEvent(QStringLiteral("started"), {}, agentFrom, kWaitMs).isEmpty()) {
        error_ = QStringLiteral("the session did not start on both sides");
        return false;
    }
    say(QStringLiteral("  session established"));
    return peersAlive();
}

bool DemoRun::awaitPicture() {
    const QDeadlineTimer deadline(kWaitMs);
    QImage shot;
    QString first;
    int misses = 0;
    do {
        if (!peersAlive())
            return false;
        // The area first: reading it may hide a window over the canvas.
        const QRect area = canvasArea();
        shot = screenshot(displayB_.display(), QStringLiteral("display-b"));
        misses = DemoPattern::mismatches(shot, area, &first);
        if (misses == 0)
            break;
        QTest::qWait(300);
    } while (!deadline.hasExpired());
    QDir().mkpath(outDir_);
    shotPath_ = QDir(outDir_).absoluteFilePath(QStringLiteral("controller-display.png"));
    if (!shot.isNull() && !shot.save(shotPath_, "PNG")) {
        error_ = QStringLiteral("cannot write ") + shotPath_;
        return false;
    }
    if (misses == 0) {
        say(QStringLiteral("  all %1 samples match").arg(DemoPattern::samples().size()));
        return true;
    }
    error_ = QStringLiteral("%1 of %2 samples differ, first %3")
                 .arg(misses)
                 .arg(DemoPattern::samples().size())
                 .arg(first);
    if (!shot.isNull())
        error_ += QStringLiteral(" (last screenshot ") + shotPath_ + QLatin1Char(')');
    return false;
}

bool DemoRun::hangUp() {
    const int ctlFrom = ctl_->eventCount();
    const int agentFrom = agent_->eventCount();
    ctl_->command({{"cmd", "hangup"}, {"reason", "user_close"}});
    if (ctl_->waitEvent(QStringLiteral("ended"), {}, ctlFrom, kWaitMs).isEmpty() ||
        agent_->waitEvent(QStringLiteral("ended"), {}, agentFrom, kWaitMs).isEmpty()) {
        error_ = QStringLiteral("the session did not end on both sides");
        peersAlive();
        return false;
    }
    return true;
}

void DemoRun::stopAll() {
    const bool any = agent_ || ctl_ || server_.running() || displayA_.running();
    if (ctl_)
        ctl_->terminate();
    if (agent_)
        agent_->terminate();
    ctl_.reset();
    agent_.reset();
    server_.untrustCa();
    server_.stop();
    openboxB_.stop();
    displayB_.stop();
    openboxA_.stop();
    displayA_.stop();
    if (any)
        say(QStringLiteral("stopped the peers, the test server, openbox and both X servers"));
}

bool DemoRun::peersAlive() {
    if (agent_ && !agent_->running())
        error_ = QStringLiteral("the agent peer has exited");
    else if (ctl_ && !ctl_->running())
        error_ = QStringLiteral("the controller peer has exited");
    else
        return true;
    return false;
}

QImage DemoRun::screenshot(const QString& display, const QString& name) {
    const QString base = scratch_.filePath(name);
    if (!runTool(QStringLiteral("xwd"),
                 {"-root", "-silent", "-display", display, "-out", base + ".xwd"}) ||
        !runTool(QStringLiteral("ffmpeg"),
                 {"-nostdin", "-loglevel", "error", "-y", "-i", base + ".xwd", base + ".png"}))
        return {};
    return QImage(base + ".png");
}

QRect DemoRun::canvasArea() {
    const QJsonObject w = ctl_->state().value("window").toObject();
    if (w.value("chat_visible").toBool()) {
        // The chat window opens with the host's note on its first frame and
        // may cover the canvas: the peer's "grab" hides it and raises the
        // session window (its own picture of the canvas is not used).
        const int from = ctl_->eventCount();
        ctl_->command({{"cmd", "grab"}, {"path", scratch_.filePath("canvas.png")}});
        ctl_->waitEvent(
            QStringLiteral("done"), [](const QJsonObject& e) { return e.value("cmd") == "grab"; },
            from, kWaitMs);
        say(QStringLiteral("  hid the chat window over the picture"));
    }
    const QJsonArray r = w.value("image").toArray();
    return r.size() == 4 ? QRect(r.at(0).toInt(), r.at(1).toInt(), r.at(2).toInt(), r.at(3).toInt())
                         : QRect();
}

bool DemoRun::runTool(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(kWaitMs) || p.exitStatus() != QProcess::NormalExit ||
        p.exitCode() != 0) {
        error_ =
            program + QStringLiteral(" failed: ") +
            (p.error() == QProcess::FailedToStart ? p.errorString()
                                                  : QString::fromLocal8Bit(p.readAll()).trimmed());
        p.kill();
        p.waitForFinished(5000);
        return false;
    }
    return true;
}

}  // namespace vexora::test
