// Media delivery over a real transport on loopback: a transport pair, and
// plain sockets that play a peer with or without "fec" or a third party.
#include "tests/core/p2p/P2PTestPeer.h"
#include "tests/support/TestMain.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QMap>
#include <QTest>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

using namespace vexora;
using vexora::test::P2PTestPeer;
using vexora::test::RawUdp;

namespace {

const QString kLo = QStringLiteral("127.0.0.1");
constexpr int kWaitMs = 15000;

// Messages handed to a transport's owner, recorded across threads.
struct Inbox {
    mutable std::mutex mutex;
    QList<QPair<int, QByteArray>> frames;
    QList<quint32> keyframeRequests;

    void attach(P2PTransport& t) {
        t.setFrameCallback([this](std::uint8_t type, const std::uint8_t* data, std::size_t len) {
            std::lock_guard<std::mutex> lock(mutex);
            frames.append({type, QByteArray(reinterpret_cast<const char*>(data), int(len))});
        });
        t.setKeyframeRequestCallback([this](std::uint32_t id) {
            std::lock_guard<std::mutex> lock(mutex);
            keyframeRequests.append(id);
        });
    }
    int frameCount() const {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
};

QByteArray pattern(int length, char first) {
    QByteArray d(length, '\0');
    for (int i = 0; i < length; ++i)
        d[i] = char((i * 37 + length) & 0xFF);
    if (length > 0)
        d[0] = first;
    return d;
}

// Connects `p` to a plain socket that announces `feat` and answers probes.
bool connectTo(P2PTestPeer& p, const RawUdp& r, const QString& feat) {
    QJsonObject payload{{QStringLiteral("candidates"),
                         QJsonArray{QJsonObject{{QStringLiteral("ip"), r.ip()},
                                                {QStringLiteral("port"), int(r.port())}}}},
                        {QStringLiteral("feat"), feat}};
    p.t.onSignal(QStringLiteral("ice"), payload);
    if (!p.t.start(false))
        return false;
    const QDeadlineTimer deadline(kWaitMs);
    while (p.state() != P2PState::Connected && !deadline.hasExpired()) {
        const auto d = r.receiveType(0, 50);
        if (d)
            r.send(RawUdp::probe(1, RawUdp::idOf(d->data)), kLo, p.t.boundPort());
    }
    return p.state() == P2PState::Connected;
}

// Counts the datagrams of `type` that `r` receives within `ms`, answering probes.
int count(const RawUdp& r, quint16 port, int type, int ms = 500) {
    int n = 0;
    const QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        const auto d = r.receive(20);
        if (!d || d->data.size() < 16)
            continue;
        if (d->data.at(5) == 0)
            r.send(RawUdp::probe(1, RawUdp::idOf(d->data)), kLo, port);
        n += d->data.at(5) == type ? 1 : 0;
    }
    return n;
}

// The next datagram of `type` that `r` receives within `ms`, answering probes.
std::optional<RawUdp::Datagram> next(const RawUdp& r, quint16 port, int type, int ms = kWaitMs) {
    const QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        const auto d = r.receive(20);
        if (!d || d->data.size() < 16)
            continue;
        if (d->data.at(5) == 0)
            r.send(RawUdp::probe(1, RawUdp::idOf(d->data)), kLo, port);
        if (d->data.at(5) == type)
            return d;
    }
    return std::nullopt;
}

// The datagrams that reach `r`, counted by packet type, until the aux message
// `marker` arrives, answering probes on the way. Probes are not counted: the
// keep-alive sends one whenever its period comes round, which on a slow
// machine can fall inside any window. The transport sends in order, so the
// marker comes after everything sent before it; nullopt when it never comes.
std::optional<QMap<int, int>> countUntil(const RawUdp& r, quint16 port, const QByteArray& marker) {
    QMap<int, int> n;
    const QDeadlineTimer deadline(kWaitMs);
    while (!deadline.hasExpired()) {
        const auto d = r.receive(20);
        if (!d || d->data.size() < 16)
            continue;
        const int type = d->data.at(5);
        if (type == 0) {
            r.send(RawUdp::probe(1, RawUdp::idOf(d->data)), kLo, port);
            continue;
        }
        if (type == 9 && d->data.mid(16) == marker)
            return n;
        ++n[type];
    }
    return std::nullopt;
}

