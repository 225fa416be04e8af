// vexora-session-peer: one side of remote sessions in a process of its own, for
// the multi-process tests. It runs the program's real main window, hidden: the
// controller window signed in as the operator whose controller identity is ID
// (through the REST API at --api, where the test server knows that account),
// or the agent window enrolled as ID, in standby. Commands arrive on standard
// input, one JSON object a line ({"cmd": ...}); every report of the window's
// session hub, and the answer to each command, goes to standard output as one
// line "EV <json>".
//
//   vexora-session-peer --role ctl|agent --url wss://host:port/ws --id ID
//                       [--password PW] [--deny] [--display :N] [--no-opus]
//                       [--api https://host:port]
//
// Picture commands for the video tests: "dump" {"path"} writes the viewer's
// decoded picture as PNG and answers with the media stats, "grab" {"path"}
// saves the canvas's picture area as the X server shows it, "paint" {"path",
// "ticker"} covers this process's screen with an image (the ticker changes a
// corner every 40 ms), "stats" answers with the window's media stats, and
// "clock" {"advance_ms"} moves the window's steady clock forward.
//
// Session commands besides the calls: "signal" {kind, payload} and "input"
// {msg} go to the window's peer by signalling as they are (crafted messages
// included); "p2p_input" {msg} goes by the viewer's link-or-signalling rule;
// "control", "monitor" and "quality" {mode} are the viewer's toolbar actions;
// "toolbar" answers with each action's look and its button's place on the screen.
#include "agent/AgentWindow.h"
#include "controller/CtlWindow.h"
#include "core/App.h"
#include "core/Logger.h"
#include "core/Signaling.h"
#include "core/SteadyClock.h"
#include "core/p2p/P2PCandidatePayload.h"
#include "session/ChatPanel.h"
#include "session/FrameCanvas.h"
#include "session/HostAudio.h"
#include "session/HostPipeline.h"
#include "session/MediaStats.h"
#include "session/RemoteSessionWindow.h"
#include "session/SessionHub.h"
#include "session/SessionToolbar.h"
#include "session/StatsTick.h"
#include "session/ViewerMedia.h"
#include "tests/session/ProgramWindows.h"
#include "tests/support/DesktopFixture.h"

#include <QAction>
#include <QApplication>
#include <QCommandLineParser>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>
#include <QSocketNotifier>
#include <QStatusBar>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>
#include <memory>

#include <unistd.h>

using namespace vexora;

namespace {

void emitEvent(const QJsonObject& o) {
    std::fputs(("EV " + QJsonDocument(o).toJson(QJsonDocument::Compact) + "\n").constData(),
               stdout);
    std::fflush(stdout);
}

QJsonObject ev(const char* name) {
    return QJsonObject{{QStringLiteral("ev"), QLatin1String(name)}};
}

QString str(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).toString();
}

// The window's state as the tests read it.
QJsonObject windowState(RemoteSessionWindow* w) {
    QJsonObject o{{"role", int(w->role())},
                  {"visible", w->isVisible()},
                  {"title", w->windowTitle()},
                  {"w", w->width()},
                  {"h", w->height()},
                  {"status", w->statusBar()->currentMessage()},
                  {"p2p", int(w->p2pState())},
                  {"relay", w->p2pViaRelay()},
                  {"controllers", w->controllerCount()},
                  {"audio_frames", qint64(w->viewerMedia().stats().audioFrames.load())},
                  {"audio_dropped", qint64(w->viewerMedia().audioDropped())}};
    if (const HostAudio* a = w->hostAudio())
        o.insert("audio", QJsonObject{{"direct", qint64(a->sentDirect.load())},
                                      {"relayed", qint64(a->relayed.load())},
                                      {"relay_dropped", qint64(a->relayDropped.load())},
                                      {"dropped", qint64(a->dropped.load())},
                                      {"opus", qint64(a->opusFrames.load())},
                                      {"pcm", qint64(a->pcmFrames.load())},
                                      {"bytes", a->lastFrameBytes.load()}});
    if (w->role() == WindowRole::Host) {
        o.insert("holder", w->controlHolder());
    } else {
        o.insert("token_mode", w->tokenMode());
        o.insert("owns", w->ownsControl());
        const QRect r = w->canvas()->imageRect();
        const QPoint at = vexora::test::DesktopFixture::serverGlobal(w->canvas(), r.topLeft());
        o.insert("image", QJsonArray{at.x(), at.y(), r.width(), r.height()});
    }
    if (ChatPanel* chat = w->chatPanel()) {
        o.insert("chat_visible", chat->isVisible());
        o.insert("chat_lines", QJsonArray::fromStringList(
                                   chat->chatLog()->toPlainText().split('\n', Qt::SkipEmptyParts)));
        o.insert("chat_input", chat->chatInput()->text());
    }
    return o;
}

