// Remote input across two processes and two X servers: the viewer in namespace
// a on this test's desktop (A), the host in namespace b on a second Xvfb (B)
// with openbox. xdotool drives A's pointer and keyboard over the viewer's
// picture; B's pointer and key state (XQueryPointer) and an xev window on B
// show what the host injected.
#include "core/p2p/P2PState.h"
#include "tests/session/fixtures/HostDesktop.h"
#include "tests/session/fixtures/PeersFixture.h"
#include "tests/session/fixtures/XevSink.h"
#include "tests/support/DesktopFixture.h"

#include <QJsonArray>
#include <QProcess>
#include <QtTest>

#include <cmath>
#include <functional>
#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kHostW = HostDesktop::kWidth;
constexpr int kHostH = HostDesktop::kHeight;

bool connected(const QJsonObject& s) {
    return peerWindow(s).value("p2p").toInt() == int(P2PState::Connected);
}

// The host's notice of its first relayed frame opens the chat over the picture:
// out of the way. It comes before that frame, so before the picture it shows.
bool hideChat(SessionPeerProcess& ctl) {
    if (!peerWindow(ctl.state()).value("chat_visible").toBool())
        return true;
    // The peer reports the chat shown as soon as it asks for it; the window may
    // reach the X server a moment later.
    return QTest::qWaitFor(
        [] { return DesktopFixture::xdotool({"search", "--name", "聊天", "windowunmap"}); },
        kPeerWaitMs);
}

QRect pictureOn(const QJsonObject& state) {
    const QJsonArray image = peerWindow(state).value("image").toArray();
    return QRect(image.at(0).toInt(), image.at(1).toInt(), image.at(2).toInt(),
                 image.at(3).toInt());
}

}  // namespace

class TestSessionPeerInput : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init() { QVERIFY(f_.beforeCase()); }
    void cleanup() { f_.afterCase(); }
    void pointerFollowsTheViewersPicture();
    void buttonsWheelAndKeysReachAWindowOnTheHost();
    void shiftedSymbolsAreTypedOnTheHost();
    void viewerLetsGoOnTheHost_data();
    void viewerLetsGoOnTheHost();
    void tokenMovesBetweenProcesses();
    void viewOnlyRequestIsToldAsRefused();

private:
    bool session(std::unique_ptr<SessionPeerProcess>* ctl,
                 std::unique_ptr<SessionPeerProcess>* agent);
    QPoint pointerB() const { return HostDesktop::query(host_.display()).at; }

    PeersFixture f_;
    HostDesktop host_;
};

void TestSessionPeerInput::initTestCase() {
    QString error;
    QVERIFY2(host_.start(&error), qPrintable(error));
    QVERIFY(host_.display() != host_.viewerDisplay());
    VEXORA_SET_UP_OR_SKIP(f_);
}

void TestSessionPeerInput::cleanupTestCase() {
    f_.tearDown();
    host_.stop();
}

bool TestSessionPeerInput::session(std::unique_ptr<SessionPeerProcess>* ctl,
                                   std::unique_ptr<SessionPeerProcess>* agent) {
    *agent =
        f_.startPeer("agent", "b", {"--password", kPeerPassword, "--display", host_.display()});
    *ctl = f_.startPeer("ctl", "a", {"--display", host_.viewerDisplay()});
    if (!*agent || !*ctl || !f_.connectPeers(**ctl, **agent))
        return false;
    // The link is up and the viewer shows a picture.
    return connected((*ctl)->waitState(connected, kPeerWaitMs)) &&
           connected((*agent)->waitState(connected, kPeerWaitMs)) &&
           peerWindow((*ctl)->waitState(
                          [](const QJsonObject& s) {
                              return peerWindow(s).value("image").toArray().at(2).toInt() > 0;
                          },
                          kPeerWaitMs))
                   .value("image")
                   .toArray()
                   .at(2)
                   .toInt() > 0;
}

