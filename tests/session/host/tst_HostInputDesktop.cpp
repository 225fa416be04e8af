// The host end to end on a private X desktop: an agent's hub accepts calls from
// bare signalling peers (the controllers) through the test server, hosts on the
// real X11 capture and injects with XTest; the pointer, the keyboard state and
// widgets of this process show what reached the X server.
#include "session/RemoteSessionWindow.h"
#include "session/SessionHub.h"
#include "session/host/HostFeedback.h"
#include "session/host/HostInput.h"
#include "session/host/HostPipeline.h"
#include "tests/session/fixtures/HubRecorder.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/support/DesktopFixture.h"

#include <QCursor>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QtTest>

#include <cmath>
#include <map>

using namespace vexora;
using namespace vexora::test;

namespace {

// Runs a real hub on a private X desktop of 3840 by 1080: each test makes an agent, has bare
// signalling peers call it with a password, and checks what its HostInput and capture did through
// the cursor position, keyboard modifiers, widgets of this process and the hub's log lines. Hosted
// holds one session's agent, its log recorder and its peers by name; call, input and signal
// address messages to the agent with a peer's latest call id, so a peer must call before it sends
// anything. barrier sends a key with no code as the holder and waits for lastInputMs to change,
// which tells a test that all input sent earlier was handled.
constexpr int kWaitMs = 30000;
// These must match the desktop main starts, because expected pixels are computed from them.
constexpr int kScreenW = 3840;
constexpr int kScreenH = 1080;
const QString kPassword = QStringLiteral("pw-123");

// Returns xrandr's exit code, or -1 if it does not finish within 30 seconds or does not exit
// normally; its merged output is never read.
int xrandr(const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("xrandr"), args);
    if (!p.waitForFinished(30000))
        return -1;
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// One hosted session: the agent and its controllers, each a bare peer.
struct Hosted {
    ProgramWindow<AgentWindow> agent;
    std::unique_ptr<HubRecorder> rec;
    // Peers are made on their first call and kept under the test's own names.
    std::map<QString, std::unique_ptr<SignalPeer>> peers;
    // Latest call id per name; a repeated call replaces it.
    QHash<QString, QString> calls;
    int serial = 0;

    QString id() const { return signalingOf(agent)->deviceId(); }
    RemoteSessionWindow* window() const { return hubOf(agent)->window(); }
    // name must already have called, since peers holds a peer only after its first call.
    SignalPeer& peer(const QString& name) { return *peers[name]; }

    // The controller called `name` calls; the host's answer.
    QJsonObject call(HubTestEnv& env, const QString& name, const QString& mode) {
        // A new name gets a peer with the next C id; if none can be made, an empty answer comes
        // back, which reads as not accepted.
        if (peers.count(name) == 0) {
            peers[name] = env.peer(env.nextId('C'));
            if (!peers[name])
                return {};
        }
        // Padded to five digits, e.g. the third call gives 1700000000003, so ids stay unique
        // within the session.
        const QString callId = QStringLiteral("17000000%1").arg(++serial, 5, 10, QLatin1Char('0'));
        calls[name] = callId;
        SignalPeer& p = peer(name);
        p.send(QStringLiteral("call"),
               {{"to", id()}, {"mode", mode}, {"password", kPassword}, {"call_id", callId}});
        // Waits for the call_response with this call id, skipping answers to earlier calls.
        return p.waitFor(QStringLiteral("call_response"), [&](const QJsonObject& m) {
            return m.value("call_id").toString() == callId;
        });
    }
    void input(const QString& name, QJsonObject message) {
        // Only to and call_id are set here; a from placed in the message is sent as given, and
        // tokenAmongFourControllers checks that the server overwrites it.
        message.insert("to", id());
        message.insert("call_id", calls.value(name));
        peer(name).send(QStringLiteral("input"), message);
    }
    void signal(const QString& name, const QString& kind, const QJsonObject& payload = {}) {
        peer(name).send(
            QStringLiteral("signal"),
            {{"to", id()}, {"call_id", calls.value(name)}, {"kind", kind}, {"payload", payload}});
    }
    // "control_state" holders that `name` received.
    QStringList holdersSeen(const QString& name) {
        QStringList out;
        // Goes through every signal this peer received since its last clear, in order of arrival.
        for (const QJsonObject& m : peer(name).receivedOf(QStringLiteral("signal"))) {
            if (m.value("kind").toString() == QLatin1String("control_state"))
                out << m.value("payload").toObject().value("holder").toString();
        }
        return out;
    }
    // Holder-accepted input after everything sent before it: a key without a code.
    bool barrier(const QString& name) {
        // The 2 ms wait lets the host's clock move past before, so the next accepted input shows
        // as a new value.
        const std::int64_t before = window()->hostInput().lastInputMs();
        QTest::qWait(2);
        input(name, {{"kind", "key"}, {"vk", 0}, {"down", false}});
        // False if nothing is accepted within kWaitMs, e.g. when name does not hold the token.
        return QTest::qWaitFor([&] { return window()->hostInput().lastInputMs() != before; },
                               kWaitMs);
    }
};

// Centre of a pixel as a fraction: the host truncates fraction*(size-1), so pixel 300 of 3840
// gives 300.5/3839*3839 = 300.5, which truncates back to 300.
double fraction(int pixel, int size) {
    return (pixel + 0.5) / double(size - 1);
}

}  // namespace