QJsonObject statsJson(const MediaStats& s) {
    return QJsonObject{{"captured", qint64(s.captured)},
                       {"skipped", qint64(s.skipped)},
                       {"encoded", qint64(s.encoded)},
                       {"sent", qint64(s.sent)},
                       {"dropped", qint64(s.dropped)},
                       {"received", qint64(s.received)},
                       {"stale", qint64(s.stale)},
                       {"decoded", qint64(s.decoded)},
                       {"decode_failed", qint64(s.decodeFailed)},
                       {"painted", qint64(s.painted)},
                       {"audio", qint64(s.audioFrames)}};
}

// The window's media stats: the pipeline's on the host, the media path's on the viewer.
QJsonObject mediaState(RemoteSessionWindow* w) {
    QJsonObject o = ev("stats");
    if (w->role() == WindowRole::Host) {
        if (const HostPipeline* p = w->hostPipeline()) {
            o.insert("stats", statsJson(p->stats));
            o.insert("target_kbps", p->targetKbps.load());
            o.insert("applied_kbps", p->appliedKbps.load());
            o.insert("interval_ms", p->frameIntervalMs.load());
        }
        return o;
    }
    o.insert("stats", statsJson(w->viewerMedia().stats()));
    o.insert("decoder_resets", w->statsTick().decoderResets());
    o.insert("stats_text", w->statsTick().statsText());
    o.insert("ms_since_frame", qint64(w->msSinceLastFrame()));
    o.insert("frame_w", w->canvas()->frameSize().width());
    o.insert("frame_h", w->canvas()->frameSize().height());
    return o;
}

// The toolbar as an X client sees it: per action its text, tooltip, state, its
// button's global rectangle and a digest of its icon (20 x 20 at ratio 2).
QJsonObject toolbarState(RemoteSessionWindow* w) {
    const SessionToolbar& bar = w->sessionToolbar();
    const std::pair<const char*, QAction*> actions[] = {{"disconnect", bar.disconnectAction},
                                                        {"display_mode", bar.displayModeAction},
                                                        {"zoom_in", bar.zoomInAction},
                                                        {"zoom_out", bar.zoomOutAction},
                                                        {"take_over", bar.takeOverAction},
                                                        {"control", bar.controlAction},
                                                        {"capture", bar.captureAction},
                                                        {"mute", bar.muteAction},
                                                        {"quality", bar.qualityAction},
                                                        {"send_file", bar.sendFileAction},
                                                        {"chat", bar.chatAction},
                                                        {"invite", bar.inviteAction},
                                                        {"win_key", bar.winKeyAction},
                                                        {"monitor", bar.monitorAction}};
    QJsonObject all;
    for (const auto& [name, a] : actions) {
        QJsonObject o{{"text", a->text()},
                      {"tip", a->toolTip()},
                      {"visible", a->isVisible()},
                      {"checked", a->isChecked()}};
        const QWidget* b = bar.button(a);
        if (b && b->isVisible()) {
            const QPoint at = vexora::test::DesktopFixture::serverGlobal(b, QPoint(0, 0));
            o.insert("rect", QJsonArray{at.x(), at.y(), b->width(), b->height()});
        }
        const QImage icon = a->icon().pixmap(QSize(20, 20), 2.0).toImage();
        o.insert("icon",
                 QString::fromLatin1(
                     QCryptographicHash::hash(
                         QByteArray::fromRawData(reinterpret_cast<const char*>(icon.constBits()),
                                                 icon.sizeInBytes()),
                         QCryptographicHash::Md5)
                         .toHex()));
        all.insert(QLatin1String(name), o);
    }
    QJsonObject o = ev("toolbar");
    o.insert("actions", all);
    o.insert("take_over", w->takeOver());
    o.insert("muted", w->muted());
    return o;
}