bool sendMarker(P2PTransport& t, const QByteArray& marker) {
    return t.sendAux(reinterpret_cast<const std::uint8_t*>(marker.constData()),
                     std::size_t(marker.size()));
}

// A receive report: interval ms, payload bytes and loss per mille.
QByteArray report(quint32 intervalMs, quint32 bytes, quint16 loss) {
    QByteArray p(10, '\0');
    auto* b = reinterpret_cast<std::uint8_t*>(p.data());
    putU32(b, intervalMs);
    putU32(b + 4, bytes);
    putU16(b + 8, loss);
    return RawUdp::packet(7, 0, p);
}

}  // namespace

class P2PTransportMediaTest : public QObject {
    Q_OBJECT
private slots:
    void refusedUnlessConnected() {
        P2PTestPeer p;
        const QByteArray d = pattern(10, 0x02);
        const auto* b = reinterpret_cast<const std::uint8_t*>(d.constData());
        QVERIFY(!p.t.sendMedia(b, 10));
        QVERIFY(!p.t.sendControl(b, 10));
        QVERIFY(!p.t.sendAux(b, 10));
        QVERIFY(!p.t.sendKeyframeRequest(1));
    }

    void pairDeliversMessages_data() {
        QTest::addColumn<int>("pacingBps");
        QTest::newRow("unpaced") << 0;
        QTest::newRow("paced 20 Mbit/s") << 20'000'000;
    }
    void pairDeliversMessages() {
        QFETCH(int, pacingBps);
        P2PTestPeer a, b;
        Inbox inbox;
        inbox.attach(b.t);
        connectPair(a, b);
        if (QTest::currentTestFailed())
            return;
        a.t.setPacingBps(pacingBps);
        const QList<QPair<int, QByteArray>> sent = {
            {2, pattern(1, 0x02)},
            {2, pattern(1100, 0x02)},
            {2, pattern(1101, 0x10)},
            {2, pattern(20000, 0x02)},
            {2, pattern(120000, 0x02)},
            {3, QByteArray("{\"t\":\"mm\",\"x\":1,\"y\":2}")},
            {9, QByteArray("\x01\x02\x03", 3)}};
        for (const auto& [type, bytes] : sent) {
            const auto* d = reinterpret_cast<const std::uint8_t*>(bytes.constData());
            const std::size_t n = std::size_t(bytes.size());
            QVERIFY(type == 2   ? a.t.sendMedia(d, n)
                    : type == 3 ? a.t.sendControl(d, n)
                                : a.t.sendAux(d, n));
        }
        QTRY_COMPARE_WITH_TIMEOUT(inbox.frameCount(), sent.size(), kWaitMs);
        // Late copies must not deliver again: they all went out before the marker.
        const QByteArray marker("marker");
        QVERIFY(sendMarker(a.t, marker));
        QTRY_COMPARE_WITH_TIMEOUT(inbox.frameCount(), sent.size() + 1, kWaitMs);
        std::lock_guard<std::mutex> lock(inbox.mutex);
        QCOMPARE(inbox.frames.last(), (QPair<int, QByteArray>(9, marker)));
        for (const auto& s : sent)
            QVERIFY2(inbox.frames.contains(s), qPrintable(QString::number(s.second.size())));
    }