class TestHostInputDesktop : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void pointerLandsOnTruncatedPixels();
    void buttonsWheelAndKeysReachAWindow();
    void secondMonitorCentre();
    void tokenAmongFourControllers();
    void promotionAndRepeatedCall();
    void stuckKeysAreReleased();
    void viewSizeBoundsTheFrames();

private:
    bool host(Hosted& s, const QString& primary = QStringLiteral("P"),
              const QString& mode = QStringLiteral("control"));
    HubTestEnv env_;
};

void TestHostInputDesktop::initTestCase() {
    // Without a Wayland display and with the session type set to x11, the process sees an X11
    // session.
    qunsetenv("WAYLAND_DISPLAY");
    qputenv("XDG_SESSION_TYPE", "x11");
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
}

// Makes a new agent that accepts kPassword and has the primary call; true only once the session
// window has a pipeline and an injector.
bool TestHostInputDesktop::host(Hosted& s, const QString& primary, const QString& mode) {
    s.agent = env_.agent(env_.nextId('A'));
    if (!s.agent)
        return false;
    hubOf(s.agent)->setAccessPolicy(true, kPassword);
    // Attached before the call, so log lines from the session's start are recorded.
    s.rec = std::make_unique<HubRecorder>(hubOf(s.agent));
    if (!s.call(env_, primary, mode).value("accepted").toBool())
        return false;
    return s.window() && s.window()->hostPipeline() && s.window()->hostInput().hasInjector();
}