// A known picture over this process's whole screen, above every other window;
// the ticker makes every captured frame differ from the one before.
class ScreenPainting : public QWidget {
public:
    ScreenPainting()
        : QWidget(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint |
                               Qt::WindowStaysOnTopHint) {
        setGeometry(QGuiApplication::primaryScreen()->geometry());
        connect(&ticker_, &QTimer::timeout, this, [this] {
            ++ticks_;
            update(0, 0, kTickerSize, kTickerSize);
        });
    }
    void show(const QImage& image, bool ticker) {
        image_ = image;
        if (ticker)
            ticker_.start(40);
        else
            ticker_.stop();
        QWidget::show();
        raise();
        repaint();
        QGuiApplication::sync();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.drawImage(rect(), image_);
        if (ticker_.isActive())
            p.fillRect(0, 0, kTickerSize, kTickerSize,
                       QColor::fromHsv((ticks_ * 37) % 360, 255, 255));
    }

private:
    static constexpr int kTickerSize = 64;
    QImage image_;
    QTimer ticker_;
    int ticks_ = 0;
};

class PeerDriver : public QObject {
public:
    PeerDriver(QMainWindow* main, Signaling* sig, SessionHub* hub)
        : main_(main), sig_(sig), hub_(hub) {
        connect(sig, &Signaling::connected, this, [] { emitEvent(ev("online")); });
        connect(sig, &Signaling::disconnected, this, [] { emitEvent(ev("offline")); });
        connect(hub, &SessionHub::sessionStarted, this,
                [](const QString& peer, const QString& name, const QString& mode) {
                    emitEvent({{"ev", "started"}, {"peer", peer}, {"name", name}, {"mode", mode}});
                });
        connect(hub, &SessionHub::sessionEnded, this, [](const QString& reason) {
            emitEvent({{"ev", "ended"}, {"reason", reason}});
        });
        connect(hub, &SessionHub::callRejected, this,
                [](const QString& peer, const QString& reason) {
                    emitEvent({{"ev", "rejected"}, {"peer", peer}, {"reason", reason}});
                });
        connect(hub, &SessionHub::serverMessage, this,
                [](const QString& type, const QJsonObject& payload) {
                    emitEvent({{"ev", "server"}, {"type", type}, {"payload", payload}});
                });
        connect(hub, &SessionHub::logLine, this, [](const QString& line) {
            emitEvent({{"ev", "log"}, {"line", line}});
        });
    }

