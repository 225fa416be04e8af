// The viewer's toolbar between two processes: the viewer (a session peer in
// namespace a) on this test's desktop (A), the host (a session peer in
// namespace b) on an X server of its own (B, with openbox), each with a
// PulseAudio daemon of its own. xdotool clicks the viewer's real tool buttons
// on A; what reached the host is read on B (an xev window, the key map, the
// host's monitors), and what the viewer's side shows is read on A (XFixes, the
// viewer's sound server). Both screens are saved at every step.
#include "core/p2p/P2PState.h"
#include "session/viewer/ToolIcons.h"
#include "tests/session/fixtures/HostDesktop.h"
#include "tests/session/fixtures/PeersFixture.h"
#include "tests/session/fixtures/PointerImage.h"
#include "tests/session/fixtures/XevSink.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/PulseAudioFixture.h"
#include "tests/support/StopProcess.h"
#include "tests/support/ToneListener.h"
#include "tests/support/TonePlayer.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <functional>
#include <memory>

#include <X11/Xlib.h>
// X.h's request class constant hides Qt's enum of pointer shapes.
#undef CursorShape

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr double kToneHz = 880.0;

std::int64_t steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString num(int v) {
    return QString::number(v);
}

bool connected(const QJsonObject& s) {
    return peerWindow(s).value("p2p").toInt() == int(P2PState::Connected);
}

QRect rectOf(const QJsonValue& v) {
    const QJsonArray a = v.toArray();
    return a.size() == 4 ? QRect(a.at(0).toInt(), a.at(1).toInt(), a.at(2).toInt(), a.at(3).toInt())
                         : QRect();
}

QRect pictureOn(const QJsonObject& state) {
    return rectOf(peerWindow(state).value("image"));
}

// The digest the session peer reports for an action's icon.
QString iconDigest(const QIcon& icon) {
    const QImage image = icon.pixmap(QSize(20, 20), 2.0).toImage();
    return QString::fromLatin1(
        QCryptographicHash::hash(
            QByteArray::fromRawData(reinterpret_cast<const char*>(image.constBits()),
                                    image.sizeInBytes()),
            QCryptographicHash::Md5)
            .toHex());
}

// Keys of `display` that are down now (XQueryKeymap), as keycodes.
QList<int> keysDown(const QString& display) {
    QList<int> out;
    const std::unique_ptr<Display, int (*)(Display*)> d(
        XOpenDisplay(display.toLatin1().constData()), XCloseDisplay);
    if (!d)
        return {-1};
    char map[32] = {};
    XQueryKeymap(d.get(), map);
    for (int i = 0; i < 256; ++i) {
        if (map[i / 8] & (1 << (i % 8)))
            out << i;
    }
    return out;
}

// A program on another X display, ended with the case.
class OtherClient {
public:
    ~OtherClient() {
        if (proc_.state() != QProcess::NotRunning)
            stopProcess(proc_);
    }
    bool start(const QString& display, const QString& program, const QStringList& args) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        proc_.setProcessEnvironment(env);
        proc_.start(program, args);
        return proc_.waitForStarted(30000);
    }

private:
    QProcess proc_;
};

}  // namespace

class TestToolbarTwoProcess : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init() { QVERIFY(f_.beforeCase()); }
    void cleanup();
    void takeOverSendsKeysWhileAnotherWindowHasTheFocus();
    void muteSilencesTheHostsTone();
    void monitorActionSwitchesTheHostsMonitor();
    void hostIBeamShowsOverTheCanvas();

private:
    // Host on B in b (sound on the host daemon), viewer on A in a (sound on the
    // viewer daemon), connected, the viewer showing a picture. Empty when
    // ready, else what failed.
    QString session();
    std::unique_ptr<SessionPeerProcess> startPeer(PulseAudioFixture& pulse, const char* role,
                                                  const char* ns, const QStringList& extra);
    QJsonObject toolbar();
    QJsonObject action(const char* name) {
        return toolbar().value("actions").toObject().value(QLatin1String(name)).toObject();
    }
    // Clicks the tool button of the action `name` with the pointer on A.
    bool click(const char* name);
    // Waits until the action `name` satisfies `cond`; the last look of it.
    QJsonObject waitAction(const char* name, const std::function<bool(const QJsonObject&)>& cond);
    // A screenshot of both screens, named after the case and `step`.
    void shot(const QString& step);
    // The spot of the viewer's picture on A that shows `hostPoint` of B.
    QPoint onPicture(const QPoint& hostPoint, const QSize& hostSize);
    // Streams named "remote audio" at the viewer's sound server.
    int viewerStreams();
    // What the pointer on A looks like over a probe window with `shape`.
    bool probe(Qt::CursorShape shape, PointerImage::Reading* look);

    PeersFixture f_;
    HostDesktop host_;
    PulseAudioFixture hostPulse_;
    PulseAudioFixture viewerPulse_;
    PointerImage pointer_;
    std::unique_ptr<SessionPeerProcess> agent_;
    std::unique_ptr<SessionPeerProcess> ctl_;
};

