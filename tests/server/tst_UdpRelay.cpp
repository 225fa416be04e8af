#include "core/p2p/P2PWire.h"
#include "tests/support/TestMain.h"
#include "tests/support/TestServerFixture.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QTest>
#include <QUdpSocket>

#include <memory>

using namespace vexora;

namespace {

constexpr int kWait = 30000;

// A datagram of the system's format with the given header fields and a payload.
QByteArray datagram(int type, quint32 id, int index, const QByteArray& payload = "p") {
    QByteArray d(kP2PHeaderSize, '\0');
    std::copy(kP2PMagic, kP2PMagic + 4, d.begin());
    d[kP2PVersionOffset] = char(kP2PVersion);
    d[kP2PTypeOffset] = char(type);
    for (int i = 0; i < 4; ++i)
        d[kP2PIdOffset + i] = char(id >> (24 - 8 * i));
    d[kP2PIndexOffset] = char(index >> 8);
    d[kP2PIndexOffset + 1] = char(index);
    d[13] = 100;  // count
    d[kP2PPayloadLengthOffset + 1] = char(payload.size());
    return d + payload;
}

QByteArray relayHello(const QByteArray& token) {
    QByteArray d(kP2PHeaderSize, '\0');
    std::copy(kP2PMagic, kP2PMagic + 4, d.begin());
    d[kP2PVersionOffset] = char(kP2PVersion);
    d[kP2PTypeOffset] = char(kP2PTypeRelayHello);
    d[12] = 0;
    d[13] = 1;  // count 1
    d[kP2PPayloadLengthOffset] = char(token.size() >> 8);
    d[kP2PPayloadLengthOffset + 1] = char(token.size() & 0xFF);
    return d + token;
}

// One UDP endpoint on loopback that keeps what it receives, with arrival times.
struct Peer {
    Peer() {
        sock.bind(QHostAddress::LocalHost, 0);
        QObject::connect(&sock, &QUdpSocket::readyRead, [this] {
            while (sock.hasPendingDatagrams()) {
                got << sock.receiveDatagram().data();
                at << clock.elapsed();
            }
        });
        clock.start();
    }
    QUdpSocket sock;
    QList<QByteArray> got;
    QList<qint64> at;
    QElapsedTimer clock;
};

// A video media frame (kind 2, 128x72) around the access unit in hex.
QByteArray videoFrame(const char* accessUnitHex) {
    return QByteArray::fromHex("028000000048000000") + QByteArray::fromHex(accessUnitHex);
}

}  // namespace

// The test server's UDP relay, driven through real sockets on loopback.
class UdpRelayTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void pairedPeersExchangeUnchanged();
    void unissuedTokenIsNotRelayed();
    void lossDropsTheConfiguredShare();
    void delayHoldsEveryDatagram();
    void reorderLetsLaterDatagramsOvertake();
    void dropRulesLoseChosenDatagrams();
    void keyframeRuleLosesOneWholeKeyframe();
    void afterKeyframeRuleLosesTheNextVideoMessage();
    void twinRuleLosesTheFirstOfEachPair();
    void malformedDropRulesRefused();

private:
    // Two peers paired through a fresh token.
    void pair(Peer& a, Peer& b);
    void send(Peer& from, const QByteArray& d) {
        from.sock.writeDatagram(d, QHostAddress::LocalHost, server_.relayPort());
    }
    QJsonObject stats() { return server_.controlGet("/test/relay/stats"); }

    test::TestServerFixture server_;
};

void UdpRelayTest::initTestCase() {
    QVERIFY2(server_.start(), qPrintable(server_.error()));
}

void UdpRelayTest::init() {
    server_.controlPost("/test/relay/impair", {});
    QVERIFY(server_.setRelayDrops({}));
}

void UdpRelayTest::pair(Peer& a, Peer& b) {
    const QByteArray token = server_.relayToken();
    QVERIFY(!token.isEmpty());
    const int hellos = stats().value("hellos").toInt();
    send(a, relayHello(token));
    send(b, relayHello(token));
    QTRY_COMPARE_WITH_TIMEOUT(stats().value("hellos").toInt(), hellos + 2, kWait);
}