    void onCommand(const QJsonObject& c) {
        const QString cmd = str(c, "cmd");
        bool ok = true;
        if (cmd == QLatin1String("call"))
            hub_->callDevice(str(c, "peer"), str(c, "mode"), str(c, "password"), str(c, "name"),
                             str(c, "grant"), c.value("ticket").toInteger());
        else if (cmd == QLatin1String("hangup"))
            hub_->hangup(str(c, "reason"));
        else if (cmd == QLatin1String("policy"))
            hub_->setAccessPolicy(c.value("accept").toBool(true), str(c, "password"));
        else if (cmd == QLatin1String("state"))
            emitEvent(state());
        else if (cmd == QLatin1String("shot"))
            test::DesktopFixture::screenshot(str(c, "name"));
        else if (cmd == QLatin1String("paint"))
            ok = paint(str(c, "path"), c.value("ticker").toBool());
        else if (cmd == QLatin1String("upload"))
            ok = QMetaObject::invokeMethod(main_, "uploadLogToServer");
        else if (cmd == QLatin1String("quit"))
            QCoreApplication::quit();
        else
            ok = windowCommand(cmd, c);
        emitEvent({{"ev", "done"}, {"cmd", cmd}, {"ok", ok}});
    }

private:
    bool windowCommand(const QString& cmd, const QJsonObject& c) {
        RemoteSessionWindow* w = hub_->window();
        if (!w)
            return false;
        if (cmd == QLatin1String("close")) {
            w->close();
        } else if (cmd == QLatin1String("chat")) {
            w->toggleChat();
            w->chatPanel()->chatInput()->setText(str(c, "text"));
            w->sendChat();
        } else if (cmd == QLatin1String("notice")) {
            w->pushHostNotice(str(c, "text"));
        } else if (cmd == QLatin1String("stats")) {
            emitEvent(mediaState(w));
        } else if (cmd == QLatin1String("toolbar")) {
            emitEvent(toolbarState(w));
        } else if (cmd == QLatin1String("dump")) {
            emitEvent(mediaState(w));
            return w->canvas() && w->canvas()->frame().save(str(c, "path"), "PNG");
        } else if (cmd == QLatin1String("grab")) {
            return grabCanvas(w, str(c, "path"));
        } else if (cmd == QLatin1String("clock")) {
            const std::int64_t offset = clockOffset_ += c.value("advance_ms").toInteger();
            w->setSteadyClock([offset] { return steadyMs() + offset; });
        } else {
            return sessionCommand(w, cmd, c);
        }
        return true;
    }

    bool sessionCommand(RemoteSessionWindow* w, const QString& cmd, const QJsonObject& c) {
        if (cmd == QLatin1String("signal")) {
            sig_->send("signal", {{"to", w->peerId()},
                                  {"call_id", w->callId()},
                                  {"kind", str(c, "kind")},
                                  {"payload", c.value("payload").toObject()}});
        } else if (cmd == QLatin1String("input")) {
            QJsonObject msg = c.value("msg").toObject();
            msg.insert("to", w->peerId());
            msg.insert("call_id", w->callId());
            sig_->send("input", msg);
        } else if (cmd == QLatin1String("p2p_input")) {
            w->sendInput(c.value("msg").toObject());
        } else if (cmd == QLatin1String("control")) {
            w->requestControl();
        } else if (cmd == QLatin1String("monitor")) {
            w->requestMonitor();
        } else if (cmd == QLatin1String("quality")) {
            w->setQuality(c.value("mode").toInt(3));
        } else {
            return false;
        }
        return true;
    }

    bool paint(const QString& path, bool ticker) {
        const QImage image(path);
        if (image.isNull())
            return false;
        if (!painting_)
            painting_ = std::make_unique<ScreenPainting>();
        painting_->show(image, ticker);
        return true;
    }

    // The canvas's picture area as the X server shows it, the window raised
    // first. The canvas is not asked to paint: the grab shows what it drew itself.
    static bool grabCanvas(RemoteSessionWindow* w, const QString& path) {
        // The chat window opens on the host's pushes and may cover the canvas.
        if (ChatPanel* chat = w->chatPanel())
            chat->hide();
        w->raise();
        QTest::qWait(300);
        const QRect r =
            w->canvas()->imageRect().isValid() ? w->canvas()->imageRect() : w->canvas()->rect();
        const QPoint at = vexora::test::DesktopFixture::serverGlobal(w->canvas(), r.topLeft());
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, at.x(), at.y(), r.width(), r.height())
            .save(path, "PNG");
    }

    QJsonObject state() const {
        QJsonObject o = ev("state");
        o.insert("online", sig_->isConnected());
        o.insert("in_session", hub_->inSession());
        o.insert("peer", hub_->peerId());
        o.insert("call", hub_->callId());
        o.insert("mode", hub_->mode());
        o.insert("pending", hub_->pendingPeer);
        o.insert("files", hub_->fileChannelCount());
        o.insert("sig_backlog", sig_->bytesToWrite());
        if (RemoteSessionWindow* w = hub_->window())
            o.insert("window", windowState(w));
        return o;
    }

    QMainWindow* main_;
    Signaling* sig_;
    SessionHub* hub_;
    std::unique_ptr<ScreenPainting> painting_;
    std::int64_t clockOffset_ = 0;
};