void TestToolbarTwoProcess::initTestCase() {
    QVERIFY2(pointer_.ok(), "no XFixes 2 on the test display");
    QString error;
    QVERIFY2(host_.start(&error), qPrintable(error));
    VEXORA_SET_UP_OR_SKIP(f_);
    QVERIFY2(hostPulse_.start(), qPrintable(hostPulse_.error()));
    QVERIFY2(viewerPulse_.start(), qPrintable(viewerPulse_.error()));
}

void TestToolbarTwoProcess::cleanupTestCase() {
    viewerPulse_.stop();
    hostPulse_.stop();
    f_.tearDown();
    host_.stop();
}

void TestToolbarTwoProcess::cleanup() {
    shot(QStringLiteral("end"));
    if (ctl_)
        ctl_->terminate();
    if (agent_)
        agent_->terminate();
    ctl_.reset();
    agent_.reset();
    f_.afterCase();
    // The host's screen is one monitor again for the next case.
    for (const char* m : {"vexora-left", "vexora-right"}) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), host_.display());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("xrandr"), {QStringLiteral("--delmonitor"), QLatin1String(m)});
        p.waitForFinished(30000);
    }
    // Nothing the host injected is left down.
    DesktopFixture::xdotool({"keyup", "ctrl", "shift"});
}

std::unique_ptr<SessionPeerProcess> TestToolbarTwoProcess::startPeer(PulseAudioFixture& pulse,
                                                                     const char* role,
                                                                     const char* ns,
                                                                     const QStringList& extra) {
    const QByteArray saved = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", pulse.server().toUtf8());
    auto p = f_.startPeer(role, ns, extra);
    qputenv("PULSE_SERVER", saved);
    return p;
}

QString TestToolbarTwoProcess::session() {
    agent_ = startPeer(hostPulse_, "agent", "b",
                       {"--password", kPeerPassword, "--display", host_.display()});
    ctl_ = startPeer(viewerPulse_, "ctl", "a", {"--display", host_.viewerDisplay()});
    if (!agent_ || !ctl_)
        return QStringLiteral("a peer did not come online");
    if (!f_.connectPeers(*ctl_, *agent_))
        return QStringLiteral("the call did not start");
    if (!connected(ctl_->waitState(connected, kPeerWaitMs)) ||
        !connected(agent_->waitState(connected, kPeerWaitMs)))
        return QStringLiteral("the direct link did not connect");
    const auto showing = [](const QJsonObject& s) { return pictureOn(s).width() > 0; };
    if (!showing(ctl_->waitState(showing, kPeerWaitMs)))
        return QStringLiteral("the viewer shows no picture");
    // The host's notice of its first relayed frame opens the chat over the
    // picture and the toolbar: out of the way.
    if (peerWindow(ctl_->state()).value("chat_visible").toBool())
        DesktopFixture::xdotool({"search", "--name", "聊天", "windowunmap"});
    // The viewer's window in front on A.
    DesktopFixture::xdotool({"search", "--name", "远程会话", "windowactivate", "--sync"});
    return {};
}

QJsonObject TestToolbarTwoProcess::toolbar() {
    const int from = ctl_->eventCount();
    ctl_->command(peerCommand("toolbar"));
    return ctl_->waitEvent(QStringLiteral("toolbar"), {}, from, kPeerWaitMs);
}

bool TestToolbarTwoProcess::click(const char* name) {
    const QRect r = rectOf(action(name).value("rect"));
    if (r.isEmpty())
        return false;
    const QPoint c = r.center();
    return DesktopFixture::xdotool({"mousemove", "--sync", num(c.x()), num(c.y())}) &&
           DesktopFixture::xdotool({"click", "1"});
}

QJsonObject TestToolbarTwoProcess::waitAction(const char* name,
                                              const std::function<bool(const QJsonObject&)>& cond) {
    QJsonObject last;
    (void)QTest::qWaitFor(
        [&] {
            last = action(name);
            return cond(last);
        },
        kPeerWaitMs);
    return last;
}

