// The host's adaptive bitrate between session peers in network namespaces: on
// the direct link, random datagram loss lowers the published rate (limited while
// the viewer's keyframe requests keep the redundancy raised) and the encoder
// follows, and the rate climbs back once the loss ends; with no datagram
// getting through, the relay's round trip takes over and a backlog on the
// host's signalling connection (held to a trickle) lowers the rate until it
// drains; a spell on the relay after a long one on the direct link adapts to
// the relay's round trip of now, not to the age of its last answer.
#include "core/p2p/P2PState.h"
#include "tests/session/fixtures/TestPicture.h"
#include "tests/session/fixtures/VideoRoadFixture.h"
#include "tests/support/DesktopFixture.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <algorithm>
#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr double kMatchDb = 30.0;
constexpr int kAdaptWaitMs = 120000;
// Below the lowest rate that the round trip alone gives (1,000 kbit/s) and
// above the highest that the relay backlog's mildest cut leaves (800).
constexpr int kBelowRoundTripFloor = 900;

QSize hostSize() {
    return QSize(VideoRoadFixture::kWidth, VideoRoadFixture::kHeight);
}

struct RateLine {
    int kbps = 0;
    QString line;
};

// The round trip (ms) that a rate line shows.
int lineRoundTrip(const QString& line) {
    static const QRegularExpression re(QStringLiteral("\\(RTT (\\d+)ms"));
    const QRegularExpressionMatch m = re.match(line);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// The host's "📶 自适应 → N Kbps" lines from event `from` on.
QList<RateLine> rateLines(SessionPeerProcess& agent, int from = 0) {
    static const QRegularExpression re(QStringLiteral("📶 自适应 → (\\d+) Kbps"));
    QList<RateLine> out;
    const QList<QJsonObject> events = agent.events();
    for (int i = from; i < events.size(); ++i) {
        const QJsonObject& e = events.at(i);
        if (e.value("ev").toString() != QLatin1String("log"))
            continue;
        const QString line = e.value("line").toString();
        const QRegularExpressionMatch m = re.match(line);
        if (m.hasMatch())
            out << RateLine{m.captured(1).toInt(), line};
    }
    return out;
}

int lastRate(SessionPeerProcess& agent, int from = 0) {
    const QList<RateLine> lines = rateLines(agent, from);
    return lines.isEmpty() ? 0 : lines.last().kbps;
}

int lowestRate(SessionPeerProcess& agent, int from) {
    int low = 0;
    for (const RateLine& r : rateLines(agent, from))
        low = low == 0 ? r.kbps : std::min(low, r.kbps);
    return low;
}

// Every rate line so far, for the log of a failed case.
void showRates(SessionPeerProcess& agent) {
    for (const RateLine& r : rateLines(agent))
        qInfo("%s", qPrintable(r.line));
}

int logCount(SessionPeerProcess& p, const QString& part) {
    int n = 0;
    for (const QJsonObject& e : p.eventsNamed(QStringLiteral("log")))
        n += e.value("line").toString().contains(part) ? 1 : 0;
    return n;
}

bool onDirectLink(const QJsonObject& state) {
    return peerWindow(state).value("p2p").toInt() == int(P2PState::Connected) &&
           !peerWindow(state).value("relay").toBool();
}

// One nft command in the test's own namespace, the hub, where the server runs.
bool hubNft(const QString& command) {
    return QProcess::execute(QStringLiteral("nft"),
                             command.split(QLatin1Char(' '), Qt::SkipEmptyParts)) == 0;
}

// Sets one sysctl in namespace `ns`.
bool nsSysctl(NetnsFixture& net, const QString& ns, const QString& setting) {
    return net.ip({"netns", "exec", ns, "sysctl", "-q", "-w", setting});
}

}  // namespace

