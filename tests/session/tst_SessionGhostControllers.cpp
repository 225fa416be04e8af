// Controllers that vanish without a bye, as session peer processes killed in
// the middle of a session (their connections close, nothing is said), against
// the agent program with the host on an X server of its own (B): extra
// controllers and file channels are dropped within a minute, a vanished extra
// never takes the primary's place and its token goes back, a file-only session
// ends. Live controllers beside them stay, idle as they may be. A controller
// that calls again to only view gives the token back.
#include "tests/session/fixtures/HostDesktop.h"
#include "tests/session/fixtures/PeersFixture.h"
#include "tests/support/DesktopFixture.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kHostW = HostDesktop::kWidth;
constexpr int kHostH = HostDesktop::kHeight;
// A vanished party is gone within a minute; waited for half a minute longer,
// so that a late end shows as late rather than as missing.
constexpr qint64 kGoneWithinMs = 60000;
constexpr int kGoneWaitMs = 90000;
// Longer than an extra may stay unheard and still take the primary's place.
constexpr int kPastLivelinessMs = 20000;
// Live parties say nothing of their own for longer than the silence bound.
constexpr qint64 kIdleMs = 50000;

auto controllersAre(int n) {
    return [n](const QJsonObject& s) { return peerWindow(s).value("controllers").toInt() == n; };
}

auto filesAre(int n) {
    return [n](const QJsonObject& s) { return s.value("files").toInt() == n; };
}

QJsonObject mouseTo(double x, double y) {
    return peerCommand("input", {{"msg", QJsonObject{{"kind", "mouse_move"}, {"x", x}, {"y", y}}}});
}

QString lostLine(const SessionPeerProcess& p) {
    return QStringLiteral("⌛ 控制端 %1 已 ").arg(p.id());
}

QString promotedLine(const SessionPeerProcess& p) {
    return QStringLiteral("%1 促升为新 primary").arg(p.id());
}

}  // namespace

class TestSessionGhostControllers : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init() { QVERIFY(f_.beforeCase()); }
    void cleanup() { f_.afterCase(); }
    void vanishedExtrasGoAndLiveOnesStay();
    void vanishedExtraIsNotPromoted_data();
    void vanishedExtraIsNotPromoted();
    void fileSessionOfAVanishedControllerEnds();
    void viewOnlyCallAgainGivesTheTokenBack_data();
    void viewOnlyCallAgainGivesTheTokenBack();

private:
    std::unique_ptr<SessionPeerProcess> agent();
    std::unique_ptr<SessionPeerProcess> controller();
    // `ctl` calls the agent's session with `mode` and is attached as an extra
    // controller ("file": another file channel).
    bool join(SessionPeerProcess& ctl, SessionPeerProcess& agent, const QString& mode);
    QPoint pointerB() const { return HostDesktop::query(host_.display()).at; }

    PeersFixture f_;
    HostDesktop host_;
};

void TestSessionGhostControllers::initTestCase() {
    QString error;
    QVERIFY2(host_.start(&error), qPrintable(error));
    VEXORA_SET_UP_OR_SKIP(f_);
}

void TestSessionGhostControllers::cleanupTestCase() {
    f_.tearDown();
    host_.stop();
}

std::unique_ptr<SessionPeerProcess> TestSessionGhostControllers::agent() {
    return f_.startPeer("agent", "b", {"--password", kPeerPassword, "--display", host_.display()});
}

std::unique_ptr<SessionPeerProcess> TestSessionGhostControllers::controller() {
    return f_.startPeer("ctl", "a", {"--display", host_.viewerDisplay()});
}

bool TestSessionGhostControllers::join(SessionPeerProcess& ctl, SessionPeerProcess& agent,
                                       const QString& mode) {
    if (mode == QLatin1String("control"))
        return f_.joinPeers(ctl, agent);
    const int from = ctl.eventCount();
    ctl.command(
        peerCommand("call", {{"peer", agent.id()}, {"mode", mode}, {"password", kPeerPassword}}));
    if (ctl.waitEvent(QStringLiteral("started"), {}, from, kPeerWaitMs).isEmpty())
        return false;
    const QString attached = mode == QLatin1String("file")
                                 ? QStringLiteral("📁 %1 另开文件传输通道").arg(ctl.id())
                                 : QStringLiteral("👥 %1 附加为第").arg(ctl.id());
    return agent.waitFor([&] { return agent.logged(attached); }, kPeerWaitMs);
}

