// Lost video between session peers: a keyframe that the relay drops, and
// random datagram loss on the direct link. The viewer logs the gap, asks for
// a keyframe (request id 1, over the link as packet type 11 and as "nack"),
// the host answers with one, and the picture comes back matching the host.
#include "core/p2p/P2PState.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/session/fixtures/VideoRoadFixture.h"
#include "tests/support/DesktopFixture.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr double kMatchDb = 30.0;
constexpr int kKeyframeRequest = 11;

QSize hostSize() {
    return QSize(VideoRoadFixture::kWidth, VideoRoadFixture::kHeight);
}

// The ids of the "nack" signals that `from` sent, in order.
QList<qint64> nackIds(TestServerFixture& server, const QString& from) {
    QList<qint64> ids;
    for (const QJsonObject& m : serverReceived(server, from, "signal")) {
        if (m.value("kind").toString() == "nack")
            ids << m.value("payload").toObject().value("id").toInteger();
    }
    return ids;
}

// Counts the datagrams of the system's format with packet type 11 that
// namespace `ns` receives (magic "ZAVA" at the start of the UDP payload, the
// type in its byte 5).
bool countKeyframeRequests(NetnsFixture& net, const QString& ns) {
    return net.nft(ns, QStringLiteral("add table inet vxkeyreq")) &&
           net.nft(ns, QStringLiteral(
                           "add chain inet vxkeyreq in { type filter hook input priority 0 ; }")) &&
           net.nft(ns, QStringLiteral("add rule inet vxkeyreq in meta l4proto udp @th,64,32 "
                                      "0x5a415641 @th,104,8 11 counter"));
}

qint64 keyframeRequestsSeen(const QString& ns) {
    QProcess p;
    p.start(QStringLiteral("ip"),
            {"netns", "exec", ns, "nft", "list", "chain", "inet", "vxkeyreq", "in"});
    p.waitForFinished(30000);
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("counter packets (\\d+)"))
                                          .match(QString::fromLatin1(p.readAllStandardOutput()));
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

bool loggedGap(SessionPeerProcess& ctl) {
    return ctl.logged(QStringLiteral("🧩 视频帧跳号 #"));
}

}  // namespace

class TestVideoRoadLoss : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        VEXORA_SET_UP_OR_SKIP(f_);
    }
    void cleanupTestCase() { f_.tearDown(); }
    void init() {
        QVERIFY(f_.peers().beforeCase());
        QVERIFY(f_.peers().server().setRelayDrops({}));
        QVERIFY(f_.peers().server().controlPost("/test/ws/clear").value("ok").toBool());
    }
    void cleanup() {
        f_.peers().afterCase();
        f_.peers().server().setRelayDrops({});
        f_.peers().net().setUdpLoss(f_.peers().net().a(), 0);
        f_.peers().net().nft(f_.peers().net().b(), QStringLiteral("delete table inet vxkeyreq"));
    }
    void keyframeDroppedByTheRelay();
    void randomLossOnTheDirectLink();

private:
    void checkRecovery(SessionPeerProcess& agent, SessionPeerProcess& ctl, int variant);
    VideoRoadFixture f_;
};

// After the loss: the first request was id 1, and a fresh picture on the host
// reaches the viewer.
void TestVideoRoadLoss::checkRecovery(SessionPeerProcess& agent, SessionPeerProcess& ctl,
                                      int variant) {
    TestServerFixture& server = f_.peers().server();
    QVERIFY(QTest::qWaitFor([&] { return !nackIds(server, ctl.id()).isEmpty(); }, kPeerWaitMs));
    QCOMPARE(nackIds(server, ctl.id()).first(), 1);
    const QJsonObject nack = [&] {
        for (const QJsonObject& m : serverReceived(server, ctl.id(), "signal")) {
            if (m.value("kind").toString() == "nack")
                return m;
        }
        return QJsonObject();
    }();
    QCOMPARE(nack.value("to").toString(), agent.id());
    QCOMPARE(nack.value("call_id").toString(), ctl.state().value("call").toString());
    QVERIFY2(f_.paint(agent, knownImage(variant, hostSize())), qPrintable(f_.error()));
    const double db = f_.waitPicture(ctl, f_.xwd(), kPeerWaitMs);
    qInfo("picture after the loss: %.1f dB", db);
    QVERIFY2(db >= kMatchDb, qPrintable(QString::number(db)));
}