void TestSessionPeerInput::pointerFollowsTheViewersPicture() {
    std::unique_ptr<SessionPeerProcess> ctl;
    std::unique_ptr<SessionPeerProcess> agent;
    QVERIFY(session(&ctl, &agent));
    QVERIFY(hideChat(*ctl));
    f_.shot(*ctl, "viewer-picture");
    // Centre and corners of the picture on A. The viewer fits its window to
    // the first picture after showing it, and the window manager places the
    // result when it gets to it: a move is made where the picture is now, and
    // made again where it is once it has moved, until B's pointer is where the
    // picture in its current place says.
    const QList<std::function<QPoint(const QRect&)>> spots{
        [](const QRect& r) { return r.center(); },
        [](const QRect& r) { return r.topLeft(); },
        [](const QRect& r) { return QPoint(r.right(), r.top()); },
        [](const QRect& r) { return QPoint(r.left(), r.bottom()); },
        [](const QRect& r) { return r.bottomRight(); },
    };
    for (const auto& spot : spots) {
        QRect r;
        QPoint at;
        QPoint expected;
        QPoint got;
        bool moved = true;
        const bool reached = QTest::qWaitFor(
            [&] {
                const QRect now = pictureOn(ctl->state());
                if (now.width() < 2 || now.height() < 2)
                    return false;
                if (now != r || !moved) {
                    r = now;
                    at = spot(r);
                    const double nx = double(at.x() - r.left()) / r.width();
                    const double ny = double(at.y() - r.top()) / r.height();
                    expected = QPoint(int(std::trunc(nx * (kHostW - 1))),
                                      int(std::trunc(ny * (kHostH - 1))));
                    moved = DesktopFixture::xdotool(
                        {"mousemove", QString::number(at.x()), QString::number(at.y())});
                }
                got = pointerB();
                return got == expected && pictureOn(ctl->state()) == r;
            },
            kPeerWaitMs);
        QVERIFY2(reached, qPrintable(QStringLiteral("A %1,%2 → B %3,%4, expected %5,%6")
                                         .arg(at.x())
                                         .arg(at.y())
                                         .arg(got.x())
                                         .arg(got.y())
                                         .arg(expected.x())
                                         .arg(expected.y())));
    }
}

void TestSessionPeerInput::buttonsWheelAndKeysReachAWindowOnTheHost() {
    std::unique_ptr<SessionPeerProcess> ctl;
    std::unique_ptr<SessionPeerProcess> agent;
    QVERIFY(session(&ctl, &agent));
    XevSink sink;
    QVERIFY(sink.start(host_.display(), QRect(320, 200, 640, 400)));
    QVERIFY(hideChat(*ctl));
    // The sink's centre on B as a spot of the viewer's picture on A.
    const QRect r = pictureOn(ctl->state());
    const QPoint target = sink.geometry().center();
    const QPoint at(r.left() + int((target.x() + 0.5) * r.width() / kHostW),
                    r.top() + int((target.y() + 0.5) * r.height() / kHostH));
    QVERIFY(
        DesktopFixture::xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())}));
    QVERIFY(QTest::qWaitFor([&] { return sink.geometry().contains(pointerB()); }, kPeerWaitMs));
    // The click focuses the viewer on A (the sink has B's focus); the wheel and a key follow.
    auto arrived = [&](const char* event, const char* detail) {
        return QTest::qWaitFor([&] { return sink.count(event, detail) >= 1; }, kPeerWaitMs);
    };
    QVERIFY(DesktopFixture::xdotool({"click", "1"}));
    QVERIFY2(arrived("ButtonRelease", "button 1,"), qPrintable(sink.text()));
    QVERIFY(DesktopFixture::xdotool({"click", "4"}));
    QVERIFY(DesktopFixture::xdotool({"click", "5"}));
    QVERIFY(DesktopFixture::xdotool({"key", "a"}));
    QVERIFY2(arrived("KeyRelease", "keysym 0x61,"), qPrintable(sink.text()));
    QVERIFY2(arrived("ButtonRelease", "button 5,"), qPrintable(sink.text()));
    f_.shot(*ctl, "viewer-over-xev");
    // Each once, although the link carries every press and release twice.
    for (const char* event : {"ButtonPress", "ButtonRelease"}) {
        for (const char* button : {"button 1,", "button 4,", "button 5,"})
            QVERIFY2(sink.count(event, button) == 1,
                     qPrintable(QStringLiteral("%1 %2\n%3").arg(event, button, sink.text())));
    }
    QCOMPARE(sink.count("KeyPress", "keysym 0x61,"), 1);
    QCOMPARE(sink.count("KeyRelease", "keysym 0x61,"), 1);
}

