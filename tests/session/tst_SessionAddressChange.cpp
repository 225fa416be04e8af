// Session peer processes (the programs' real main windows) in network
// namespaces when one side's network changes in the middle of a session, as a
// café's does when DHCP hands out another address: its signalling connection
// dies without a word, and the bye of the session's end goes into it. The side
// must notice, say so in its window, come back online and take a new session;
// the agent must end the session whose controller left. The control takes the
// cable out for a few seconds with the address kept: TCP carries on by itself.
#include "tests/session/fixtures/PeersFixture.h"
#include "tests/support/DesktopFixture.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

// A generous bound: the connection is found dead within 40 s, the first
// attempt after it comes a second later.
constexpr int kOnlineAgainMs = 60000;
// The agent's watch judges a controller only once it hears again itself.
constexpr int kEndedMs = 150000;

struct Side {
    const char* ns;       // "a" holds the controller, "b" the agent
    const char* device;   // its link to the hub
    const char* home;     // its first address
    const char* moved;    // the address it is given instead
    QString offlineText;  // what its window says while it reconnects
    QString onlineText;
};

Side sideOf(bool agent) {
    if (agent)
        return {"b",
                "b0",
                "10.77.2.2",
                "10.77.2.7",
                QStringLiteral("● 离线,重连中…"),
                QStringLiteral("● 在线待命")};
    return {"a",
            "a0",
            "10.77.1.2",
            "10.77.1.7",
            QStringLiteral("● 信令离线,重连中…"),
            QStringLiteral("● 信令在线")};
}

}  // namespace

class TestSessionAddressChange : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { VEXORA_SET_UP_OR_SKIP(f_); }
    void cleanupTestCase() { f_.tearDown(); }
    void init() { QVERIFY(f_.beforeCase()); }
    void cleanup() {
        f_.afterCase();
        if (placed_)
            QVERIFY(place(*placed_, placed_->home));
        placed_ = nullptr;
    }
    void newAddressMidSession_data();
    void newAddressMidSession();

private:
    // `side`'s link holds `address` alone, with the route to the servers.
    bool place(const Side& side, const char* address);
    bool cableOut(const Side& side, int ms);

    PeersFixture f_;
    const Side* placed_ = nullptr;
    Side side_;
};

bool TestSessionAddressChange::place(const Side& side, const char* address) {
    const QString ns = QLatin1String(side.ns) == QLatin1String("a") ? f_.net().a() : f_.net().b();
    bool ok = f_.net().setAddress(ns, QLatin1String(side.device), QLatin1String(address) + "/24");
    // b reaches the hub's servers through a route of its own.
    if (ok && ns == f_.net().b())
        ok = f_.net().ip({"-n", ns, "route", "replace", "10.77.1.1/32", "via", "10.77.2.1"});
    return ok;
}

bool TestSessionAddressChange::cableOut(const Side& side, int ms) {
    const QString ns = QLatin1String(side.ns) == QLatin1String("a") ? f_.net().a() : f_.net().b();
    if (!f_.net().ip({"-n", ns, "link", "set", "dev", side.device, "down"}))
        return false;
    QTest::qWait(ms);
    return f_.net().ip({"-n", ns, "link", "set", "dev", side.device, "up"}) &&
           (ns != f_.net().b() ||
            f_.net().ip({"-n", ns, "route", "replace", "10.77.1.1/32", "via", "10.77.2.1"}));
}

void TestSessionAddressChange::newAddressMidSession_data() {
    QTest::addColumn<bool>("agentMoves");
    QTest::addColumn<bool>("newAddress");
    QTest::newRow("agent gets a new address") << true << true;
    QTest::newRow("control: agent's cable out 5 s, same address") << true << false;
    QTest::newRow("controller gets a new address") << false << true;
    QTest::newRow("control: controller's cable out 5 s, same address") << false << false;
}

// The side's address changes while a session runs and its controller hangs up
// at once: its window says it reconnects, it is online again from the new
// address, the agent ends the session it can no longer hear a bye of, and a
// new session opens.
void TestSessionAddressChange::newAddressMidSession() {
    QFETCH(bool, agentMoves);
    QFETCH(bool, newAddress);
    auto agent = f_.startPeer("agent", "b", {"--password", kPeerPassword});
    auto ctl = f_.startPeer("ctl", "a");
    QVERIFY(agent && ctl);
    QVERIFY(f_.connectPeers(*ctl, *agent));
    SessionPeerProcess& moving = agentMoves ? *agent : *ctl;
    side_ = sideOf(agentMoves);
    const int from = moving.eventCount();
    const int agentFrom = agent->eventCount();
    QElapsedTimer sinceChange;
    sinceChange.start();
    if (newAddress) {
        placed_ = &side_;
        QVERIFY(place(side_, side_.moved));
    } else {
        QVERIFY(cableOut(side_, 5000));
    }
    // The operator leaves at once: with a new address, its bye cannot reach
    // the agent (or leave the controller) over the old connection.
    ctl->command(peerCommand("hangup", {{"reason", "controller_closed"}}));

    const QString expected = QLatin1String(newAddress ? side_.moved : side_.home);
    const auto atAddress = [&] {
        return f_.server().wsClient(moving.id()).value("peer_address").toString() == expected &&
               moving.state().value("status").toString() == side_.onlineText;
    };
    if (newAddress) {
        const QJsonObject offline = moving.waitEvent("offline", {}, from, kOnlineAgainMs);
        QVERIFY2(!offline.isEmpty(), "the window never left its online state");
        QCOMPARE(offline.value("status").toString(), side_.offlineText);
        qInfo("%s: offline after %lld ms, the window says \"%s\" / \"%s\"", qPrintable(moving.id()),
              sinceChange.elapsed(), qPrintable(offline.value("status").toString()),
              qPrintable(offline.value("cause").toString()));
        QVERIFY(!offline.value("cause").toString().isEmpty());
    }
    QVERIFY(moving.waitFor(atAddress, kOnlineAgainMs));
    qInfo("%s online again at %s after %lld ms", qPrintable(moving.id()), qPrintable(expected),
          sinceChange.elapsed());
    QVERIFY(sinceChange.elapsed() < kOnlineAgainMs);
    QVERIFY(moving.state().value("cause").toString().isEmpty());

    const QJsonObject ended = agent->waitEvent("ended", {}, agentFrom, kEndedMs);
    QVERIFY2(!ended.isEmpty(), "the agent kept the session of a controller that left");
    qInfo("agent ended the session (%s) %lld ms after the change",
          qPrintable(ended.value("reason").toString()), sinceChange.elapsed());
    QVERIFY(f_.connectPeers(*ctl, *agent));
    f_.keep(std::move(agent));
    f_.keep(std::move(ctl));
}

VEXORA_TEST_DESKTOP_MAIN(TestSessionAddressChange)
#include "tst_SessionAddressChange.moc"