void TestHostInputDesktop::pointerLandsOnTruncatedPixels() {
    Hosted s;
    QVERIFY(host(s));
    // The centre and the four corners.
    const QList<QPointF> points{{0.5, 0.5}, {0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (const QPointF& n : points) {
        s.input("P", {{"kind", "mouse_move"}, {"x", n.x()}, {"y", n.y()}});
        // The host truncates: 0.5 gives 1919,539 on this 3840x1080 screen.
        const QPoint expected(int(std::trunc(n.x() * (kScreenW - 1))),
                              int(std::trunc(n.y() * (kScreenH - 1))));
        QVERIFY2(QTest::qWaitFor([&] { return QCursor::pos() == expected; }, kWaitMs),
                 qPrintable(QStringLiteral("%1,%2 at %3,%4")
                                .arg(n.x())
                                .arg(n.y())
                                .arg(QCursor::pos().x())
                                .arg(QCursor::pos().y())));
    }
    QVERIFY(s.rec->logged(QStringLiteral("🖱 ingestInput: 收到首个 input kind=mouse_move")));
    // Ends the agent's session before the next test hosts again.
    HubTestEnv::finish(hubOf(s.agent));
}

void TestHostInputDesktop::buttonsWheelAndKeysReachAWindow() {
    Hosted s;
    QVERIFY(host(s));
    QWidget target;
    auto* layout = new QVBoxLayout(&target);
    auto* edit = new QLineEdit(&target);
    auto* button = new QPushButton(QStringLiteral("按钮"), &target);
    auto* spin = new QSpinBox(&target);
    spin->setRange(0, 1000);
    layout->addWidget(edit);
    layout->addWidget(button);
    layout->addWidget(spin);
    // Placed well inside the desktop so each widget's centre can be reached.
    target.setGeometry(200, 200, 400, 240);
    target.show();
    QVERIFY(QTest::qWaitForWindowExposed(&target));
    // Activation gives the window keyboard focus for the keys sent below.
    QVERIFY(DesktopFixture::activate(&target));
    int clicks = 0;
    connect(button, &QPushButton::clicked, this, [&clicks] { ++clicks; });

    // Turned into fractions with fraction, so the host truncates them back to this very pixel.
    const QPoint b = button->mapToGlobal(button->rect().center());
    s.input("P", {{"kind", "mouse_btn"},
                  {"btn", "left"},
                  {"down", true},
                  {"x", fraction(b.x(), kScreenW)},
                  {"y", fraction(b.y(), kScreenH)}});
    // The release carries no position, so it happens where the press left the pointer.
    s.input("P", {{"kind", "mouse_btn"}, {"btn", "left"}, {"down", false}});
    QVERIFY(QTest::qWaitFor([&] { return clicks == 1; }, kWaitMs));

    const QPoint sp = spin->mapToGlobal(spin->rect().center());
    s.input("P", {{"kind", "mouse_move"},
                  {"x", fraction(sp.x(), kScreenW)},
                  {"y", fraction(sp.y(), kScreenH)}});
    // dy 360 is three notches of 120, and each notch steps the spin box once, giving 3.
    s.input("P", {{"kind", "wheel"}, {"dx", 0}, {"dy", 360}});
    QVERIFY(QTest::qWaitFor([&] { return spin->value() == 3; }, kWaitMs));

    edit->setFocus();
    QVERIFY(QTest::qWaitFor([&] { return edit->hasFocus(); }, kWaitMs));
    // Key codes 16, 72 and 73 are Shift, H and I: Shift+H then i types Hi.
    const QList<QPair<int, bool>> keys{{16, true},  {72, true}, {72, false},
                                       {16, false}, {73, true}, {73, false}};
    for (const auto& [vk, down] : keys)
        s.input("P", {{"kind", "key"}, {"vk", vk}, {"down", down}});
    // Typed text follows the keys, so the edit must read Hi! ok.
    s.input("P", {{"kind", "text"}, {"str", "! ok"}});
    QVERIFY2(QTest::qWaitFor([&] { return edit->text() == QStringLiteral("Hi! ok"); }, kWaitMs),
             qPrintable(edit->text()));
    DesktopFixture::screenshot(QStringLiteral("host-input-widgets"));
    HubTestEnv::finish(hubOf(s.agent));
}

void TestHostInputDesktop::secondMonitorCentre() {
    // Splits the screen into two 1920 wide monitors side by side; the numbers after the slashes
    // are the millimetre sizes xrandr requires.
    QCOMPARE(xrandr({"--setmonitor", "L", "1920/508x1080/286+0+0", "screen"}), 0);
    QCOMPARE(xrandr({"--setmonitor", "R", "1920/508x1080/286+1920+0", "none"}), 0);
    Hosted s;
    // Kept rather than checked at once, so the monitors are removed even when hosting fails.
    const bool ok = host(s);
    if (ok) {
        s.input("P", {{"kind", "set_monitor"}, {"index", 1}});
        QVERIFY(s.rec->waitLogged(QStringLiteral("🖥 切换到显示器 2/2"), kWaitMs));
        // The capture thread applies the switch with its next frame.
        const QPoint expected(2879, 539);
        QVERIFY(QTest::qWaitFor(
            [&] {
                // The move is sent again on every poll, since a move handled before the switch
                // lands on the left monitor.
                s.input("P", {{"kind", "mouse_move"}, {"x", 0.5}, {"y", 0.5}});
                return QTest::qWaitFor([&] { return QCursor::pos() == expected; }, 300);
            },
            kWaitMs));
        // The viewers learn the switch from "monitors", index 1 of 2.
        const QJsonObject monitors = s.peer("P").waitFor("signal", [](const QJsonObject& m) {
            return m.value("kind").toString() == QLatin1String("monitors") &&
                   m.value("payload").toObject().value("index").toInt() == 1;
        });
        QCOMPARE(monitors.value("payload").toObject().value("count").toInt(), 2);
        // w is the width of the selected monitor.
        QCOMPARE(monitors.value("payload").toObject().value("w").toInt(), 1920);
        HubTestEnv::finish(hubOf(s.agent));
    }
    // Removes both monitors whatever the outcome, so later tests see the whole screen.
    xrandr({"--delmonitor", "L"});
    xrandr({"--delmonitor", "R"});
    QVERIFY(ok);
}

void TestHostInputDesktop::tokenAmongFourControllers() {
    Hosted s;
    QVERIFY(host(s));
    QVERIFY(s.call(env_, "Q", "control").value("accepted").toBool());
    QVERIFY(s.call(env_, "R", "view").value("accepted").toBool());
    QVERIFY(s.call(env_, "S", "control").value("accepted").toBool());
    // With P, Q and S already in control, T is refused; R only views and is not in
    // controllerCount.
    const QJsonObject fifth = s.call(env_, "T", "control");
    QCOMPARE(fifth.value("accepted").toBool(), false);
    QCOMPARE(fifth.value("reason").toString(), QStringLiteral("too_many_controllers"));
    QCOMPARE(s.window()->controllerCount(), 3);

    // Only the holder moves the pointer.
    s.input("P", {{"kind", "mouse_move"}, {"x", 0.25}, {"y", 0.25}});
    // 0.25 gives trunc(0.25*3839) = 959 and trunc(0.25*1079) = 269.
    const QPoint p(959, 269);
    QVERIFY(QTest::qWaitFor([&] { return QCursor::pos() == p; }, kWaitMs));
    s.input("Q", {{"kind", "mouse_move"}, {"x", 0.75}, {"y", 0.75}});
    // The holder's barrier shows that Q's earlier move was handled before the cursor is checked.
    QVERIFY(s.barrier("P"));
    QCOMPARE(QCursor::pos(), p);

    // Q asks: everybody hears it now and in each of the next 3 seconds.
    for (const QString n : {"P", "Q", "R", "S"})
        s.peer(n).clear();
    s.signal("Q", "req_control");
    // Repeats of the join's state (P holding) may still be on the way when the
    // request is sent; what follows them is Q's.
    const auto afterRequest = [&](const QString& n) {
        QStringList seen = s.holdersSeen(n);
        while (!seen.isEmpty() && seen.first() == s.peer("P").id())
            seen.removeFirst();
        return seen;
    };
    for (const QString n : {"P", "Q", "R", "S"})
        QVERIFY2(QTest::qWaitFor([&] { return afterRequest(n).size() >= 4; }, kWaitMs),
                 qPrintable(n + ": " + s.holdersSeen(n).join(',')));
    for (const QString n : {"P", "Q", "R", "S"})
        QCOMPARE(afterRequest(n).mid(0, 4), QStringList(4, s.peer("Q").id()));
    s.input("Q", {{"kind", "mouse_move"}, {"x", 0.75}, {"y", 0.75}});
    // Now Q holds the token: trunc(0.75*3839) = 2879 and trunc(0.75*1079) = 809.
    QVERIFY(QTest::qWaitFor([&] { return QCursor::pos() == QPoint(2879, 809); }, kWaitMs));

    // R only views: refused with its log line, the token stays.
    s.signal("R", "req_control");
    QVERIFY(s.rec->waitLogged(
        QStringLiteral("🚫 %1 是仅查看身份,拒绝其请求控制").arg(s.peer("R").id()), kWaitMs));
    QCOMPARE(s.window()->controlHolder(), s.peer("Q").id());

    // A forged "from" is overwritten by the server; an empty one (the server's
    // own channel) counts for nobody.
    s.input("R", {{"kind", "mouse_move"}, {"x", 0}, {"y", 0}, {"from", s.peer("Q").id()}});
    // Input pushed by the server itself has no from, so it matches no controller.
    QVERIFY(pushFromServer(env_.server(), s.id(),
                           {{"type", "input"}, {"kind", "mouse_move"}, {"x", 0}, {"y", 0}}));
    // Q's barrier shows both refused moves were handled before the cursor is checked.
    QVERIFY(s.barrier("Q"));
    QCOMPARE(QCursor::pos(), QPoint(2879, 809));

    // The holder leaves: the token returns to P.
    s.peer("Q").send("bye", {{"to", s.id()}, {"call_id", s.calls["Q"]}, {"reason", "done"}});
    QVERIFY(
        QTest::qWaitFor([&] { return s.window()->controlHolder() == s.peer("P").id(); }, kWaitMs));
    QCOMPARE(s.window()->controllerCount(), 2);
    HubTestEnv::finish(hubOf(s.agent));
}

void TestHostInputDesktop::promotionAndRepeatedCall() {
    Hosted s;
    QVERIFY(host(s));
    QVERIFY(s.call(env_, "Q", "control").value("accepted").toBool());
    QVERIFY(s.call(env_, "R", "view").value("accepted").toBool());
    QVERIFY(s.call(env_, "S", "control").value("accepted").toBool());
    // Q calls again: its entry is replaced, it is told the holder again.
    s.peer("Q").clear();
    QVERIFY(s.call(env_, "Q", "control").value("accepted").toBool());
    // Still three controllers: the repeated call replaced Q's entry instead of adding one.
    QCOMPARE(s.window()->controllerCount(), 3);
    QVERIFY(QTest::qWaitFor([&] { return s.holdersSeen("Q").size() >= 2; }, kWaitMs));

    // P leaves holding the token: Q is the primary and holds it, told 1 + 5 times.
    s.peer("Q").clear();
    // P is both the primary and the holder when it says bye.
    s.peer("P").send("bye", {{"to", s.id()}, {"call_id", s.calls["P"]}, {"reason", "done"}});
    // Promotion makes Q the window's peer and puts its id in the title.
    QVERIFY(QTest::qWaitFor([&] { return s.window()->peerId() == s.peer("Q").id(); }, kWaitMs));
    QCOMPARE(s.window()->windowTitle(), QStringLiteral("远程会话 — ") + s.peer("Q").id());
    QCOMPARE(s.window()->p2pState(), P2PState::Stopped);
    QCOMPARE(s.window()->controlHolder(), s.peer("Q").id());
    QVERIFY(QTest::qWaitFor([&] { return s.holdersSeen("Q").size() >= 6; }, kWaitMs));
    QCOMPARE(s.holdersSeen("Q"), QStringList(6, s.peer("Q").id()));
    // Q and S remain, after P left.
    QCOMPARE(s.window()->controllerCount(), 2);
    HubTestEnv::finish(hubOf(s.agent));
}

void TestHostInputDesktop::stuckKeysAreReleased() {
    Hosted s;
    QVERIFY(host(s));
    QVERIFY(s.call(env_, "Q", "control").value("accepted").toBool());
    QVERIFY(s.call(env_, "S", "control").value("accepted").toBool());
    // Q must hold the token before its Shift is accepted.
    s.signal("Q", "req_control");
    QVERIFY(
        QTest::qWaitFor([&] { return s.window()->controlHolder() == s.peer("Q").id(); }, kWaitMs));
    // Shift held on Q as the token goes to S.
    s.input("Q", {{"kind", "key"}, {"vk", 16}, {"down", true}});
    QVERIFY(QTest::qWaitFor(
        [] { return QGuiApplication::queryKeyboardModifiers() & Qt::ShiftModifier; }, kWaitMs));
    // Passing the token to S releases the Shift that Q left down.
    s.signal("S", "req_control");
    QVERIFY(QTest::qWaitFor(
        [] { return !(QGuiApplication::queryKeyboardModifiers() & Qt::ShiftModifier); }, kWaitMs));

    // The holder vanishes without a word, Shift down: the session's end lets go.
    s.input("S", {{"kind", "key"}, {"vk", 16}, {"down", true}});
    QVERIFY(QTest::qWaitFor(
        [] { return QGuiApplication::queryKeyboardModifiers() & Qt::ShiftModifier; }, kWaitMs));
    // Destroying S's peer drops it without a bye.
    s.peers.erase(QStringLiteral("S"));
    // A widget of this process for the second session to press on.
    QPushButton button(QStringLiteral("按住"));
    button.setGeometry(700, 400, 200, 80);
    button.show();
    QVERIFY(QTest::qWaitForWindowExposed(&button));
    // Ending the session must release the Shift that S left down.
    HubTestEnv::finish(hubOf(s.agent));
    QVERIFY(QTest::qWaitFor(
        [] { return !(QGuiApplication::queryKeyboardModifiers() & Qt::ShiftModifier); }, kWaitMs));

    // A controller closes with the button down over a widget: it comes up.
    Hosted t;
    QVERIFY(host(t));
    const QPoint c = button.mapToGlobal(button.rect().center());
    t.input("P", {{"kind", "mouse_btn"},
                  {"btn", "left"},
                  {"down", true},
                  {"x", fraction(c.x(), kScreenW)},
                  {"y", fraction(c.y(), kScreenH)}});
    // isDown shows the press reached the widget and is still held.
    QVERIFY(QTest::qWaitFor([&] { return button.isDown(); }, kWaitMs));
    t.peer("P").send("bye", {{"to", t.id()}, {"call_id", t.calls["P"]}, {"reason", "closed"}});
    QVERIFY(QTest::qWaitFor([&] { return !button.isDown(); }, kWaitMs));
    // The release log for this session counts no keys and one mouse button.
    QVERIFY(t.rec->logged(QStringLiteral("⌨ 释放残留按键 0 个、鼠标键 1 个")));
}

void TestHostInputDesktop::viewSizeBoundsTheFrames() {
    Hosted s;
    QVERIFY(host(s));
    const HostPipeline* pipeline = s.window()->hostPipeline();
    // Waits for a first encoded frame, so the pipeline is running before any limit changes.
    QVERIFY(QTest::qWaitFor([&] { return pipeline->encodedFrames.load() >= 1; }, kWaitMs));
    s.signal("P", "view_size", {{"w", 640}, {"h", 360}});
    QVERIFY(s.rec->waitLogged(
        QStringLiteral("🖼 控制端显示区域 640×360 → 输出不超过该尺寸"),
        kWaitMs));
    // A 1920x540 capture scaled to fit 640x360 keeps its 32:9 shape, so output is 640x180.
    QVERIFY(s.rec->waitLogged(QStringLiteral("🖥 输出分辨率 → 640×180(采集 1920×540)"),
                              kWaitMs));
    // An extra controller's area does not count.
    QVERIFY(s.call(env_, "Q", "control").value("accepted").toBool());
    // Q is not the primary, so its 0x0 must not lift the limit.
    s.signal("Q", "view_size", {{"w", 0}, {"h", 0}});
    // P's quality change gives a log line to wait on after Q's view_size was sent.
    s.signal("P", "quality", {{"mode", 4}});
    QVERIFY(s.rec->waitLogged(QStringLiteral("🎛 画质偏好 → 极致"), kWaitMs));
    // Width in the high 16 bits and height in the low: 640<<16|360 is still P's limit.
    QCOMPARE(s.window()->hostFeedback().viewSizeLimit.load(), 640u << 16 | 360u);
    // 0x0 from the primary lifts the limit, and output returns to the capture size.
    s.signal("P", "view_size", {{"w", 0}, {"h", 0}});
    QVERIFY(s.rec->waitLogged(
        QStringLiteral("🖥 输出分辨率 → 1920×540(采集 1920×540)"), kWaitMs));
    HubTestEnv::finish(hubOf(s.agent));
}

int main(int argc, char** argv) {
    vexora::test::TestEnv env;
    vexora::test::DesktopFixture desktop;
    // The private desktop is started at the size the tests compute with, before the QApplication
    // is made; if it cannot start, the run ends with code 1.
    if (!desktop.start(kScreenW, kScreenH)) {
        std::fprintf(stderr, "desktop: %s\n", qPrintable(desktop.error()));
        return 1;
    }
    QApplication app(argc, argv);
    TestHostInputDesktop tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_HostInputDesktop.moc"