    void keyframeRequestsAndReceiveReports() {
        P2PTestPeer a, b;
        Inbox inbox;
        inbox.attach(b.t);
        connectPair(a, b);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(a.t.sendKeyframeRequest(77));
        QTRY_COMPARE_WITH_TIMEOUT(inbox.keyframeRequests, (QList<quint32>{77, 77}), kWaitMs);
        // Both announced "fec": each reports its reception about twice a second.
        QTRY_VERIFY_WITH_TIMEOUT(a.t.lastRxReportMs() > 0, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(b.t.lastRxReportMs() > 0, kWaitMs);
        QCOMPARE(a.t.peerLossPermille(), 0);
    }

    // Reports go to a "fec" peer about twice a second and count the fragments
    // of finished and dropped messages; the peer's reports reach the owner as
    // peerLossPermille, unclamped, unless they are short or cover no time.
    void receiveReportsBothWays() {
        RawUdp peer;
        P2PTestPeer p;
        QVERIFY(connectTo(p, peer, QStringLiteral("fec1")));
        const quint16 port = p.t.boundPort();
        const auto first = next(peer, port, 7);
        QVERIFY(first);
        QCOMPARE(first->data.size(), 26);
        const auto* f = reinterpret_cast<const std::uint8_t*>(first->data.constData()) + 16;
        QVERIFY2(getU32(f) >= 200, qPrintable(QString::number(getU32(f))));
        QCOMPARE(getU16(f + 8), 0);  // nothing expected yet
        // Message 600 lacks its second fragment; the datagram that completes 601
        // 300 ms later drops it too: 3 fragments expected, 1 lost.
        peer.send(RawUdp::packet(2, 600, QByteArray(100, '\x02'), 0, 2), kLo, port);
        count(peer, port, 7, 300);
        peer.send(RawUdp::packet(2, 601, QByteArray(100, '\x02')), kLo, port);
        quint16 loss = 0;
        for (int i = 0; i < 10 && loss == 0; ++i) {
            const auto r = next(peer, port, 7);
            QVERIFY(r);
            loss = getU16(reinterpret_cast<const std::uint8_t*>(r->data.constData()) + 24);
        }
        QCOMPARE(loss, quint16(333));

        peer.send(report(0, 1000, 500), kLo, port);                         // covers no time
        peer.send(RawUdp::packet(7, 0, QByteArray(9, '\x01')), kLo, port);  // short
        count(peer, port, 7, 300);
        QCOMPARE(p.t.lastRxReportMs(), 0);
        QCOMPARE(p.t.peerLossPermille(), 0);
        peer.send(report(500, 1000, 1200), kLo, port);
        QTRY_COMPARE_WITH_TIMEOUT(p.t.peerLossPermille(), 1200, kWaitMs);
        QVERIFY(p.t.lastRxReportMs() > 0);
    }

    void noReportsToPeerWithoutFec() {
        RawUdp peer;
        P2PTestPeer p;
        QVERIFY(connectTo(p, peer, QStringLiteral("key1")));
        QVERIFY(!next(peer, p.t.boundPort(), 7, 1500));
    }

    // With "key1": two identical 16-byte requests, back to back.
    void keyframeRequestGoesTwice() {
        RawUdp peer;
        P2PTestPeer p;
        QVERIFY(connectTo(p, peer, QStringLiteral("key1")));
        QVERIFY(p.t.sendKeyframeRequest(4242));
        const auto one = next(peer, p.t.boundPort(), 11);
        const auto two = next(peer, p.t.boundPort(), 11);
        QVERIFY(one && two);
        QCOMPARE(one->data.size(), 16);
        QCOMPARE(one->data, two->data);
        QCOMPARE(RawUdp::idOf(one->data), 4242u);
        QVERIFY(sendMarker(p.t, "end"));
        const auto rest = countUntil(peer, p.t.boundPort(), "end");
        QVERIFY(rest);
        QCOMPARE(rest->value(11), 0);
    }

    void copiesForPeerWithoutFec() {
        RawUdp peer;
        P2PTestPeer p;
        QVERIFY(connectTo(p, peer, QString()));
        const QByteArray three = pattern(3000, 0x02);
        const QByteArray big = pattern(49 * 1100, 0x02);
        const auto send = [&](const QByteArray& m) {
            QVERIFY(p.t.sendMedia(reinterpret_cast<const std::uint8_t*>(m.constData()),
                                  std::size_t(m.size())));
        };
        const auto upTo = [&](const QByteArray& marker) {
            return countUntil(peer, p.t.boundPort(), marker).value_or(QMap<int, int>{{-1, 1}});
        };
        send(three);
        sendMarker(p.t, "1");
        QCOMPARE(upTo("1"), (QMap<int, int>{{2, 6}}));
        p.t.boostRedundancy();
        send(three);
        sendMarker(p.t, "2");
        QCOMPARE(upTo("2"), (QMap<int, int>{{2, 9}}));
        // A big message sleeps between bursts, so it goes from a thread of its own.
        std::thread sender([&] {
            p.t.sendMedia(reinterpret_cast<const std::uint8_t*>(big.constData()),
                          std::size_t(big.size()));
            sendMarker(p.t, "3");
        });
        const QMap<int, int> bigCount = upTo("3");
        sender.join();
        QCOMPARE(bigCount, (QMap<int, int>{{2, 98}}));  // and no parity
        // Input and cursor messages go once, whatever the boost.
        p.t.sendControl(reinterpret_cast<const std::uint8_t*>("{}"), 2);
        QVERIFY(!p.t.sendKeyframeRequest(1));  // the peer did not announce "key1"
        sendMarker(p.t, "4");
        QCOMPARE(upTo("4"), (QMap<int, int>{{3, 1}}));
    }

    void parityForPeerWithFec() {
        RawUdp peer;
        P2PTestPeer p;
        QVERIFY(connectTo(p, peer, QStringLiteral("fec1")));
        const QByteArray sixteen = pattern(16 * 1100, 0x02);
        const QByteArray seventeen = pattern(17 * 1100, 0x02);
        p.t.sendMedia(reinterpret_cast<const std::uint8_t*>(sixteen.constData()), 16 * 1100);
        sendMarker(p.t, "16");
        auto n = countUntil(peer, p.t.boundPort(), "16");
        QVERIFY(n);
        QCOMPARE(n->value(2), 16);
        QCOMPARE(n->value(6), 1);
        p.t.sendMedia(reinterpret_cast<const std::uint8_t*>(seventeen.constData()), 17 * 1100);
        sendMarker(p.t, "17");
        n = countUntil(peer, p.t.boundPort(), "17");
        QVERIFY(n);
        QCOMPARE(n->value(2), 34);
        QCOMPARE(n->value(6), 2);
    }

    // A paced message leaves at the configured rate; a message of fewer than
    // three fragments never waits for the pacer. Tolerance: the paced send takes
    // at least 85 % of its share of the rate (after the 12288-byte burst), and
    // at most three times it (generous for a loaded machine).
    void pacingFollowsTheRate() {
        RawUdp peer;
        P2PTestPeer p;
        QVERIFY(connectTo(p, peer, QStringLiteral("fec1")));
        const int rate = 8'000'000;
        p.t.setPacingBps(rate);
        const QByteArray message = pattern(100 * 1100, 0x02);  // 100 fragments, 2 copies
        std::thread sender([&] {
            p.t.sendMedia(reinterpret_cast<const std::uint8_t*>(message.constData()),
                          std::size_t(message.size()));
            sendMarker(p.t, "paced");
        });
        const auto counted = countUntil(peer, p.t.boundPort(), "paced");
        sender.join();
        QVERIFY(counted);
        const int received = counted->value(2);
        const double wireBytes = 200.0 * (16 + 1100);
        const double expectedMs = (wireBytes - 12288) * 8.0 * 1000.0 / rate;
        QCOMPARE(received, 200);
        // The sending thread's time is what the pacer controls; measure it on its own.
        QElapsedTimer sendClock;
        sendClock.start();
        p.t.sendMedia(reinterpret_cast<const std::uint8_t*>(message.constData()),
                      std::size_t(message.size()));
        const qint64 sendMs = sendClock.elapsed();
        QVERIFY2(sendMs >= 0.85 * expectedMs && sendMs <= 3 * expectedMs + 100,
                 qPrintable(QStringLiteral("%1 ms for %2 ms").arg(sendMs).arg(expectedMs)));
        // The pacer's clock is now far ahead; a two-fragment message does not wait.
        p.t.sendMedia(reinterpret_cast<const std::uint8_t*>(message.constData()),
                      std::size_t(message.size()));
        QElapsedTimer small;
        small.start();
        p.t.sendMedia(reinterpret_cast<const std::uint8_t*>(message.constData()), 2000);
        QVERIFY2(small.elapsed() < expectedMs / 2, qPrintable(QString::number(small.elapsed())));
        // Input and cursor messages are never paced, whatever their length.
        small.restart();
        p.t.sendControl(reinterpret_cast<const std::uint8_t*>(message.constData()), 20 * 1100);
        p.t.sendAux(reinterpret_cast<const std::uint8_t*>(message.constData()), 20 * 1100);
        QVERIFY2(small.elapsed() < expectedMs / 2, qPrintable(QString::number(small.elapsed())));
    }

    void incompleteMessagesReportedLost() {
        RawUdp peer;
        P2PTestPeer p;
        std::atomic<int> lostVideo{0}, lostOther{0};
        p.t.setFrameLostCallback([&](bool video) { ++(video ? lostVideo : lostOther); });
        QVERIFY(connectTo(p, peer, QStringLiteral("fec1")));
        // Fragment 1 of 2 of a media frame: its first fragment never comes.
        peer.send(RawUdp::packet(2, 500, "tail", 1, 2), kLo, p.t.boundPort());
        QTest::qWait(300);
        peer.send(RawUdp::packet(3, 501, "{}"), kLo, p.t.boundPort());
        QTRY_COMPARE_WITH_TIMEOUT(lostVideo.load(), 1, kWaitMs);
        // An audio frame (first byte 0x10) missing its second half is not video.
        peer.send(RawUdp::packet(2, 502,
                                 QByteArray("\x10"
                                            "audio"),
                                 0, 2),
                  kLo, p.t.boundPort());
        QTest::qWait(300);
        peer.send(RawUdp::packet(3, 503, "{}"), kLo, p.t.boundPort());
        QTRY_COMPARE_WITH_TIMEOUT(lostOther.load(), 1, kWaitMs);
        QCOMPARE(lostVideo.load(), 1);
    }

    // Media from a third address is not delivered; the same bytes from the
    // path are.
    void spoofedMediaIsNotDelivered() {
        RawUdp peer, third(QStringLiteral("127.0.0.3"));
        P2PTestPeer p;
        Inbox inbox;
        inbox.attach(p.t);
        QVERIFY(connectTo(p, peer, QStringLiteral("fec1+key1")));
        third.send(RawUdp::packet(2, 900, pattern(60, 0x02)), kLo, p.t.boundPort());
        third.send(RawUdp::packet(3, 901, "{\"t\":\"k\"}"), kLo, p.t.boundPort());
        third.send(RawUdp::packet(11, 902), kLo, p.t.boundPort());
        // Had the spoofed message 900 counted, the peer's own 900 would be a late copy.
        const QByteArray own = pattern(50, 0x02);
        peer.send(RawUdp::packet(2, 900, own), kLo, p.t.boundPort());
        QTRY_COMPARE_WITH_TIMEOUT(inbox.frameCount(), 1, kWaitMs);
        std::lock_guard<std::mutex> lock(inbox.mutex);
        QCOMPARE(inbox.frames.first(), (QPair<int, QByteArray>(2, own)));
        QVERIFY(inbox.keyframeRequests.isEmpty());
    }

private:
    // Connects two transports directly on loopback. Each side drops data until it
    // has adopted its own path, so both are waited for.
    void connectPair(P2PTestPeer& a, P2PTestPeer& b) {
        QVERIFY(a.t.start(true));
        QVERIFY(b.t.start(false));
        a.t.onSignal(QStringLiteral("ice"), b.candidateAt(kLo));
        b.t.onSignal(QStringLiteral("ice"), a.candidateAt(kLo));
        QTRY_COMPARE_WITH_TIMEOUT(a.state(), P2PState::Connected, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(b.state(), P2PState::Connected, kWaitMs);
    }
};

VEXORA_TEST_MAIN(P2PTransportMediaTest)
#include "tst_P2PTransportMedia.moc"
