// Transport pairs in network namespaces: host candidates, STUN from a local
// coturn, the test server's UDP relay with its impairment, the direct path
// blocked and reopened, name look-ups that never answer, and a host with two
// addresses under random loss.
#include "tests/core/p2p/P2PTestPeer.h"
#include "tests/support/NetnsFixture.h"
#include "tests/support/StunServerFixture.h"
#include "tests/support/TestMain.h"
#include "tests/support/TestServerFixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTest>

#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <set>

using namespace vexora;
using vexora::test::NetnsFixture;
using vexora::test::P2PTestPeer;
using vexora::test::RawUdp;

namespace {

constexpr int kWaitMs = 20000;
const QString kHub = QString::fromLatin1(NetnsFixture::kHubAddress);
const QString kMovedB = QStringLiteral("10.77.3.4");  // b's direct address after a move

// Carries each side's candidate payloads to the other, as the owners do over
// signalling; called from the test's thread while it waits.
struct Link {
    P2PTestPeer& a;
    P2PTestPeer& b;
    int fromA = 0;
    int fromB = 0;

    void pump() {
        const auto pa = a.payloads();
        for (; fromA < pa.size(); ++fromA)
            b.t.onSignal(QStringLiteral("ice"), pa.at(fromA));
        const auto pb = b.payloads();
        for (; fromB < pb.size(); ++fromB)
            a.t.onSignal(QStringLiteral("ice"), pb.at(fromB));
    }
    bool waitFor(const std::function<bool()>& cond, int ms = kWaitMs) {
        QElapsedTimer t;
        t.start();
        while (!cond() && t.elapsed() < ms) {
            pump();
            QTest::qWait(20);
        }
        return cond();
    }
};

// The media frames a transport delivers, by the number each frame carries.
struct FrameInbox {
    mutable std::mutex mutex;
    std::set<quint32> numbers;