void UdpRelayTest::pairedPeersExchangeUnchanged() {
    Peer a, b;
    pair(a, b);
    QList<QByteArray> sent;
    for (int i = 0; i < 50; ++i) {
        QByteArray d(1 + QRandomGenerator::global()->bounded(1400), Qt::Uninitialized);
        for (char& c : d)
            c = char(QRandomGenerator::global()->bounded(256));
        sent << d;
    }
    // A datagram of the system's own format passes unchanged as well.
    sent << QByteArray("ZAVA\x01\x00\x00\x00\x00\x07\x00\x00\x00\x01\x00\x04\x00\x00\x00\x07", 20);
    for (const QByteArray& d : sent)
        send(a, d);
    QTRY_COMPARE_WITH_TIMEOUT(b.got.size(), sent.size(), kWait);
    QCOMPARE(b.got, sent);  // the hellos were not passed on
    QCOMPARE(a.got.size(), 0);

    send(b, "back");
    QTRY_COMPARE_WITH_TIMEOUT(a.got.size(), 1, kWait);
    QCOMPARE(a.got.first(), QByteArray("back"));
}

void UdpRelayTest::unissuedTokenIsNotRelayed() {
    Peer a, b;
    const int hellos = stats().value("hellos").toInt();
    send(a, relayHello("made-up-token"));
    send(b, relayHello("made-up-token"));
    QTRY_COMPARE_WITH_TIMEOUT(stats().value("hellos").toInt(), hellos + 2, kWait);
    const int unpaired = stats().value("unpaired").toInt();
    send(a, "data");
    QTRY_COMPARE_WITH_TIMEOUT(stats().value("unpaired").toInt(), unpaired + 1, kWait);
    // The relay handles datagrams in order: once a marker sent to b through a real
    // pair arrives, anything the relay passed on from a would have arrived first.
    Peer c;
    pair(b, c);
    send(c, "marker");
    QTRY_VERIFY_WITH_TIMEOUT(!b.got.isEmpty(), kWait);
    QCOMPARE(b.got, QList<QByteArray>{"marker"});
}

void UdpRelayTest::lossDropsTheConfiguredShare() {
    Peer a, b;
    pair(a, b);
    server_.controlPost("/test/relay/impair", {{"loss", 0.3}, {"seed", 7}});
    const QJsonObject before = stats();
    const auto handled = [&] {
        const QJsonObject now = stats();
        return now.value("forwarded").toInt() - before.value("forwarded").toInt() +
               now.value("dropped").toInt() - before.value("dropped").toInt();
    };
    const int n = 1000;
    for (int i = 0; i < n; ++i) {
        send(a, QByteArray::number(i));
        // Batches that fit the relay's receive buffer however late the relay runs.
        if (i % 50 == 49)
            QTRY_COMPARE_WITH_TIMEOUT(handled(), i + 1, kWait);
    }
    const int dropped = stats().value("dropped").toInt() - before.value("dropped").toInt();
    QVERIFY2(dropped >= 230 && dropped <= 370, qPrintable(QString::number(dropped)));
    QTRY_COMPARE_WITH_TIMEOUT(b.got.size(), n - dropped, kWait);
}

void UdpRelayTest::delayHoldsEveryDatagram() {
    Peer a, b;
    pair(a, b);
    server_.controlPost("/test/relay/impair", {{"delay_ms", 300}});
    QList<qint64> sentAt;
    for (int i = 0; i < 5; ++i) {
        sentAt << b.clock.elapsed();
        send(a, QByteArray::number(i));
        QTest::qWait(20);  // spaced sends, each with its own due time at the relay
    }
    QTRY_COMPARE_WITH_TIMEOUT(b.got.size(), 5, kWait);
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(b.got.at(i), QByteArray::number(i));
        QVERIFY2(b.at.at(i) - sentAt.at(i) >= 290,
                 qPrintable(QString::number(b.at.at(i) - sentAt.at(i))));
    }
}

void UdpRelayTest::reorderLetsLaterDatagramsOvertake() {
    Peer a, b;
    pair(a, b);
    server_.controlPost("/test/relay/impair", {{"reorder", 0.5}, {"reorder_ms", 100}, {"seed", 3}});
    const int n = 100;
    for (int i = 0; i < n; ++i)
        send(a, QByteArray::number(i));
    QTRY_COMPARE_WITH_TIMEOUT(b.got.size(), n, kWait);
    int inversions = 0;
    QList<int> seen;
    for (int i = 0; i < n; ++i) {
        seen << b.got.at(i).toInt();
        if (i > 0 && seen.at(i) < seen.at(i - 1))
            ++inversions;
    }
    QVERIFY(inversions > 0);
    std::sort(seen.begin(), seen.end());
    for (int i = 0; i < n; ++i)
        QCOMPARE(seen.at(i), i);  // nothing lost or doubled
    QVERIFY(stats().value("reordered").toInt() > 0);
}

