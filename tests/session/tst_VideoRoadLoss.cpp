// Lost video between session peers: a keyframe that the relay drops, a frame
// lost right after a keyframe the host granted, and random datagram loss on
// the direct link. The viewer logs the gap, asks for a keyframe (request id 1,
// over the link as packet type 11 and as "nack"), the host answers with one,
// and the picture comes back matching the host.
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
// The host's window between keyframes granted on request, and the viewer's
// retry of a request that brought no keyframe.
constexpr qint64 kWindowMs = 800;
constexpr qint64 kViewerRetryMs = 1500;
// Between two datagrams the relay notes, the host's gap can look this much
// shorter (the relay read the first one late).
constexpr qint64 kRelayNoteSlackMs = 50;

QSize hostSize() {
    return QSize(VideoRoadFixture::kWidth, VideoRoadFixture::kHeight);
}

// The ids of the "nack" signals that `from` sent for a loss, in order. An
// empty one asks for the first picture while none was decoded yet (a slow
// start under load), before any loss.
QList<qint64> nackIds(TestServerFixture& server, const QString& from) {
    QList<qint64> ids;
    for (const QJsonObject& m : serverReceived(server, from, "signal")) {
        const qint64 id = m.value("payload").toObject().value("id").toInteger();
        if (m.value("kind").toString() == "nack" && id != 0)
            ids << id;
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
    void initTestCase() { VEXORA_SET_UP_OR_SKIP(f_); }
    void cleanupTestCase() { f_.tearDown(); }
    void init() {
        QVERIFY(f_.peers().beforeCase());
        QVERIFY(f_.peers().server().setRelayDrops({}));
        QVERIFY(f_.peers().server().controlPost("/test/ws/clear").value("ok").toBool());
    }
    void cleanup() {
        f_.peers().afterCase();
        f_.peers().server().setRelayDrops({});
        f_.peers().server().controlPost(QStringLiteral("/test/relay/impair"), {});
        f_.peers().net().setUdpLoss(f_.peers().net().a(), 0);
        f_.peers().net().nft(f_.peers().net().b(), QStringLiteral("delete table inet vxkeyreq"));
    }
    void keyframeDroppedByTheRelay();
    void lossRightAfterAGrantedKeyframe();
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
            if (m.value("kind").toString() == "nack" &&
                m.value("payload").toObject().value("id").toInteger() != 0)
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

// Over the UDP relay at 40±10 ms each way: the next keyframe is lost whole,
// the viewer asks, the host grants one at once, and the frame right after that
// one is lost too. The viewer's request for it falls inside the host's window:
// it is kept, and the window's end brings a keyframe without the viewer's
// retry, so the picture stops for about the window plus a round trip (the
// relay notes when each keyframe and request passed).
void TestVideoRoadLoss::lossRightAfterAGrantedKeyframe() {
    TestServerFixture& server = f_.peers().server();
    QVERIFY(f_.peers().net().blockDirect(true));
    std::unique_ptr<SessionPeerProcess> agent, ctl;
    // The ticker changes the picture on every capture.
    QVERIFY2(f_.startSession(knownImage(15, hostSize()), true, &agent, &ctl),
             qPrintable(f_.error()));
    const QRect ticker = VideoRoadFixture::tickerRect();
    QVERIFY(f_.waitPicture(*ctl, f_.xwd(), kPeerWaitMs, ticker) >= kMatchDb);
    auto relayed = [](const QJsonObject& s) {
        return VideoRoadFixture::onPath(QStringLiteral("udp-relay"), s);
    };
    QVERIFY(relayed(ctl->waitState(relayed, kPeerWaitMs)));
    QVERIFY(server.controlPost("/test/relay/impair", {{"delay_ms", 30}, {"jitter_ms", 20}})
                .value("ok")
                .toBool());
    QVERIFY(server.setRelayDrops(QJsonArray{QJsonObject{{"type", 2}, {"keyframe", 1}},
                                            QJsonObject{{"type", 2}, {"after_keyframe", 2}}}));
    auto drop = [&] { return server.controlGet("/test/relay/stats").value("drop").toObject(); };
    QVERIFY(QTest::qWaitFor([&] { return drop().value("keyframes").toInt() >= 3; }, kPeerWaitMs));
    QVERIFY2(f_.waitPicture(*ctl, f_.xwd(), kPeerWaitMs, ticker) >= kMatchDb,
             "the picture did not come back");
    const QJsonObject d = drop();
    QList<qint64> keys, requests;
    for (const QJsonValue& v : d.value("keyframe_ms").toArray())
        keys << v.toInteger();
    for (const QJsonValue& v : d.value("request_ms").toArray())
        requests << v.toInteger();
    qInfo() << "keyframes at" << keys << "requests at" << requests << "(relay ms)";
    QVERIFY(d.value("dropped").toInt() > 0);
    auto between = [&](qint64 from, qint64 to) {
        QList<qint64> out;
        for (const qint64 r : std::as_const(requests)) {
            if (r > from && r < to)
                out << r;
        }
        return out;
    };
    // The lost keyframe was asked for and answered at once.
    QVERIFY(!between(keys[0], keys[1]).isEmpty());
    // The frame lost after that keyframe was asked for inside the window, and
    // no retry came before the next keyframe.
    const QList<qint64> kept = between(keys[1], keys[2]);
    QVERIFY(!kept.isEmpty());
    QVERIFY2(kept.first() - keys[1] < kWindowMs,
             qPrintable(QStringLiteral("the request came %1 ms after the keyframe")
                            .arg(kept.first() - keys[1])));
    QVERIFY2(kept.last() - kept.first() < kViewerRetryMs - 200,
             "the viewer had to repeat its request");
    // Back within about the window and a round trip; a dropped request waits
    // for the viewer's retry, kViewerRetryMs after the loss.
    const qint64 stopMs = keys[2] - keys[1];
    qInfo("keyframe to keyframe around the loss: %lld ms", stopMs);
    QVERIFY2(stopMs < kWindowMs + 500, qPrintable(QString::number(stopMs)));
    QVERIFY(keys[2] - kept.first() < kViewerRetryMs);
    // Keyframes granted on request never closer together than the window.
    for (int i = 2; i < keys.size(); ++i)
        QVERIFY2(keys[i] - keys[i - 1] >= kWindowMs - kRelayNoteSlackMs,
                 qPrintable(QString::number(keys[i] - keys[i - 1])));
    QVERIFY(agent->logged(QStringLiteral("窗口结束补发关键帧")));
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