void TestToolbarTwoProcess::shot(const QString& step) {
    const QString name =
        QString::fromLatin1(QTest::currentTestFunction()) + QLatin1Char('-') + step;
    if (ctl_ && ctl_->running())
        f_.shot(*ctl_, QStringLiteral("viewer-") + name);
    if (agent_ && agent_->running())
        f_.shot(*agent_, QStringLiteral("host-") + name);
}

QPoint TestToolbarTwoProcess::onPicture(const QPoint& hostPoint, const QSize& hostSize) {
    const QRect r = pictureOn(ctl_->state());
    return QPoint(r.left() + int((hostPoint.x() + 0.5) * r.width() / hostSize.width()),
                  r.top() + int((hostPoint.y() + 0.5) * r.height() / hostSize.height()));
}

int TestToolbarTwoProcess::viewerStreams() {
    int n = 0;
    for (const QJsonValue& v : viewerPulse_.list(QStringLiteral("sink-inputs"))) {
        const QJsonObject p = v.toObject().value("properties").toObject();
        n += p.value("media.name").toString() == QLatin1String("remote audio");
    }
    return n;
}

bool TestToolbarTwoProcess::probe(Qt::CursorShape shape, PointerImage::Reading* look) {
    QWidget w;
    w.setWindowTitle(QStringLiteral("probe"));
    w.setGeometry(1300, 760, 200, 150);
    w.setCursor(shape);
    w.show();
    if (!QTest::qWaitForWindowExposed(&w))
        return false;
    const QPoint c = w.mapToGlobal(w.rect().center());
    if (!DesktopFixture::xdotool({"mousemove", num(c.x()), num(c.y())}))
        return false;
    return QTest::qWaitFor(
        [&] {
            *look = pointer_.read();
            return !look->name.isEmpty() || !look->image.isNull();
        },
        kPeerWaitMs);
}

void TestToolbarTwoProcess::takeOverSendsKeysWhileAnotherWindowHasTheFocus() {
    XevSink sink;
    QVERIFY(sink.start(host_.display(), QRect(320, 200, 640, 400)));
    const QString problem = session();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(action("take_over").value("tip").toString(),
             QStringLiteral("接管键鼠（Ctrl+Shift 释放）"));
    QVERIFY(click("take_over"));
    QVERIFY(
        waitAction("take_over", [](const QJsonObject& a) { return a.value("checked").toBool(); })
            .value("checked")
            .toBool());
    QVERIFY(toolbar().value("take_over").toBool());
    QCOMPARE(action("take_over").value("tip").toString(),
             QStringLiteral("已接管（Ctrl+Shift 释放）"));

    // Another window on A takes the focus; the keys still go to the host.
    OtherClient thief;
    QVERIFY(thief.start(host_.viewerDisplay(), QStringLiteral("xmessage"),
                        {"-title", "vexora-focus-thief", "-geometry", "+0+600", "focus"}));
    QVERIFY(DesktopFixture::xdotool(
        {"search", "--sync", "--name", "vexora-focus-thief", "windowactivate", "--sync"}));
    shot(QStringLiteral("other-window-focused"));
    QVERIFY(DesktopFixture::type(QStringLiteral("ab")));
    for (const char* keysym : {"keysym 0x61,", "keysym 0x62,"})
        QVERIFY2(
            QTest::qWaitFor([&] { return sink.count("KeyRelease", keysym) == 1; }, kPeerWaitMs),
            qPrintable(sink.text()));
    QCOMPARE(sink.count("KeyPress", "keysym 0x61,"), 1);
    QCOMPARE(sink.count("KeyPress", "keysym 0x62,"), 1);
    shot(QStringLiteral("typed"));

    // Ctrl+Shift ends it.
    QVERIFY(DesktopFixture::xdotool({"keydown", "ctrl"}));
    QVERIFY(DesktopFixture::xdotool({"keydown", "shift"}));
    const bool released =
        QTest::qWaitFor([&] { return !toolbar().value("take_over").toBool(); }, kPeerWaitMs);
    QVERIFY(DesktopFixture::xdotool({"keyup", "shift"}));
    QVERIFY(DesktopFixture::xdotool({"keyup", "ctrl"}));
    QVERIFY(released);
    const QJsonObject off = action("take_over");
    QVERIFY(!off.value("checked").toBool());
    QCOMPARE(off.value("tip").toString(), QStringLiteral("接管键鼠（Ctrl+Shift 释放）"));
    shot(QStringLiteral("released"));

    // Keys for the other window stay there now; the Win key button marks the
    // end of what the host gets.
    QVERIFY(DesktopFixture::xdotool(
        {"search", "--name", "vexora-focus-thief", "windowactivate", "--sync"}));
    QVERIFY(DesktopFixture::type(QStringLiteral("c")));
    QVERIFY(click("win_key"));
    QVERIFY2(QTest::qWaitFor([&] { return sink.count("KeyRelease", "keysym 0xffeb,") == 1; },
                             kPeerWaitMs),
             qPrintable(sink.text()));
    QCOMPARE(sink.count("KeyPress", "keysym 0x63,"), 0);
    // Shift never reached the host; Control, pressed before the chord was
    // complete, went up again when the take-over ended.
    QCOMPARE(sink.count("KeyPress", "keysym 0xffe1,"), 0);
    QCOMPARE(sink.count("KeyPress", "keysym 0xffe2,"), 0);
    QCOMPARE(sink.count("KeyRelease", "keysym 0xffe3,"), sink.count("KeyPress", "keysym 0xffe3,"));
    QVERIFY2(sink.count("KeyPress", "keysym 0xffe3,") <= 1, qPrintable(sink.text()));
    QCOMPARE(keysDown(host_.display()), QList<int>{});
}