class TestSessionAdaptation : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        VEXORA_SET_UP_OR_SKIP(f_);
    }
    void cleanupTestCase() { f_.tearDown(); }
    void init() { QVERIFY(f_.peers().beforeCase()); }
    void cleanup() {
        if (QTest::currentTestFailed() && agent_)
            showRates(*agent_);
        agent_.reset();
        ctl_.reset();
        NetnsFixture& net = f_.peers().net();
        f_.peers().afterCase();
        net.setUdpLoss(net.a(), 0);
        net.setUdpLoss(net.b(), 0);
        hubNft(QStringLiteral("delete table inet vxtcploss"));
        nsSysctl(net, net.b(), QStringLiteral("net.ipv4.tcp_wmem=4096 16384 4194304"));
    }
    void directLinkLossLowersTheRate();
    void relayBacklogLowersTheRate();
    void directPathBlockKeepsTheRelayRoundTripShort();

private:
    // A session whose ticker keeps every frame changing (so the encoder runs at
    // the target) on the direct link. The round trip inside the machine is
    // short: past the ramp the rate sits near the top (40,000 kbit/s).
    void startOnTheDirectLink(int picture) {
        QVERIFY2(f_.startSession(knownImage(picture, hostSize()), true, &agent_, &ctl_),
                 qPrintable(f_.error()));
        QVERIFY(f_.waitPicture(*ctl_, f_.xwd(), kPeerWaitMs, VideoRoadFixture::tickerRect()) >=
                kMatchDb);
        QVERIFY(onDirectLink(ctl_->waitState(onDirectLink, kPeerWaitMs)));
        QVERIFY(agent_->waitFor([&] { return lastRate(*agent_) >= 36000; }, kAdaptWaitMs));
    }
    int hostStat(SessionPeerProcess& agent, const char* name) {
        return f_.stats(agent).value(QLatin1String(name)).toInt();
    }
    VideoRoadFixture f_;
    // The case's peers; the host's rate lines go to the log when a case fails.
    std::unique_ptr<SessionPeerProcess> agent_;
    std::unique_ptr<SessionPeerProcess> ctl_;
};

void TestSessionAdaptation::directLinkLossLowersTheRate() {
    NetnsFixture& net = f_.peers().net();
    std::unique_ptr<SessionPeerProcess>& agent = agent_;
    startOnTheDirectLink(21);
    if (QTest::currentTestFailed())
        return;
    const int before = lastRate(*agent);
    QVERIFY(agent->waitFor([&] { return hostStat(*agent, "applied_kbps") >= before / 2; },
                           kAdaptWaitMs));
    QVERIFY(!rateLines(*agent).last().line.contains(QStringLiteral(", WS中转")));

    const int lossFrom = agent->eventCount();
    QVERIFY(net.setUdpLoss(net.a(), 50));
    QVERIFY(agent->waitFor(
        [&] {
            const QList<RateLine> lines = rateLines(*agent, lossFrom);
            return std::any_of(lines.begin(), lines.end(), [&](const RateLine& r) {
                return r.kbps < before * 8 / 10 && r.line.contains(QStringLiteral(", 限速"));
            });
        },
        kAdaptWaitMs));
    const int low = lowestRate(*agent, lossFrom);
    int applied = 0;
    QVERIFY(agent->waitFor(
        [&] {
            applied = hostStat(*agent, "applied_kbps");
            return applied > 0 && applied < before * 8 / 10;
        },
        kAdaptWaitMs));
    qInfo("direct link: %d kbit/s before the loss, %d at the lowest, the encoder at %d", before,
          low, applied);

    const int liftFrom = agent->eventCount();
    QVERIFY(net.setUdpLoss(net.a(), 0));
    // The raised redundancy lasts 30 s after the last request, then the rate
    // climbs back by half the lost ground at least, the encoder too.
    const int regained = low + (before - low) / 2;
    QVERIFY(agent->waitFor([&] { return lastRate(*agent, liftFrom) >= regained; }, kAdaptWaitMs));
    qInfo("after the loss: back to %d kbit/s", lastRate(*agent, liftFrom));
    QVERIFY(
        agent->waitFor([&] { return hostStat(*agent, "applied_kbps") >= regained; }, kAdaptWaitMs));
}