    void attach(P2PTransport& t) {
        t.setFrameCallback([this](std::uint8_t type, const std::uint8_t* data, std::size_t len) {
            if (type != 2 || len < 5)
                return;
            std::lock_guard<std::mutex> lock(mutex);
            numbers.insert(getU32(data + 1));
        });
    }
    int count() const {
        std::lock_guard<std::mutex> lock(mutex);
        return int(numbers.size());
    }
    int countBelow(quint32 limit) const {
        std::lock_guard<std::mutex> lock(mutex);
        return int(std::distance(numbers.begin(), numbers.lower_bound(limit)));
    }
    // The numbers below `limit` that did not come, for the log: whether a loss
    // was spread over the run or all at its start.
    QString missingBelow(quint32 limit) const {
        std::lock_guard<std::mutex> lock(mutex);
        QStringList out;
        for (quint32 n = 0; n < limit; ++n) {
            if (!numbers.count(n))
                out << QString::number(n);
        }
        return out.isEmpty() ? QStringLiteral("none") : out.join(QLatin1Char(' '));
    }
};

// A two-fragment H.264 media frame that carries `number`. With "fec" it goes
// with one parity packet, so at 5 % loss about 0.7 % of the frames are lost
// outright (two of three datagrams); the rest is what the transport drops.
QByteArray numberedFrame(quint32 number) {
    QByteArray d(2000, '\x5A');
    d[0] = 0x02;
    putU32(reinterpret_cast<std::uint8_t*>(d.data()) + 1, number);
    return d;
}

bool sendFrame(P2PTransport& t, quint32 number) {
    const QByteArray d = numberedFrame(number);
    return t.sendMedia(reinterpret_cast<const std::uint8_t*>(d.constData()), std::size_t(d.size()));
}

bool hasCandidate(const QJsonObject& payload, const QString& ip, int port, const QString& type) {
    for (const QJsonValue& v : payload.value(QLatin1String("candidates")).toArray()) {
        const QJsonObject c = v.toObject();
        if (c.value(QLatin1String("ip")).toString() == ip &&
            c.value(QLatin1String("port")).toInt() == port &&
            c.value(QLatin1String("type")).toString() == type)
            return true;
    }
    return false;
}

// The IPv4 name servers this machine's resolver asks (127.0.0.1 when none is named).
QStringList nameServers() {
    QFile f(QStringLiteral("/etc/resolv.conf"));
    QStringList all, v4;
    if (f.open(QIODevice::ReadOnly)) {
        const QRegularExpression line(QStringLiteral("^\\s*nameserver\\s+(\\S+)"),
                                      QRegularExpression::MultilineOption);
        for (auto it = line.globalMatch(QString::fromLocal8Bit(f.readAll())); it.hasNext();)
            all << it.next().captured(1);
    }
    if (all.isEmpty())
        return {QStringLiteral("127.0.0.1")};
    for (const QString& s : all) {
        if (QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+\\.\\d+$")).match(s).hasMatch())
            v4 << s;
    }
    return v4;
}

}  // namespace

class P2PTransportNetnsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        const QString why = NetnsFixture::unavailableReason();
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        QVERIFY2(net_.setUp(), qPrintable(net_.error()));
        // The hub is private to this test, so the server may listen on all of it.
        server_.setBindAddress(QStringLiteral("0.0.0.0"));
        QVERIFY2(server_.start(), qPrintable(server_.error()));
        QVERIFY2(stun_.start(kHub), qPrintable(stun_.error()));
    }

    void cleanupTestCase() {
        stun_.stop();
        server_.stop();
        net_.tearDown();
    }

    void cleanup() {
        for (const auto& [ns, address] : std::as_const(borrowed_))
            net_.ip({QStringLiteral("-n"), ns, QStringLiteral("addr"), QStringLiteral("del"),
                     address + QStringLiteral("/32"), QStringLiteral("dev"), QStringLiteral("lo")});
        borrowed_.clear();
        net_.shapeDirect(0, 0);
        net_.blockDirect(false);
        moveDirectB(QString::fromLatin1(NetnsFixture::kDirectB));
        if (server_.running())
            server_.controlPost(QStringLiteral("/test/relay/impair"), {});
    }

    void directPathWithStunCandidates() {
        P2PTestPeer a, b;
        a.t.setStunServers({{kHub, stun_.port()}});
        b.t.setStunServers({{kHub, stun_.port()}});
        QVERIFY(start(a, net_.a()));
        QVERIFY(start(b, net_.b()));
        Link link{a, b};
        QVERIFY(link.waitFor(
            [&] { return a.state() == P2PState::Connected && b.state() == P2PState::Connected; }));
        const int pa = a.t.boundPort(), pb = b.t.boundPort();
        QVERIFY(
            a.logged(QStringLiteral("[P2P] STUN reflexive %1:%2").arg(NetnsFixture::kA).arg(pa)));
        QVERIFY(a.logged(QStringLiteral("[P2P] 2 local candidate(s)")));
        // The host candidates at once, then all of them with the reflexive one.
        const QList<QJsonObject> payloads = a.payloads();
        QCOMPARE(payloads.size(), 2);
        for (const QJsonObject& payload : payloads) {
            QVERIFY(hasCandidate(payload, NetnsFixture::kA, pa, QStringLiteral("host")));
            QVERIFY(hasCandidate(payload, NetnsFixture::kDirectA, pa, QStringLiteral("host")));
        }
        QVERIFY(!hasCandidate(payloads.first(), NetnsFixture::kA, pa, QStringLiteral("srflx")));
        QVERIFY(hasCandidate(payloads.last(), NetnsFixture::kA, pa, QStringLiteral("srflx")));
        QCOMPARE(a.t.activePathString(),
                 QStringLiteral("%1:%2").arg(NetnsFixture::kDirectB).arg(pb));
        QCOMPARE(b.t.activePathString(),
                 QStringLiteral("%1:%2").arg(NetnsFixture::kDirectA).arg(pa));
        QVERIFY(a.t.rttMs() >= 0);
        QVERIFY(b.t.rttMs() >= 0);
        QVERIFY(a.t.isLanPath());
        QVERIFY(!a.t.isViaRelay());
        QTRY_VERIFY_WITH_TIMEOUT(a.logged(QStringLiteral("[P2P] connected via %1:%2 RTT ")
                                              .arg(NetnsFixture::kDirectB)
                                              .arg(pb)),
                                 kWaitMs);
    }

    void relayWhileBlockedThenDirect_data() {
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<double>("loss");
        QTest::newRow("clean relay") << 0 << 0.0;
        QTest::newRow("delayed, lossy relay") << 40 << 0.2;
    }
    void relayWhileBlockedThenDirect() {
        QFETCH(int, delayMs);
        QFETCH(double, loss);
        QVERIFY(net_.blockDirect(true));
        server_.controlPost(
            QStringLiteral("/test/relay/impair"),
            {{QStringLiteral("delay_ms"), delayMs}, {QStringLiteral("loss"), loss}});
        const QByteArray token = server_.relayToken();
        QVERIFY(!token.isEmpty());
        P2PTestPeer a, b;
        a.t.setRelay(kHub, server_.relayPort(), token);
        b.t.setRelay(kHub, server_.relayPort(), token);
        QVERIFY(start(a, net_.a()));
        QVERIFY(start(b, net_.b()));
        Link link{a, b};
        QVERIFY(link.waitFor(
            [&] { return a.state() == P2PState::Connected && b.state() == P2PState::Connected; }));
        QVERIFY(a.t.isViaRelay());
        QVERIFY(b.t.isViaRelay());
        QVERIFY(!a.t.isLanPath());
        const QString relay = QStringLiteral("%1:%2").arg(kHub).arg(server_.relayPort());
        QCOMPARE(a.t.activePathString(), relay);
        // Each probe and its reply cross the relay once.
        QVERIFY(link.waitFor([&] { return a.t.rttMs() >= 2 * delayMs; }));

        QVERIFY(net_.blockDirect(false));
        QVERIFY(link.waitFor([&] { return !a.t.isViaRelay() && !b.t.isViaRelay(); }));
        QCOMPARE(a.t.activePathString(),
                 QStringLiteral("%1:%2").arg(NetnsFixture::kDirectB).arg(b.t.boundPort()));
        QCOMPARE(b.t.activePathString(),
                 QStringLiteral("%1:%2").arg(NetnsFixture::kDirectA).arg(a.t.boundPort()));
        QTRY_VERIFY_WITH_TIMEOUT(a.logged(QStringLiteral("[P2P] 中转 → 直连升级 via %1:%2 RTT ")
                                              .arg(NetnsFixture::kDirectB)
                                              .arg(b.t.boundPort())),
                                 kWaitMs);
        QVERIFY(a.t.isLanPath());
        QVERIFY(link.waitFor([&] { return a.t.rttMs() < 2 * delayMs || delayMs == 0; }));
    }

    // Both transports on one host with two addresses, where whatever goes to an
    // address is sent from it: each side may adopt a different address of the
    // other and then sends from the address it adopted. The crossed row makes
    // that happen (each side hears probe answers over one address only until
    // both are connected); the lossy rows let 5 % loss pick at random.
    void silentSessionOnTwoAddressHost_data() {
        QTest::addColumn<int>("lossPermille");
        QTest::addColumn<bool>("crossed");
        QTest::newRow("crossed paths") << 0 << true;
        QTest::newRow("no loss") << 0 << false;
        for (int run = 1; run <= 16; ++run)
            QTest::addRow("5 %% loss, run %d", run) << 50 << false;
    }
    void silentSessionOnTwoAddressHost() {
        QFETCH(int, lossPermille);
        QFETCH(bool, crossed);
        if (twin_.isEmpty())
            twin_ = net_.addTwoAddressHost();
        QVERIFY2(!twin_.isEmpty(), qPrintable(net_.error()));
        QVERIFY2(net_.setUdpLoss(twin_, lossPermille), qPrintable(net_.error()));
        FrameInbox toA, toB;  // outlive the transports that report to them
        P2PTestPeer a, b;
        toA.attach(a.t);
        toB.attach(b.t);
        QVERIFY(start(a, twin_));
        QVERIFY(start(b, twin_));
        const QString first = QString::fromLatin1(NetnsFixture::kTwinFirst);
        const QString second = QString::fromLatin1(NetnsFixture::kTwinSecond);
        const int pa = a.t.boundPort(), pb = b.t.boundPort();
        if (crossed) {
            const QString drop = QStringLiteral(
                "add rule inet vxcross in ip saddr %1 udp sport %2 udp dport %3 @th,104,8 1 drop");
            QVERIFY(net_.nft(twin_, QStringLiteral("add table inet vxcross")));
            QVERIFY(net_.nft(
                twin_, QStringLiteral(
                           "add chain inet vxcross in { type filter hook input priority 0 ; }")));
            QVERIFY(net_.nft(twin_, drop.arg(first).arg(pb).arg(pa)));   // answers b -> a
            QVERIFY(net_.nft(twin_, drop.arg(second).arg(pa).arg(pb)));  // answers a -> b
        }
        Link link{a, b};
        QVERIFY(link.waitFor(
            [&] { return a.state() == P2PState::Connected && b.state() == P2PState::Connected; }));
        if (crossed) {
            QCOMPARE(a.t.activePathString(), QStringLiteral("%1:%2").arg(second).arg(pb));
            QCOMPARE(b.t.activePathString(), QStringLiteral("%1:%2").arg(first).arg(pa));
            QVERIFY(net_.nft(twin_, QStringLiteral("delete table inet vxcross")));
        }
        // Each side learns the address the other sends from within a few probe
        // passes, and drops what comes from it until then (on a loaded machine a
        // lost probe there cost a dozen frames at the start): the count begins
        // once each side hears the other.
        quint32 warmUp = 1u << 20;
        QVERIFY(link.waitFor([&] {
            sendFrame(a.t, warmUp);
            sendFrame(b.t, warmUp++);
            return toA.count() > 0 && toB.count() > 0;
        }));
        constexpr int kFrames = 400;
        for (quint32 n = 0; n < kFrames; ++n) {
            QVERIFY(sendFrame(a.t, n));
            QVERIFY(sendFrame(b.t, n));
            QTest::qWait(5);
        }
        link.waitFor(
            [&] {
                return toA.countBelow(kFrames) == kFrames && toB.countBelow(kFrames) == kFrames;
            },
            1500);  // a message still incomplete after 250 ms is dropped
        const double atB = 100.0 * toB.countBelow(kFrames) / kFrames;
        const double atA = 100.0 * toA.countBelow(kFrames) / kFrames;
        qInfo("delivered a->b %.1f %%, b->a %.1f %% (paths %s, %s); missing at b: %s; at a: %s",
              atB, atA, qPrintable(a.t.activePathString()), qPrintable(b.t.activePathString()),
              qPrintable(toB.missingBelow(kFrames)), qPrintable(toA.missingBelow(kFrames)));
        const double least = lossPermille == 0 ? 100.0 : 97.0;
        QVERIFY2(atB >= least && atA >= least,
                 qPrintable(QStringLiteral("%1 %, %2 %").arg(atB).arg(atA)));
        QCOMPARE(a.state(), P2PState::Connected);
        QCOMPARE(b.state(), P2PState::Connected);
    }

    // The peer's address changes under a running session. The side whose path
    // went dead moves to the peer's new address once and stays there, rather
    // than failing, reconnecting on the dead path and failing again.
    void peerAddressChangeMovesPathOnce() {
        FrameInbox toA, toB;  // outlive the transports that report to them
        P2PTestPeer a, b;
        toA.attach(a.t);
        toB.attach(b.t);
        QVERIFY(start(a, net_.a()));
        QVERIFY(start(b, net_.b()));
        Link link{a, b};
        const int pb = b.t.boundPort();
        QVERIFY(link.waitFor(
            [&] { return a.state() == P2PState::Connected && b.state() == P2PState::Connected; }));
        QCOMPARE(a.t.activePathString(),
                 QStringLiteral("%1:%2").arg(NetnsFixture::kDirectB).arg(pb));
        QVERIFY(moveDirectB(kMovedB));
        const QString moved = QStringLiteral("%1:%2").arg(kMovedB).arg(pb);
        QVERIFY2(link.waitFor([&] {
            return a.state() == P2PState::Connected && a.t.activePathString() == moved;
        }),
                 qPrintable(a.logs().join(QLatin1Char('\n'))));
        const QString silentLine = QStringLiteral("[P2P] path silent >2.5s");
        QCOMPARE(a.logCount(silentLine), 1);
        QCOMPARE(a.logCount(QStringLiteral("[P2P] connected via %1 RTT").arg(moved)), 1);
        // It stays: no further failure while both sides keep probing.
        QVERIFY(!link.waitFor([&] { return a.state() != P2PState::Connected; }, 4000));
        QCOMPARE(a.t.activePathString(), moved);
        QCOMPARE(a.logCount(silentLine), 1);
        QCOMPARE(b.state(), P2PState::Connected);
        // Media go both ways over the moved path.
        QVERIFY(link.waitFor([&] {
            sendFrame(a.t, 1);
            sendFrame(b.t, 2);
            return toB.count() > 0 && toA.count() > 0;
        }));
    }

    void unreachableStunLeavesHostCandidates() {
        // A socket that reads nothing: requests vanish without an ICMP answer.
        const auto silent = std::make_unique<RawUdp>(kHub);
        QVERIFY(silent->ok());
        P2PTestPeer a;
        a.t.setStunServers({{kHub, silent->port()}});
        QVERIFY(start(a, net_.a()));
        QTRY_VERIFY_WITH_TIMEOUT(
            a.logged(QStringLiteral("[P2P] STUN unreachable, host-only candidates")), kWaitMs);
        QCOMPARE(a.state(), P2PState::Probing);
        int requests = 0;
        while (silent->receive(0))
            ++requests;
        QCOMPARE(requests, 3);  // three attempts of one request each
        for (const QJsonValue& v :
             a.payloads().first().value(QLatin1String("candidates")).toArray())
            QCOMPARE(v.toObject().value(QLatin1String("type")).toString(), QStringLiteral("host"));
    }

    // Name look-ups cannot be interrupted; stop() must not wait for them.
    void stopIsPromptWhileStunNamesHang() {
        if (nameServers().isEmpty())
            QSKIP("resolv.conf names only IPv6 name servers; no IPv4 one to stand in for");
        const QString ns = net_.addIsolated();
        QVERIFY2(!ns.isEmpty(), qPrintable(net_.error()));
        std::vector<std::unique_ptr<RawUdp>> sinks;
        QVERIFY(swallowNameQueries(ns, &sinks));
        P2PTestPeer p;
        p.t.setStunServers(hangingStunNames());
        QVERIFY(start(p, ns));
        QVERIFY(sinks.front()->receive(kWaitMs));  // the look-up is under way
        QElapsedTimer clock;
        clock.start();
        p.t.stop();
        // A stop that waits for the look-up lasts the resolver's time-outs (5 s a try).
        qInfo("stop() took %lld ms", clock.elapsed());
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(p.state(), P2PState::Stopped);
        QVERIFY(!p.logged(QStringLiteral("STUN")));
        // Only the host candidates went out (none here: the namespace has only its loopback).
        QCOMPARE(p.payloads().size(), 1);
        QVERIFY(p.payloads().first().value(QLatin1String("candidates")).toArray().isEmpty());
    }

    // Where the name servers swallow every query, the STUN servers' names hold
    // up neither the host candidates nor the path: both sides announce them at
    // once and connect while the look-ups still wait for their answers; the
    // STUN query gives up on its own bound and adds nothing.
    void hangingStunNamesHoldNoCandidates() {
        if (nameServers().isEmpty())
            QSKIP("resolv.conf names only IPv6 name servers; no IPv4 one to stand in for");
        std::vector<std::unique_ptr<RawUdp>> sinks;
        QVERIFY(swallowNameQueries(net_.a(), &sinks));
        QVERIFY(swallowNameQueries(net_.b(), &sinks));
        P2PTestPeer a, b;
        a.t.setStunServers(hangingStunNames());
        b.t.setStunServers(hangingStunNames());
        QVERIFY(start(a, net_.a()));
        QVERIFY(start(b, net_.b()));
        Link link{a, b};
        QVERIFY(sinks.front()->receive(kWaitMs));  // a's look-up is under way
        // The host candidates went out before it began.
        QCOMPARE(a.payloads().size(), 1);
        const QJsonObject first = a.payloads().first();
        QVERIFY(
            hasCandidate(first, NetnsFixture::kDirectA, a.t.boundPort(), QStringLiteral("host")));
        const QString gaveUp = QStringLiteral("[P2P] STUN unreachable, host-only candidates");
        QVERIFY2(link.waitFor([&] {
            return a.state() == P2PState::Connected && b.state() == P2PState::Connected &&
                   a.logged(gaveUp) && b.logged(gaveUp);
        }),
                 qPrintable(a.logs().join(QLatin1Char('\n'))));
        QCOMPARE(a.t.activePathString(),
                 QStringLiteral("%1:%2").arg(NetnsFixture::kDirectB).arg(b.t.boundPort()));
        // All that while the resolver waited for answers: it still asks (its
        // next try, or the next name).
        for (auto& sink : sinks)
            sink->drain();
        bool asked = false;
        for (int i = 0; i < kWaitMs / 100 && !asked; ++i) {
            for (auto& sink : sinks)
                asked = asked || sink->receive(50).has_value();
        }
        QVERIFY2(asked, "the look-ups had ended before the link came up");
        QCOMPARE(a.payloads().size(), 1);
        QCOMPARE(a.state(), P2PState::Connected);
    }

    void unresolvableRelayChangesNothing() {
        const QString ns = net_.addIsolated();  // no name server reachable from here
        QVERIFY2(!ns.isEmpty(), qPrintable(net_.error()));
        P2PTestPeer p;
        QVERIFY(net_.runIn(ns, [&] {
            p.t.setRelay(QStringLiteral("relay.vexora-test.invalid"), 4000, "token");
            p.t.start(false);
        }));
        QTRY_VERIFY_WITH_TIMEOUT(
            p.logged(QStringLiteral("[P2P] relay host unresolved: relay.vexora-test.invalid")),
            kWaitMs);
        QVERIFY(!p.logged(QStringLiteral("relay set")));
        QVERIFY(!p.t.isViaRelay());
    }

    // Where the name servers swallow every query, a relay given by name holds
    // up neither the caller nor the link: setRelay() returns at once, both
    // sides connect directly while the look-up waits, and the relay is left
    // out with a log line after the bound. The control gives the relay by
    // address. The bound on setRelay() is far above a call that does not
    // wait and far below one resolver time-out (5 s).
    void relayNameThatHangsHoldsUpNothing_data() {
        QTest::addColumn<bool>("byName");
        QTest::newRow("relay by a name that hangs") << true;
        QTest::newRow("control: relay by address") << false;
    }
    void relayNameThatHangsHoldsUpNothing() {
        QFETCH(bool, byName);
        if (nameServers().isEmpty())
            QSKIP("resolv.conf names only IPv6 name servers; no IPv4 one to stand in for");
        std::vector<std::unique_ptr<RawUdp>> sinks;
        QVERIFY(swallowNameQueries(net_.a(), &sinks));
        QVERIFY(swallowNameQueries(net_.b(), &sinks));
        const QString relayHost = byName ? QStringLiteral("relay.vexora-test.invalid") : kHub;
        const QByteArray token = QByteArray(16, 'r');
        P2PTestPeer a, b;
        qint64 setRelayMs = 0;
        QVERIFY(net_.runIn(net_.a(), [&] {
            QElapsedTimer clock;
            clock.start();
            a.t.setRelay(relayHost, server_.relayPort(), token);
            setRelayMs = clock.elapsed();
        }));
        QVERIFY(net_.runIn(net_.b(), [&] { b.t.setRelay(relayHost, server_.relayPort(), token); }));
        qInfo("setRelay(%s) returned after %lld ms", qPrintable(relayHost), setRelayMs);
        QVERIFY2(setRelayMs < 1000, qPrintable(QString::number(setRelayMs)));
        QVERIFY(start(a, net_.a()));
        QVERIFY(start(b, net_.b()));
        Link link{a, b};
        QElapsedTimer clock;
        clock.start();
        QVERIFY2(link.waitFor([&] {
            return a.state() == P2PState::Connected && b.state() == P2PState::Connected;
        }),
                 qPrintable(a.logs().join(QLatin1Char('\n'))));
        qInfo("connected after %lld ms", clock.elapsed());
        QVERIFY(a.t.activePathString().startsWith(QLatin1String(NetnsFixture::kDirectB)));
        if (!byName) {
            QVERIFY(a.logged(QStringLiteral("[P2P] relay set %1:").arg(kHub)));
            return;
        }
        // Given up on the bound, or on the resolver's own time-out if that is shorter.
        const QString gaveUp =
            QStringLiteral("[P2P] relay host unresolved: relay.vexora-test.invalid");
        QVERIFY2(link.waitFor([&] { return a.logged(gaveUp) && b.logged(gaveUp); }),
                 qPrintable(a.logs().join(QLatin1Char('\n'))));
        QVERIFY(!a.logged(QStringLiteral("relay set")));
        QCOMPARE(a.state(), P2PState::Connected);
    }

    // A file over the direct path when a's uplink is slow and queues what it
    // cannot send yet, without random loss: it arrives whole, and the shaper
    // puts little more than the file on the link. Repeats that answered the
    // queue's delay instead of loss sent it many times over.
    void fileOverShapedUplinkWithoutRepeatStorm_data() {
        QTest::addColumn<int>("kbit");
        QTest::addColumn<int>("queueBytes");
        QTest::addColumn<int>("fileBytes");
        QTest::newRow("4 Mbit/s, 256 KB queue, 1 MiB") << 4000 << 256 * 1024 << (1 << 20);
        QTest::newRow("20 Mbit/s, 64 KB queue, 2 MiB") << 20000 << 64 * 1024 << (2 << 20);
    }
    void fileOverShapedUplinkWithoutRepeatStorm() {
        QFETCH(int, kbit);
        QFETCH(int, queueBytes);
        QFETCH(int, fileBytes);
        QVERIFY2(net_.shapeDirect(kbit, queueBytes), qPrintable(net_.error()));
        P2PTestPeer a, b;
        QVERIFY(start(a, net_.a()));
        QVERIFY(start(b, net_.b()));
        Link link{a, b};
        QVERIFY(link.waitFor(
            [&] { return a.state() == P2PState::Connected && b.state() == P2PState::Connected; }));
        QVERIFY(a.t.activePathString().startsWith(QLatin1String(NetnsFixture::kDirectB)));
        QByteArray file(fileBytes, '\0');
        std::mt19937 gen{std::uint32_t(fileBytes)};
        for (auto& c : file)
            c = char(gen());
        QByteArray written(fileBytes, '\0');
        QVERIFY(b.t.recvFile(
            quint64(fileBytes),
            [&](std::uint64_t off, const std::uint8_t* d, std::size_t n) {
                std::memcpy(written.data() + off, d, n);
            },
            nullptr, nullptr));
        const qint64 before = net_.shapedBytesSent();
        QVERIFY(before >= 0);
        std::atomic<int> done{0};
        std::atomic<bool> ok{false};
        QVERIFY(a.t.sendFile(
            quint64(fileBytes),
            [&](std::uint64_t off, std::uint8_t* buf, std::size_t n) {
                std::memcpy(buf, file.constData() + off, n);
                return n;
            },
            nullptr,
            [&](bool o) {
                ok = o;
                ++done;
            }));
        // Only so that a stalled transfer ends the test.
        QVERIFY(link.waitFor([&] { return done.load() > 0; }, 300000));
        QCOMPARE(done.load(), 1);
        QVERIFY(ok.load());
        QVERIFY(written == file);
        const qint64 wire = net_.shapedBytesSent() - before;
        qInfo("%.2fx the file on the link", double(wire) / fileBytes);
        QVERIFY2(
            wire <= fileBytes + fileBytes / 2,
            qPrintable(
                QStringLiteral("%1 bytes on the link for a file of %2").arg(wire).arg(fileBytes)));
    }