void TestToolbarTwoProcess::muteSilencesTheHostsTone() {
    const QString problem = session();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    ToneListener listener;
    QVERIFY2(listener.start(viewerPulse_.server()), qPrintable(listener.error()));
    TonePlayer tone;
    QVERIFY2(tone.start(hostPulse_.server(), kToneHz), qPrintable(tone.error()));
    QVERIFY(QTest::qWaitFor([&] { return viewerStreams() == 1; }, kPeerWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return tone.startedMs() > 0; }, kPeerWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return listener.blocksWith(kToneHz, tone.startedMs()) >= 5; },
                            kPeerWaitMs));
    QCOMPARE(action("mute").value("tip").toString(), QStringLiteral("静音"));
    shot(QStringLiteral("tone-heard"));

    QVERIFY(click("mute"));
    const QJsonObject muted =
        waitAction("mute", [](const QJsonObject& a) { return a.value("checked").toBool(); });
    QCOMPARE(muted.value("tip").toString(), QStringLiteral("取消静音"));
    QVERIFY(toolbar().value("muted").toBool());
    QVERIFY(QTest::qWaitFor([&] { return viewerStreams() == 0; }, kPeerWaitMs));
    shot(QStringLiteral("muted"));
    // With the stream gone, 1.5 s of the viewer's sink hold nothing of the
    // tone that the host goes on playing.
    const std::int64_t silentFrom = steadyNowMs();
    const int blocksBefore = listener.blocks();
    QVERIFY(QTest::qWaitFor([&] { return listener.blocks() >= blocksBefore + 75; }, kPeerWaitMs));
    QCOMPARE(listener.blocksWith(kToneHz, silentFrom), 0);

    QVERIFY(click("mute"));
    const QJsonObject unmuted =
        waitAction("mute", [](const QJsonObject& a) { return !a.value("checked").toBool(); });
    QCOMPARE(unmuted.value("tip").toString(), QStringLiteral("静音"));
    QVERIFY(QTest::qWaitFor([&] { return viewerStreams() == 1; }, kPeerWaitMs));
    const std::int64_t back = steadyNowMs();
    QVERIFY(QTest::qWaitFor([&] { return listener.blocksWith(kToneHz, back) >= 5; }, kPeerWaitMs));
    shot(QStringLiteral("unmuted"));
}

