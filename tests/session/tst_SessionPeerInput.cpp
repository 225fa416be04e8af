// Remote input across two processes and two X servers: the viewer in namespace
// a on this test's desktop (A), the host in namespace b on a second Xvfb (B)
// with openbox. xdotool moves A's pointer over the viewer's picture; B's
// pointer, read back with xdotool on B, shows what the host injected.
#include "core/p2p/P2PState.h"
#include "tests/session/PeersFixture.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/OpenboxFixture.h"
#include "tests/support/XvfbFixture.h"

#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <cmath>
#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kHostW = 1280;
constexpr int kHostH = 800;

// B's pointer, read with xdotool on B; (-1, -1) when that fails.
QPoint pointerOn(const QString& display) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xdotool"),
            {QStringLiteral("getmouselocation"), QStringLiteral("--shell")});
    if (!p.waitForFinished(20000))
        return {-1, -1};
    const QString out = QString::fromLatin1(p.readAllStandardOutput());
    const auto x = QRegularExpression(QStringLiteral("X=(\\d+)")).match(out);
    const auto y = QRegularExpression(QStringLiteral("Y=(\\d+)")).match(out);
    if (!x.hasMatch() || !y.hasMatch())
        return {-1, -1};
    return {x.captured(1).toInt(), y.captured(1).toInt()};
}

bool connected(const QJsonObject& s) {
    return peerWindow(s).value("p2p").toInt() == int(P2PState::Connected);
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
    void tokenMovesBetweenProcesses();

private:
    bool session(std::unique_ptr<SessionPeerProcess>* ctl,
                 std::unique_ptr<SessionPeerProcess>* agent);

    PeersFixture f_;
    XvfbFixture hostX_;
    OpenboxFixture hostWm_;
    QString displayA_;
};

void TestSessionPeerInput::initTestCase() {
    displayA_ = qEnvironmentVariable("DISPLAY");
    XvfbFixture::Options o;
    o.width = kHostW;
    o.height = kHostH;
    // The fixtures point DISPLAY at B while they start; this process stays on
    // A. B comes up before the namespaces, so that it picks its display number
    // where A did.
    QVERIFY2(hostX_.start(o), qPrintable(hostX_.error()));
    QVERIFY2(hostWm_.start(), qPrintable(hostWm_.error()));
    qputenv("DISPLAY", displayA_.toLatin1());
    QVERIFY(hostX_.display() != displayA_);
    bool skip = false;
    const QString problem = f_.setUp(&skip);
    if (skip)
        QSKIP(qPrintable(problem));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestSessionPeerInput::cleanupTestCase() {
    f_.tearDown();
    qputenv("DISPLAY", hostX_.display().toLatin1());
    hostWm_.stop();
    hostX_.stop();
    qputenv("DISPLAY", displayA_.toLatin1());
}

bool TestSessionPeerInput::session(std::unique_ptr<SessionPeerProcess>* ctl,
                                   std::unique_ptr<SessionPeerProcess>* agent) {
    *agent =
        f_.startPeer("agent", "b", {"--password", kPeerPassword, "--display", hostX_.display()});
    *ctl = f_.startPeer("ctl", "a", {"--display", displayA_});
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
    const QJsonArray image = peerWindow(ctl->state()).value("image").toArray();
    const QRect r(image.at(0).toInt(), image.at(1).toInt(), image.at(2).toInt(),
                  image.at(3).toInt());
    // The host's first-frame notice opens the chat over the picture: out of the way.
    // It opens once the notice arrived, which a loaded machine can hold up.
    QTRY_VERIFY_WITH_TIMEOUT(
        DesktopFixture::xdotool({"search", "--name", "聊天", "windowunmap"}), 60000);
    f_.shot(*ctl, "viewer-picture");
    // Centre and corners of the picture on A.
    const QList<QPoint> spots{r.center(), r.topLeft(), QPoint(r.right(), r.top()),
                              QPoint(r.left(), r.bottom()), r.bottomRight()};
    for (const QPoint& at : spots) {
        QVERIFY(DesktopFixture::xdotool(
            {"mousemove", QString::number(at.x()), QString::number(at.y())}));
        const double nx = double(at.x() - r.left()) / r.width();
        const double ny = double(at.y() - r.top()) / r.height();
        const QPoint expected(int(std::trunc(nx * (kHostW - 1))),
                              int(std::trunc(ny * (kHostH - 1))));
        QPoint got;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         got = pointerOn(hostX_.display());
                         return got == expected;
                     },
                     kPeerWaitMs),
                 qPrintable(QStringLiteral("A %1,%2 → B %3,%4, expected %5,%6")
                                .arg(at.x())
                                .arg(at.y())
                                .arg(got.x())
                                .arg(got.y())
                                .arg(expected.x())
                                .arg(expected.y())));
    }
}

void TestSessionPeerInput::tokenMovesBetweenProcesses() {
    std::unique_ptr<SessionPeerProcess> ctl;
    std::unique_ptr<SessionPeerProcess> agent;
    QVERIFY(session(&ctl, &agent));
    auto second = f_.startPeer("ctl", "a", {"--display", displayA_});
    QVERIFY(second);
    QVERIFY(f_.joinPeers(*second, *agent));
    auto holderIs = [](const QString& id) {
        return
            [id](const QJsonObject& s) { return peerWindow(s).value("holder").toString() == id; };
    };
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
    QVERIFY(QTest::qWaitFor(
        [&] { return pointerOn(hostX_.display()) == QPoint(kHostW - 1, kHostH - 1); },
        kPeerWaitMs));
    f_.keep(std::move(second));
}

int main(int argc, char** argv) {
    vexora::test::TestEnv env;
    vexora::test::DesktopFixture desktop;
    if (!desktop.start()) {
        std::fprintf(stderr, "desktop: %s\n", qPrintable(desktop.error()));
        return 1;
    }
    QApplication app(argc, argv);
    TestSessionPeerInput tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_SessionPeerInput.moc"