// Primary plus three extras; the extra holding the token and a viewing one
// vanish. Both are dropped within a minute, the token goes back to the
// primary, whose input steers again, a newcomer finds a place, and when the
// primary leaves, the live extra takes its place.
void TestSessionGhostControllers::vanishedExtrasGoAndLiveOnesStay() {
    auto host = agent();
    auto primary = controller();
    auto ghost = controller();
    auto live = controller();
    auto viewer = controller();
    QVERIFY(host && primary && ghost && live && viewer);
    QVERIFY(f_.connectPeers(*primary, *host));
    QVERIFY(join(*ghost, *host, "control"));
    QVERIFY(join(*live, *host, "control"));
    QVERIFY(join(*viewer, *host, "view"));
    ghost->command(peerCommand("control"));
    QVERIFY(holderIs(ghost->id())(host->waitState(holderIs(ghost->id()), kPeerWaitMs)));

    QElapsedTimer since;
    since.start();
    ghost->kill();
    viewer->kill();
    const QJsonObject left = host->waitState(controllersAre(1), kGoneWaitMs);
    const qint64 goneMs = since.elapsed();
    QVERIFY2(controllersAre(1)(left),
             qPrintable(QStringLiteral("extras after %1 s: %2")
                            .arg(goneMs / 1000)
                            .arg(peerWindow(left).value("controllers").toInt())));
    qInfo("extras dropped %lld ms after they vanished", goneMs);
    QVERIFY2(goneMs < kGoneWithinMs, qPrintable(QString::number(goneMs)));
    QVERIFY(host->logged(lostLine(*ghost)));
    QVERIFY(host->logged(lostLine(*viewer)));
    QVERIFY(!host->logged(lostLine(*live)));
    QVERIFY(!host->logged(lostLine(*primary)));

    // The token is the primary's again, and its input reaches B.
    QVERIFY(holderIs(primary->id())(host->waitState(holderIs(primary->id()), kPeerWaitMs)));
    primary->command(mouseTo(1.0, 1.0));
    QVERIFY(
        QTest::qWaitFor([&] { return pointerB() == QPoint(kHostW - 1, kHostH - 1); }, kPeerWaitMs));

    // The places are free again.
    auto newcomer = controller();
    QVERIFY(newcomer);
    QVERIFY(join(*newcomer, *host, "control"));

    primary->command(peerCommand("hangup", {{"reason", "done"}}));
    const QJsonObject promoted = host->waitState(
        [&](const QJsonObject& s) { return s.value("peer").toString() == live->id(); });
    QCOMPARE(promoted.value("peer").toString(), live->id());
    QVERIFY(host->eventsNamed("ended").isEmpty());
}

void TestSessionGhostControllers::vanishedExtraIsNotPromoted_data() {
    QTest::addColumn<bool>("liveBehind");
    QTest::newRow("a live extra behind it") << true;
    QTest::newRow("no other extra") << false;
}

// The first extra vanishes; before the silence bound has dropped it, the
// primary leaves. The live extra behind it takes the place, or, without one,
// the session ends; the vanished one is never the primary.
void TestSessionGhostControllers::vanishedExtraIsNotPromoted() {
    QFETCH(bool, liveBehind);
    auto host = agent();
    auto primary = controller();
    auto ghost = controller();
    std::unique_ptr<SessionPeerProcess> live = liveBehind ? controller() : nullptr;
    QVERIFY(host && primary && ghost && (live || !liveBehind));
    QVERIFY(f_.connectPeers(*primary, *host));
    QVERIFY(join(*ghost, *host, "control"));
    if (live)
        QVERIFY(join(*live, *host, "control"));
    ghost->kill();
    QTest::qWait(kPastLivelinessMs);
    QVERIFY(!host->logged(lostLine(*ghost)));  // not yet dropped by the silence bound

    const int from = host->eventCount();
    primary->command(peerCommand("hangup", {{"reason", "done"}}));
    if (live) {
        const QJsonObject promoted = host->waitState(
            [&](const QJsonObject& s) { return s.value("peer").toString() == live->id(); });
        QCOMPARE(promoted.value("peer").toString(), live->id());
        QVERIFY(!host->logged(promotedLine(*ghost)));
        // The vanished extra goes in its turn; the session stays.
        QVERIFY(controllersAre(0)(host->waitState(controllersAre(0), kGoneWaitMs)));
        QVERIFY(host->logged(lostLine(*ghost)));
        QVERIFY(host->eventsNamed("ended").isEmpty());
        QCOMPARE(host->state().value("peer").toString(), live->id());
    } else {
        const QJsonObject ended = host->waitEvent("ended", {}, from, kPeerWaitMs);
        QCOMPARE(ended.value("reason").toString(), QStringLiteral("done"));
        QVERIFY(!host->logged(promotedLine(*ghost)));
        QVERIFY(!host->state().value("in_session").toBool());
    }
}