void TestSessionAdaptation::relayBacklogLowersTheRate() {
    NetnsFixture& net = f_.peers().net();
    // No datagram gets through: video and the round trip go through signalling.
    QVERIFY(net.setUdpLoss(net.a(), 1000) && net.setUdpLoss(net.b(), 1000));
    // A small send buffer, so a slow connection backs up where the host measures it.
    QVERIFY(nsSysctl(net, net.b(), QStringLiteral("net.ipv4.tcp_wmem=4096 16384 65536")));
    std::unique_ptr<SessionPeerProcess>& agent = agent_;
    std::unique_ptr<SessionPeerProcess>& ctl = ctl_;
    QVERIFY2(f_.startSession(knownImage(22, hostSize()), true, &agent, &ctl),
             qPrintable(f_.error()));
    QVERIFY(f_.waitPicture(*ctl, f_.xwd(), kPeerWaitMs, VideoRoadFixture::tickerRect()) >=
            kMatchDb);
    const QString probe = QStringLiteral("📶 中转链路 RTT 探测生效");
    QVERIFY(agent->waitFor([&] { return logCount(*agent, probe) == 1; }, kAdaptWaitMs));
    // On a loaded machine the relay's round trip alone can hold the rate at its
    // floor, so the case compares with whatever the host settled on, not with a
    // figure; the backlog's cut shows below the floor as well. Settled: the 5 s
    // start-up ramp, which begins 2 s before the first published rate, is over.
    QVERIFY(agent->waitFor([&] { return lastRate(*agent) > 0; }, kAdaptWaitMs));
    QElapsedTimer sinceFirstRate;
    sinceFirstRate.start();
    QVERIFY(agent->waitFor([&] { return sinceFirstRate.elapsed() > 4000; }, kAdaptWaitMs));
    const int before = lastRate(*agent);
    for (const RateLine& r : rateLines(*agent))
        QVERIFY2(r.line.contains(QStringLiteral(", WS中转")), qPrintable(r.line));

    // The TCP segments that the host sends to the server held to 4 kB/s (the
    // rest dropped where the server's namespace receives them) while the host
    // shows a new picture of noise every second: whatever rate a loaded machine
    // has left the host at, its video outruns the connection and the backlog
    // grows. The round trip alone never takes the rate below 1,000 kbit/s (the
    // curve's floor at the balanced preference), however late the probe's
    // answers are; only the backlog's cut (a fifth or nearly half) goes below.
    const int lossFrom = agent->eventCount();
    qint64 backlog = 0;
    QVERIFY(hubNft(QStringLiteral("add table inet vxtcploss")));
    QVERIFY(hubNft(
        QStringLiteral("add chain inet vxtcploss in { type filter hook input priority 0 ; }")));
    QVERIFY(hubNft(QStringLiteral("add rule inet vxtcploss in ip saddr %1 meta l4proto tcp limit "
                                  "rate over 4 kbytes/second drop")
                       .arg(QLatin1String(NetnsFixture::kB))));
    auto lowered = [&] {
        backlog = std::max(backlog, agent->state().value("sig_backlog").toInteger());
        const int low = lowestRate(*agent, lossFrom);
        return backlog > 98304 && low > 0 && low < kBelowRoundTripFloor;
    };
    const QImage noise[2] = {noisePicture(hostSize(), 1), noisePicture(hostSize(), 2)};
    QElapsedTimer sinceLoss;
    sinceLoss.start();
    for (int i = 0; !lowered() && sinceLoss.elapsed() < kAdaptWaitMs; ++i) {
        QVERIFY2(f_.paint(*agent, noise[i % 2], true), qPrintable(f_.error()));
        agent->waitFor(lowered, 1000);
    }
    QVERIFY(lowered());
    const int low = lowestRate(*agent, lossFrom);
    qInfo("relay: %d kbit/s before the loss, %d at the lowest; backlog seen up to %lld bytes",
          before, low, backlog);

    const int liftFrom = agent->eventCount();
    QVERIFY(hubNft(QStringLiteral("delete table inet vxtcploss")));
    // Once the backlog drains the cut ends, and the rate climbs back above
    // anything the cut leaves, whatever round trip a loaded machine measures.
    QVERIFY(agent->waitFor(
        [&] {
            return agent->state().value("sig_backlog").toInteger() < 98304 &&
                   lastRate(*agent, liftFrom) >= kBelowRoundTripFloor;
        },
        kAdaptWaitMs));
    qInfo("after the loss: back to %d kbit/s", lastRate(*agent, liftFrom));
    QCOMPARE(logCount(*agent, probe), 1);
    for (const RateLine& r : rateLines(*agent, liftFrom))
        QVERIFY2(r.line.contains(QStringLiteral(", WS中转")), qPrintable(r.line));
}