void TestVideoRoadLoss::keyframeDroppedByTheRelay() {
    TestServerFixture& server = f_.peers().server();
    QVERIFY(f_.peers().net().blockDirect(true));
    // The relay loses the second keyframe it carries, every fragment of it.
    QVERIFY(server.setRelayDrops(QJsonArray{QJsonObject{{"type", 2}, {"keyframe", 2}}}));
    std::unique_ptr<SessionPeerProcess> agent, ctl;
    QVERIFY2(f_.startSession(knownImage(11, hostSize()), false, &agent, &ctl),
             qPrintable(f_.error()));
    QVERIFY(f_.waitPicture(*ctl, f_.xwd(), kPeerWaitMs) >= kMatchDb);
    auto dropStats = [&] {
        return server.controlGet("/test/relay/stats").value("drop").toObject();
    };
    QVERIFY(QTest::qWaitFor([&] { return dropStats().value("dropped").toInt() > 0; }, kPeerWaitMs));
    QVERIFY(ctl->waitFor([&] { return loggedGap(*ctl); }, kPeerWaitMs));
    checkRecovery(*agent, *ctl, 12);
    QVERIFY(!QTest::currentTestFailed());
    // The request also went over the link, through the relay; a keyframe followed.
    QVERIFY(server.relayTypeCount(kKeyframeRequest) > 0);
    QVERIFY(dropStats().value("keyframes").toInt() >= 3);
    QVERIFY(peerWindow(ctl->state()).value("relay").toBool());
    f_.peers().keep(std::move(agent));
    f_.peers().keep(std::move(ctl));
}

void TestVideoRoadLoss::randomLossOnTheDirectLink() {
    NetnsFixture& net = f_.peers().net();
    std::unique_ptr<SessionPeerProcess> agent, ctl;
    // A changing corner keeps frames coming, so that losses hit some of them.
    QVERIFY2(f_.startSession(knownImage(13, hostSize()), true, &agent, &ctl),
             qPrintable(f_.error()));
    const QRect ticker = VideoRoadFixture::tickerRect();
    QVERIFY(f_.waitPicture(*ctl, f_.xwd(), kPeerWaitMs, ticker) >= kMatchDb);
    auto direct = [](const QJsonObject& s) {
        return peerWindow(s).value("p2p").toInt() == int(P2PState::Connected) &&
               !peerWindow(s).value("relay").toBool();
    };
    QVERIFY(direct(ctl->waitState(direct, kPeerWaitMs)));
    QVERIFY(countKeyframeRequests(net, net.b()));
    QCOMPARE(keyframeRequestsSeen(net.b()), 0);
    QVERIFY(net.setUdpLoss(net.a(), 50));
    QVERIFY(ctl->waitFor([&] { return loggedGap(*ctl); }, kPeerWaitMs));
    checkRecovery(*agent, *ctl, 14);
    QVERIFY(!QTest::currentTestFailed());
    // The request went over the direct link too, to the host's namespace (a
    // request lost to the same loss is asked again at the next gap).
    QTRY_VERIFY_WITH_TIMEOUT(keyframeRequestsSeen(net.b()) > 0, kPeerWaitMs);
    f_.peers().keep(std::move(agent));
    f_.peers().keep(std::move(ctl));
}

VEXORA_TEST_DESKTOP_MAIN(TestVideoRoadLoss)
#include "tst_VideoRoadLoss.moc"