// A file-only session with two more file channels, all idle past the silence
// bound. A vanished channel goes; then the session's own controller vanishes,
// the session ends within a minute, and the remaining channel is told.
void TestSessionGhostControllers::fileSessionOfAVanishedControllerEnds() {
    auto host = agent();
    auto primary = controller();
    auto live = controller();
    auto ghost = controller();
    QVERIFY(host && primary && live && ghost);
    QVERIFY(f_.connectPeers(*primary, *host, QStringLiteral("file")));
    QVERIFY(join(*live, *host, "file"));
    QVERIFY(join(*ghost, *host, "file"));
    QVERIFY(filesAre(2)(host->waitState(filesAre(2), kPeerWaitMs)));
    QElapsedTimer idle;
    idle.start();

    ghost->kill();
    const QJsonObject left = host->waitState(filesAre(1), kGoneWaitMs);
    const qint64 goneMs = idle.elapsed();
    QVERIFY2(filesAre(1)(left), qPrintable(QStringLiteral("channels after %1 s: %2")
                                               .arg(goneMs / 1000)
                                               .arg(left.value("files").toInt())));
    qInfo("file channel dropped %lld ms after it vanished", goneMs);
    QVERIFY2(goneMs < kGoneWithinMs, qPrintable(QString::number(goneMs)));
    QVERIFY(host->logged(lostLine(*ghost)));

    // The live ones said nothing of their own all along and stay.
    if (idle.elapsed() < kIdleMs)
        QTest::qWait(int(kIdleMs - idle.elapsed()));
    const QJsonObject kept = host->state();
    QVERIFY(kept.value("in_session").toBool());
    QCOMPARE(kept.value("files").toInt(), 1);
    QVERIFY(!host->logged(lostLine(*primary)));
    QVERIFY(!host->logged(lostLine(*live)));
    QVERIFY(host->eventsNamed("ended").isEmpty());

    const int from = host->eventCount();
    const int liveFrom = live->eventCount();
    QElapsedTimer since;
    since.start();
    primary->kill();
    const QJsonObject ended = host->waitEvent("ended", {}, from, kGoneWaitMs);
    const qint64 endedMs = since.elapsed();
    qInfo("file-only session ended %lld ms after its controller vanished", endedMs);
    QCOMPARE(ended.value("reason").toString(), QStringLiteral("controller_lost"));
    QVERIFY2(endedMs < kGoneWithinMs, qPrintable(QString::number(endedMs)));
    QVERIFY(host->logged(lostLine(*primary)));
    QCOMPARE(live->waitEvent("ended", {}, liveFrom, kPeerWaitMs).value("reason").toString(),
             QStringLiteral("controller_lost"));
}

void TestSessionGhostControllers::viewOnlyCallAgainGivesTheTokenBack_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("keeps");
    QTest::newRow("again to view") << QStringLiteral("view") << false;
    QTest::newRow("again to control") << QStringLiteral("control") << true;
}

// An extra that holds the token calls again: to only view, the token is free
// and its pointer moves reach B no more; to control, it keeps the token.
void TestSessionGhostControllers::viewOnlyCallAgainGivesTheTokenBack() {
    QFETCH(QString, mode);
    QFETCH(bool, keeps);
    auto host = agent();
    auto primary = controller();
    auto extra = controller();
    QVERIFY(host && primary && extra);
    QVERIFY(f_.connectPeers(*primary, *host));
    QVERIFY(join(*extra, *host, "control"));
    extra->command(peerCommand("control"));
    QVERIFY(holderIs(extra->id())(host->waitState(holderIs(extra->id()), kPeerWaitMs)));
    extra->command(mouseTo(0.0, 0.0));
    QVERIFY(QTest::qWaitFor([&] { return pointerB() == QPoint(0, 0); }, kPeerWaitMs));

    const int from = extra->eventCount();
    const int hostFrom = host->eventCount();
    extra->command(
        peerCommand("call", {{"peer", host->id()}, {"mode", mode}, {"password", kPeerPassword}}));
    QVERIFY(!extra->waitEvent("started", {}, from, kPeerWaitMs).isEmpty());
    QVERIFY(!host->waitEvent(
                     "log",
                     [&](const QJsonObject& e) {
                         return e.value("line").toString().startsWith(
                             QStringLiteral("👥 %1 附加为第").arg(extra->id()));
                     },
                     hostFrom, kPeerWaitMs)
                 .isEmpty());
    const QString holder = keeps ? extra->id() : QStringLiteral("none");
    const QJsonObject after = host->waitState(holderIs(holder), kPeerWaitMs);
    QCOMPARE(peerWindow(after).value("holder").toString(), holder);

    extra->command(mouseTo(1.0, 1.0));
    const QPoint corner(kHostW - 1, kHostH - 1);
    if (keeps) {
        QVERIFY(QTest::qWaitFor([&] { return pointerB() == corner; }, kPeerWaitMs));
    } else {
        QTest::qWait(3000);
        QCOMPARE(pointerB(), QPoint(0, 0));
    }
}

VEXORA_TEST_DESKTOP_MAIN(TestSessionGhostControllers)
#include "tst_SessionGhostControllers.moc"