// The direct link carries the session for a while, then no datagram gets
// through for 20 s and the video goes through signalling. The relay's probe
// answered last at the session's start; that old answer is no round trip of
// the relay now, so the rate follows the relay's real round trip, and climbs
// back once the direct link returns. How soon is printed, not asserted: the
// viewer's keyframe requests around the switch raise the direct link's
// redundancy for 30 s after the last, which limits the rate meanwhile.
void TestSessionAdaptation::directPathBlockKeepsTheRelayRoundTripShort() {
    NetnsFixture& net = f_.peers().net();
    std::unique_ptr<SessionPeerProcess>& agent = agent_;
    QElapsedTimer sinceStart;
    sinceStart.start();
    startOnTheDirectLink(23);
    if (QTest::currentTestFailed())
        return;
    // Long enough on the direct link that the last relay answer is a minute old.
    QVERIFY(agent->waitFor([&] { return sinceStart.elapsed() > 60000; }, kAdaptWaitMs));
    const int before = lastRate(*agent);

    const int blockFrom = agent->eventCount();
    QVERIFY(net.setUdpLoss(net.a(), 1000) && net.setUdpLoss(net.b(), 1000));
    QVERIFY(agent->waitFor(
        [&] {
            const QList<RateLine> lines = rateLines(*agent, blockFrom);
            return std::any_of(lines.begin(), lines.end(), [](const RateLine& r) {
                return r.line.contains(QStringLiteral(", WS中转"));
            });
        },
        kAdaptWaitMs));
    QTest::qWait(20000);
    const int liftFrom = agent->eventCount();
    QVERIFY(net.setUdpLoss(net.a(), 0) && net.setUdpLoss(net.b(), 0));
    QVERIFY(onDirectLink(agent->waitState(onDirectLink, kPeerWaitMs)));
    QElapsedTimer sinceReturn;
    sinceReturn.start();
    const int regained = before * 8 / 10;
    QVERIFY(agent->waitFor([&] { return lastRate(*agent, liftFrom) >= regained; }, kAdaptWaitMs));
    const qint64 back = sinceReturn.elapsed();

    int longest = 0, relayLines = 0;
    for (const RateLine& r : rateLines(*agent, blockFrom)) {
        if (!r.line.contains(QStringLiteral(", WS中转")))
            continue;
        ++relayLines;
        longest = std::max(longest, lineRoundTrip(r.line));
        QVERIFY2(lineRoundTrip(r.line) >= 0, qPrintable(r.line));
    }
    qInfo(
        "%d kbit/s before the block; %d relay rate lines, longest round trip %d ms; back to "
        "%d kbit/s %lld ms after the direct link returned",
        before, relayLines, longest, lastRate(*agent, liftFrom), back);
    QVERIFY2(longest < 10000, qPrintable(QString::number(longest)));
}

VEXORA_TEST_DESKTOP_MAIN(TestSessionAdaptation)
#include "tst_SessionAdaptation.moc"