void TestToolbarTwoProcess::monitorActionSwitchesTheHostsMonitor() {
    // Two monitors side by side on B: the left one takes the screen's output.
    constexpr int kHalf = HostDesktop::kWidth / 2;
    QVERIFY(
        QProcess::execute(QStringLiteral("env"),
                          {"DISPLAY=" + host_.display(), "xrandr", "--setmonitor", "vexora-left",
                           QStringLiteral("%1/169x%2/211+0+0").arg(kHalf).arg(HostDesktop::kHeight),
                           "screen"}) == 0);
    QVERIFY(QProcess::execute(
                QStringLiteral("env"),
                {"DISPLAY=" + host_.display(), "xrandr", "--setmonitor", "vexora-right",
                 QStringLiteral("%1/169x%2/211+%1+0").arg(kHalf).arg(HostDesktop::kHeight),
                 "none"}) == 0);
    // Something white on the right monitor only; the left one is the bare root.
    OtherClient logo;
    QVERIFY(logo.start(host_.display(), QStringLiteral("xlogo"),
                       {"-geometry", QStringLiteral("400x400+%1+150").arg(kHalf + 100)}));
    QVERIFY(HostDesktop::xdotool(host_.display(), {"search", "--sync", "--class", "xlogo"}));
    const QString problem = session();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    const QString one = iconDigest(ToolIcons::monitorIcon(1));
    const QString two = iconDigest(ToolIcons::monitorIcon(2));
    QVERIFY(one != two);
    QJsonObject monitor =
        waitAction("monitor", [](const QJsonObject& a) { return a.value("visible").toBool(); });
    QCOMPARE(monitor.value("tip").toString(), QStringLiteral("切换显示器（当前 1/2）"));
    QCOMPARE(monitor.value("icon").toString(), one);
    QTemporaryDir dir;
    auto whiteShare = [&](const QString& name) {
        const QString path = dir.filePath(name);
        const int from = ctl_->eventCount();
        ctl_->command(peerCommand("dump", {{"path", path}}));
        ctl_->waitEvent(
            QStringLiteral("done"),
            [](const QJsonObject& e) { return e.value("cmd").toString() == "dump"; }, from,
            kPeerWaitMs);
        const QImage img(path);
        int white = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                white += qGray(img.pixel(x, y)) > 200;
        return img.isNull() ? -1.0 : double(white) / (img.width() * img.height());
    };
    // The picture is the left monitor's: no logo.
    // (The host's pointer may be drawn into it.)
    QVERIFY(QTest::qWaitFor(
        [&] {
            const double share = whiteShare("left.png");
            return share >= 0.0 && share < 0.01;
        },
        kPeerWaitMs));
    shot(QStringLiteral("monitor-1"));

    QVERIFY(click("monitor"));
    monitor = waitAction("monitor", [](const QJsonObject& a) {
        return a.value("tip").toString() == QStringLiteral("切换显示器（当前 2/2）");
    });
    QCOMPARE(monitor.value("tip").toString(), QStringLiteral("切换显示器（当前 2/2）"));
    QCOMPARE(monitor.value("icon").toString(), two);
    QVERIFY(agent_->logged(QStringLiteral("🖥 切换到显示器 2/2")));
    // The picture is now the right monitor's, the logo's white in it.
    QVERIFY(QTest::qWaitFor([&] { return whiteShare("right.png") > 0.1; }, kPeerWaitMs));
    shot(QStringLiteral("monitor-2"));
}

void TestToolbarTwoProcess::hostIBeamShowsOverTheCanvas() {
    PointerImage::Reading ibeam;
    PointerImage::Reading arrow;
    QVERIFY(probe(Qt::IBeamCursor, &ibeam));
    QVERIFY(probe(Qt::ArrowCursor, &arrow));
    QVERIFY(!ibeam.sameLook(arrow));
    // A text editor on B: its text area shows the I-beam.
    OtherClient editor;
    const QRect text(100, 100, 600, 400);
    QVERIFY(editor.start(host_.display(), QStringLiteral("xedit"),
                         {"-geometry", QStringLiteral("%1x%2+%3+%4")
                                           .arg(text.width())
                                           .arg(text.height())
                                           .arg(text.x())
                                           .arg(text.y())}));
    QVERIFY(HostDesktop::xdotool(host_.display(), {"search", "--sync", "--class", "xedit"}));
    const QString problem = session();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const QSize hostSize(HostDesktop::kWidth, HostDesktop::kHeight);
    // The picture is scaled: a spot of it lands within a pixel or two.
    auto hostPointerNear = [&](const QPoint& p) {
        return QTest::qWaitFor(
            [&] { return (HostDesktop::query(host_.display()).at - p).manhattanLength() <= 3; },
            kPeerWaitMs);
    };
    auto pointerOnA = [&](const PointerImage::Reading& want) {
        return QTest::qWaitFor([&] { return pointer_.read().sameLook(want); }, kPeerWaitMs);
    };

    // Over the bare desktop of B the host's pointer is the arrow.
    const QPoint bare(1100, 700);
    QPoint at = onPicture(bare, hostSize);
    QVERIFY(DesktopFixture::xdotool({"mousemove", num(at.x()), num(at.y())}));
    QVERIFY(hostPointerNear(bare));
    QVERIFY(pointerOnA(arrow));
    shot(QStringLiteral("arrow"));

    // Over the editor's text it is the I-beam, on B and over the canvas on A.
    const QPoint inText(text.x() + 300, text.y() + 250);
    at = onPicture(inText, hostSize);
    QVERIFY(DesktopFixture::xdotool({"mousemove", num(at.x()), num(at.y())}));
    QVERIFY(hostPointerNear(inText));
    QVERIFY2(pointerOnA(ibeam), qPrintable(pointer_.read().name));
    shot(QStringLiteral("ibeam"));
}

VEXORA_TEST_DESKTOP_MAIN(TestToolbarTwoProcess)

#include "tst_ToolbarTwoProcess.moc"