// Rules pick datagrams by type, id, index and copy; everything else passes in order.
void UdpRelayTest::dropRulesLoseChosenDatagrams() {
    Peer a, b;
    pair(a, b);
    QVERIFY(server_.setRelayDrops(
        QJsonArray{QJsonObject{{"type", 2}, {"index", 1}, {"copy", 0}},  // first copy of fragment 1
                   QJsonObject{{"type", 2}, {"id", 9}, {"copy", 1}},     // second copy of message 9
                   QJsonObject{{"type", 6}, {"index", 16}}}));  // parity of the second group
    QList<QByteArray> sent, expected;
    for (quint32 id : {5u, 9u}) {
        for (int copy = 0; copy < 2; ++copy) {
            for (int index = 0; index < 3; ++index) {
                sent << datagram(2, id, index);
                if (!(index == 1 && copy == 0) && !(id == 9 && copy == 1))
                    expected << sent.last();
            }
        }
        sent << datagram(6, id, 0) << datagram(6, id, 16);
        expected << sent.at(sent.size() - 2);
    }
    sent << datagram(3, 5, 1) << "not the system's format";
    expected << sent.at(sent.size() - 2) << sent.last();
    for (const QByteArray& d : sent)
        send(a, d);
    // The relay keeps the order: once the last datagram is in, so is everything it passed.
    QTRY_VERIFY_WITH_TIMEOUT(!b.got.isEmpty() && b.got.last() == sent.last(), kWait);
    QCOMPARE(b.got, expected);
    const QJsonObject drop = stats().value("drop").toObject();
    QCOMPARE(drop.value("dropped").toInt(), sent.size() - expected.size());
    QCOMPARE(server_.relayTypeCount(2), 12);
    QCOMPARE(server_.relayTypeCount(6), 4);
    QCOMPARE(server_.relayTypeCount(3), 1);

    // New rules restart the copy counts: the next fragment 1 is a first copy again.
    QVERIFY(server_.setRelayDrops(QJsonArray{QJsonObject{{"type", 2}, {"copy", 0}}}));
    QCOMPARE(server_.relayTypeCount(2), 0);
    b.got.clear();
    send(a, datagram(2, 5, 1));
    send(a, datagram(2, 5, 1));
    QTRY_COMPARE_WITH_TIMEOUT(server_.relayTypeCount(2), 2, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(b.got.size(), 1, kWait);
    // Cleared: everything passes.
    QVERIFY(server_.setRelayDrops({}));
    send(a, datagram(2, 5, 1));
    QTRY_COMPARE_WITH_TIMEOUT(b.got.size(), 2, kWait);
}

// Only the second message that opens with a keyframe goes, with its parity
// and its second copy; P frames and other types pass.
void UdpRelayTest::keyframeRuleLosesOneWholeKeyframe() {
    Peer a, b;
    pair(a, b);
    QVERIFY(server_.setRelayDrops(QJsonArray{QJsonObject{{"type", 2}, {"keyframe", 2}}}));
    const QByteArray idr = videoFrame("00000001674d00000000000168ee0000000165b8");
    const QByteArray p = videoFrame("0000000141e0");
    QList<QByteArray> sent, expected;
    auto message = [&](quint32 id, const QByteArray& first, bool lost) {
        for (int copy = 0; copy < 2; ++copy) {
            sent << datagram(2, id, 0, first) << datagram(2, id, 1);
            if (!lost)
                expected << sent.at(sent.size() - 2) << sent.last();
        }
        sent << datagram(6, id, 0);
        if (!lost)
            expected << sent.last();
    };
    message(1, idr, false);
    message(2, p, false);
    message(3, idr, true);
    message(4, p, false);
    message(5, idr, false);
    sent << datagram(3, 3, 0);
    expected << sent.last();
    for (const QByteArray& d : sent)
        send(a, d);
    QTRY_VERIFY_WITH_TIMEOUT(!b.got.isEmpty() && b.got.last() == sent.last(), kWait);
    QCOMPARE(b.got, expected);
    const QJsonObject drop = stats().value("drop").toObject();
    QCOMPARE(drop.value("dropped").toInt(), 5);
    QCOMPARE(drop.value("keyframes").toInt(), 3);
    QVERIFY(!server_.setRelayDrops(QJsonArray{QJsonObject{{"type", 2}, {"keyframe", -2}}}));
}

// The first video message after the second keyframe goes whole; audio and
// the messages after it pass. The arrival of each keyframe and of each
// keyframe request (by id, not by copy) is noted.
void UdpRelayTest::afterKeyframeRuleLosesTheNextVideoMessage() {
    Peer a, b;
    pair(a, b);
    QVERIFY(server_.setRelayDrops(QJsonArray{QJsonObject{{"type", 2}, {"after_keyframe", 2}}}));
    const QByteArray idr = videoFrame("00000001674d00000000000168ee0000000165b8");
    const QByteArray p = videoFrame("0000000141e0");
    const QByteArray audio = QByteArray::fromHex("01000000000000000000ff");
    QList<QByteArray> sent, expected;
    auto message = [&](quint32 id, const QByteArray& first, bool lost) {
        sent << datagram(2, id, 0, first) << datagram(2, id, 1) << datagram(6, id, 0);
        if (!lost)
            expected << sent.mid(sent.size() - 3);
    };
    message(1, idr, false);
    message(2, p, false);
    message(3, idr, false);
    sent << datagram(11, 7, 0) << datagram(11, 7, 0) << datagram(11, 8, 0);
    expected << sent.mid(sent.size() - 3);
    message(4, audio, false);
    message(5, p, true);
    message(6, p, false);
    message(7, idr, false);
    message(8, p, false);
    for (const QByteArray& d : sent)
        send(a, d);
    QTRY_VERIFY_WITH_TIMEOUT(!b.got.isEmpty() && b.got.last() == sent.last(), kWait);
    QCOMPARE(b.got, expected);
    const QJsonObject drop = stats().value("drop").toObject();
    QCOMPARE(drop.value("dropped").toInt(), 3);
    QCOMPARE(drop.value("keyframes").toInt(), 3);
    QCOMPARE(drop.value("keyframe_ms").toArray().size(), 3);
    QCOMPARE(drop.value("request_ms").toArray().size(), 2);
    QVERIFY(drop.value("keyframe_ms")[0].toInteger() <= drop.value("request_ms")[0].toInteger());
    QVERIFY(drop.value("request_ms")[1].toInteger() <= drop.value("keyframe_ms")[2].toInteger());
    QVERIFY(!server_.setRelayDrops(QJsonArray{QJsonObject{{"type", 2}, {"after_keyframe", -1}}}));
}

// A sender that repeats a message under a new id: the first of each pair of equal
// payloads goes, whatever the ids; a payload seen once goes too, other types pass.
void UdpRelayTest::twinRuleLosesTheFirstOfEachPair() {
    Peer a, b;
    pair(a, b);
    QVERIFY(server_.setRelayDrops(QJsonArray{QJsonObject{{"type", 3}, {"twin", 0}}}));
    QList<QByteArray> sent, expected;
    sent << datagram(3, 10, 0, "down") << datagram(3, 11, 0, "down");
    expected << sent.last();
    sent << datagram(2, 12, 0, "down") << datagram(3, 13, 0, "move");
    expected << sent.at(sent.size() - 2);
    sent << datagram(3, 14, 0, "up") << datagram(3, 15, 0, "up") << datagram(3, 16, 0, "up");
    expected << sent.at(sent.size() - 2) << sent.last();
    for (const QByteArray& d : sent)
        send(a, d);
    QTRY_VERIFY_WITH_TIMEOUT(!b.got.isEmpty() && b.got.last() == sent.last(), kWait);
    QCOMPARE(b.got, expected);
    QCOMPARE(stats().value("drop").toObject().value("dropped").toInt(), 3);
    QVERIFY(!server_.setRelayDrops(QJsonArray{QJsonObject{{"type", 3}, {"twin", -1}}}));
}

void UdpRelayTest::malformedDropRulesRefused() {
    QVERIFY(server_.setRelayDrops(QJsonArray{QJsonObject{{"type", 2}, {"index", 3}}}));
    const QJsonArray bad[] = {QJsonArray{QJsonObject{{"index", 3}}},
                              QJsonArray{QJsonObject{{"type", 200}}},
                              QJsonArray{QJsonObject{{"type", 2}, {"copy", -1}}},
                              QJsonArray{QJsonObject{{"type", "2"}}}, QJsonArray{5}};
    for (const QJsonArray& rules : bad)
        QVERIFY(!server_.setRelayDrops(rules));
    // The earlier rules stay.
    QCOMPARE(stats().value("drop").toObject().value("rules").toInt(), 1);
}

VEXORA_TEST_MAIN(UdpRelayTest)
#include "tst_UdpRelay.moc"