// Text typed on A into the viewer comes out on B as the same text: shifted
// digits and punctuation too, which X reports by symbols that name no key.
void TestSessionPeerInput::shiftedSymbolsAreTypedOnTheHost() {
    const QString text = QStringLiteral(R"(Pa9@ss#1$%^&*()_+{}|:"<>?~ hello World)");
    std::unique_ptr<SessionPeerProcess> ctl;
    std::unique_ptr<SessionPeerProcess> agent;
    QVERIFY(session(&ctl, &agent));
    XevSink sink;
    QVERIFY(sink.start(host_.display(), QRect(320, 200, 640, 400)));
    QVERIFY(hideChat(*ctl));
    // A click on the picture gives the viewer A's keyboard; the sink keeps B's.
    const QPoint c = pictureOn(ctl->state()).center();
    QVERIFY(DesktopFixture::xdotool({"mousemove", QString::number(c.x()), QString::number(c.y())}));
    QVERIFY(DesktopFixture::xdotool({"click", "1"}));
    QVERIFY2(QTest::qWaitFor([&] { return sink.count("ButtonRelease", "button 1,") >= 1; },
                             kPeerWaitMs),
             qPrintable(sink.text()));
    QVERIFY(DesktopFixture::xdotool({"type", "--delay", "40", text}));
    // The last letter's release ends it; what arrived is read on B.
    const bool ended = QTest::qWaitFor(
        [&] { return sink.typed().size() >= text.size() ||
                     sink.count("KeyRelease", "keysym 0x64,") >= 1; },
        kPeerWaitMs);
    f_.shot(*ctl, "viewer-typed");
    QVERIFY2(ended, qPrintable(sink.typed()));
    QCOMPARE(sink.typed(), text);
    // Shift went up on B as it did on A.
    QVERIFY(!HostDesktop::query(host_.display()).shift);
}

void TestSessionPeerInput::viewerLetsGoOnTheHost_data() {
    QTest::addColumn<bool>("closing");
    QTest::newRow("closed with a button down") << true;
    QTest::newRow("losing the focus with a key down") << false;
}

void TestSessionPeerInput::viewerLetsGoOnTheHost() {
    QFETCH(bool, closing);
    std::unique_ptr<SessionPeerProcess> ctl;
    std::unique_ptr<SessionPeerProcess> agent;
    QVERIFY(session(&ctl, &agent));
    QVERIFY(hideChat(*ctl));
    const QPoint c = pictureOn(ctl->state()).center();
    QVERIFY(DesktopFixture::xdotool({"mousemove", QString::number(c.x()), QString::number(c.y())}));
    auto onB = [&](bool HostDesktop::Pointer::*what, bool down) {
        return QTest::qWaitFor([&] { return HostDesktop::query(host_.display()).*what == down; },
                               kPeerWaitMs);
    };
    if (closing) {
        QVERIFY(DesktopFixture::xdotool({"mousedown", "1"}));
        QVERIFY(onB(&HostDesktop::Pointer::button, true));
        ctl->command(peerCommand("close"));
        QVERIFY(onB(&HostDesktop::Pointer::button, false));
        QVERIFY(DesktopFixture::xdotool({"mouseup", "1"}));
        return;
    }
    // A click gives the canvas the focus; Shift goes down there.
    QVERIFY(DesktopFixture::xdotool({"click", "1"}));
    QVERIFY(DesktopFixture::xdotool({"keydown", "Shift_L"}));
    QVERIFY(onB(&HostDesktop::Pointer::shift, true));
    // Another window on A takes the focus while Shift is still held there.
    QProcess other;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), host_.viewerDisplay());
    other.setProcessEnvironment(env);
    other.start(QStringLiteral("xmessage"),
                {QStringLiteral("-title"), QStringLiteral("vexora-focus-thief"),
                 QStringLiteral("-geometry"), QStringLiteral("+0+0"), QStringLiteral("focus")});
    QVERIFY(other.waitForStarted());
    QVERIFY(DesktopFixture::xdotool(
        {"search", "--sync", "--name", "vexora-focus-thief", "windowactivate", "--sync"}));
    const bool released = onB(&HostDesktop::Pointer::shift, false);
    DesktopFixture::xdotool({"keyup", "Shift_L"});
    other.kill();
    other.waitForFinished();
    QVERIFY(released);
}