private:
    // Gives b's end of the direct link the address `to` in place of its current one.
    bool moveDirectB(const QString& to) {
        if (to == directB_)
            return true;
        const auto L = [](const char* s) { return QString::fromLatin1(s); };
        if (!net_.ip(
                {L("-n"), net_.b(), L("addr"), L("del"), directB_ + L("/24"), L("dev"), L("ba")}) ||
            !net_.ip({L("-n"), net_.b(), L("addr"), L("add"), to + L("/24"), L("dev"), L("ba")}))
            return false;
        directB_ = to;
        return true;
    }

    // Gives namespace `ns` name servers at the addresses resolv.conf names that
    // swallow every query, so each look-up there runs into its time-out.
    bool swallowNameQueries(const QString& ns, std::vector<std::unique_ptr<RawUdp>>* sinks) {
        // The peers' namespaces keep their loopback down; the servers live there.
        if (!net_.ip({QStringLiteral("-n"), ns, QStringLiteral("link"), QStringLiteral("set"),
                      QStringLiteral("lo"), QStringLiteral("up")}))
            return false;
        for (const QString& s : nameServers()) {
            if (!s.startsWith(QLatin1String("127."))) {
                if (!net_.ip({QStringLiteral("-n"), ns, QStringLiteral("addr"),
                              QStringLiteral("add"), s + QStringLiteral("/32"),
                              QStringLiteral("dev"), QStringLiteral("lo")}))
                    return false;
                borrowed_.append({ns, s});
            }
            if (!net_.runIn(ns, [&] { sinks->push_back(std::make_unique<RawUdp>(s, 53)); }) ||
                !sinks->back()->ok())
                return false;
        }
        return true;
    }

    static std::vector<P2PTransport::StunServer> hangingStunNames() {
        return {{QStringLiteral("stun-a.vexora-test.invalid"), 3478},
                {QStringLiteral("stun-b.vexora-test.invalid"), 19302}};
    }

    bool start(P2PTestPeer& p, const QString& ns) {
        bool ok = false;
        return net_.runIn(ns, [&] { ok = p.t.start(false); }) && ok;
    }

    NetnsFixture net_;
    QString twin_;                             // the two-address host, made when first needed
    QList<QPair<QString, QString>> borrowed_;  // name server addresses given to a namespace
    QString directB_ = QString::fromLatin1(NetnsFixture::kDirectB);
    vexora::test::TestServerFixture server_;
    vexora::test::StunServerFixture stun_;
};

VEXORA_TEST_MAIN(P2PTransportNetnsTest)
#include "tst_P2PTransportNetns.moc"