// Reads standard input line by line on the GUI thread.
void readCommands(QObject* parent, PeerDriver* driver) {
    auto* notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, parent);
    auto* pending = new QByteArray;
    QObject::connect(notifier, &QSocketNotifier::activated, parent, [notifier, pending, driver] {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
        if (n <= 0) {
            notifier->setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending->append(buf, qsizetype(n));
        qsizetype nl;
        while ((nl = pending->indexOf('\n')) >= 0) {
            const QByteArray line = pending->left(nl);
            pending->remove(0, nl + 1);
            driver->onCommand(QJsonDocument::fromJson(line).object());
        }
    });
    QObject::connect(parent, &QObject::destroyed, [pending] { delete pending; });
}

}  // namespace

int main(int argc, char** argv) {
    // The X display of this side (capture and injection read DISPLAY too).
    for (int i = 1; i + 1 < argc; ++i) {
        if (qstrcmp(argv[i], "--display") == 0)
            qputenv("DISPLAY", argv[i + 1]);
    }
    QApplication app(argc, argv);
    // Closing the viewer must not end the process.
    QApplication::setQuitOnLastWindowClosed(false);
    QCommandLineParser p;
    const QCommandLineOption role("role", "ctl or agent", "role");
    const QCommandLineOption url("url", "signalling URL", "url");
    const QCommandLineOption id("id", "own signalling id", "id");
    const QCommandLineOption password("password", "agent: fixed password", "password");
    const QCommandLineOption deny("deny", "agent: allow-control switch off");
    const QCommandLineOption display("display", "X display", "display");
    const QCommandLineOption noOpus("no-opus", "leave \"opus\" out of the P2P features");
    const QCommandLineOption api("api", "ctl: REST origin to sign in at", "api");
    p.addOptions({role, url, id, password, deny, display, noOpus, api});
    p.process(app);
    if (p.isSet(noOpus))
        P2PCandidatePayload::setFeatures(QStringLiteral("fec1+key1"));
    const bool agent = p.value(role) == QLatin1String("agent");
    initApp(agent ? 0 : 1, QCoreApplication::arguments());
    Logger::instance().open(logFilePath());

    std::unique_ptr<QMainWindow> main;
    Signaling* sig = nullptr;
    SessionHub* hub = nullptr;
    if (agent) {
        test::ProgramWindows::enrol(p.value(id), QUrl(p.value(url)), p.value(password),
                                    !p.isSet(deny));
        auto w = std::make_unique<AgentWindow>();
        sig = w->signaling;
        hub = w->sessionHub;
        main = std::move(w);
    } else {
        auto w = std::make_unique<CtlWindow>();
        sig = test::signalingOf(w);
        hub = test::hubOf(w);
        main = std::move(w);
    }
    test::ProgramWindows::dismissMessageBoxes(main.get());
    PeerDriver driver(main.get(), sig, hub);
    readCommands(&app, &driver);
    if (agent)
        static_cast<AgentWindow*>(main.get())->start();
    else if (p.isSet(api))
        test::ProgramWindows::logIn(static_cast<CtlWindow*>(main.get()), p.value(id));
    else
        test::ProgramWindows::logInWithoutServer(static_cast<CtlWindow*>(main.get()), p.value(id),
                                                 QUrl(p.value(url)));
    emitEvent(ev("ready"));
    const int rc = app.exec();
    // Leave what the session still owes (byes, the log upload) to the socket.
    hub->hangup(QStringLiteral("quit"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return rc;
}