void TestSessionPeerInput::tokenMovesBetweenProcesses() {
    std::unique_ptr<SessionPeerProcess> ctl;
    std::unique_ptr<SessionPeerProcess> agent;
    QVERIFY(session(&ctl, &agent));
    auto second = f_.startPeer("ctl", "a", {"--display", host_.viewerDisplay()});
    QVERIFY(second);
    QVERIFY(f_.joinPeers(*second, *agent));
    QVERIFY(holderIs(ctl->id())(agent->waitState(holderIs(ctl->id()), kPeerWaitMs)));
    // Both viewers learn who holds it.
    auto owns = [](bool own) {
        return [own](const QJsonObject& s) {
            return peerWindow(s).value("token_mode").toBool() &&
                   peerWindow(s).value("owns").toBool() == own;
        };
    };
    QVERIFY(owns(true)(ctl->waitState(owns(true), kPeerWaitMs)));
    QVERIFY(owns(false)(second->waitState(owns(false), kPeerWaitMs)));

    // The second controller asks through its toolbar action.
    second->command(peerCommand("control"));
    QVERIFY(holderIs(second->id())(agent->waitState(holderIs(second->id()), kPeerWaitMs)));
    QVERIFY(owns(true)(second->waitState(owns(true), kPeerWaitMs)));
    QVERIFY(owns(false)(ctl->waitState(owns(false), kPeerWaitMs)));

    // The new holder steers by signalling (it has no link of its own).
    second->command(peerCommand(
        "input", {{"msg", QJsonObject{{"kind", "mouse_move"}, {"x", 1.0}, {"y", 1.0}}}}));
    QVERIFY(
        QTest::qWaitFor([&] { return pointerB() == QPoint(kHostW - 1, kHostH - 1); }, kPeerWaitMs));
    f_.keep(std::move(second));
}


// A viewer in a view-only session asks for the token; the host refuses in
// silence, and the viewer's status bar says so once the wait is over.
void TestSessionPeerInput::viewOnlyRequestIsToldAsRefused() {
    auto agent =
        f_.startPeer("agent", "b", {"--password", kPeerPassword, "--display", host_.display()});
    auto ctl = f_.startPeer("ctl", "a", {"--display", host_.viewerDisplay()});
    QVERIFY(agent && ctl);
    QVERIFY(f_.connectPeers(*ctl, *agent, QStringLiteral("view")));
    auto viewing = [](const QJsonObject& s) {
        return peerWindow(s).value("token_mode").toBool() && !peerWindow(s).value("owns").toBool();
    };
    QVERIFY(viewing(ctl->waitState(viewing, kPeerWaitMs)));
    ctl->command(peerCommand("control"));
    const QString refused = QStringLiteral("🚫 控制请求未获同意(仅查看的会话不能取得控制权)");
    auto told = [&refused](const QJsonObject& s) {
        return peerWindow(s).value("status").toString() == refused;
    };
    const QJsonObject state = ctl->waitState(told, kPeerWaitMs);
    f_.shot(*ctl, "view-control-refused");
    QVERIFY2(told(state), qPrintable(peerWindow(state).value("status").toString()));
    QVERIFY(viewing(state));
    QCOMPARE(peerWindow(agent->state()).value("holder").toString(), QStringLiteral("none"));
}

VEXORA_TEST_DESKTOP_MAIN(TestSessionPeerInput)

#include "tst_SessionPeerInput.moc"
